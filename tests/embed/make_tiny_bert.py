"""Makes a tiny BERT model folder for the embedder tests with Debian's python3-torch: random weights saved
with torch.save, a tokenizer.json over the fixture vocabulary, config.json, and reference.json holding the
unit-length [CLS] vectors torch computes for every fixture case (document and query forms)."""
import argparse
import json
import math
import os

import torch
from torch import nn
import torch.nn.functional as F

QUERY_INSTRUCTION = "为这个句子生成表示以用于检索相关文章："
HIDDEN, HEADS, LAYERS, INTER, POSITIONS, EPS = 32, 4, 2, 64, 300, 1e-12


class SelfAttention(nn.Module):
    def __init__(self):
        super().__init__()
        self.query, self.key, self.value = nn.Linear(HIDDEN, HIDDEN), nn.Linear(HIDDEN, HIDDEN), nn.Linear(HIDDEN, HIDDEN)


class DenseNorm(nn.Module):
    def __init__(self, n_in):
        super().__init__()
        self.dense = nn.Linear(n_in, HIDDEN)
        self.LayerNorm = nn.LayerNorm(HIDDEN, eps=EPS)


class Attention(nn.Module):
    def __init__(self):
        super().__init__()
        self.self = SelfAttention()
        self.output = DenseNorm(HIDDEN)


class Intermediate(nn.Module):
    def __init__(self):
        super().__init__()
        self.dense = nn.Linear(HIDDEN, INTER)


class Layer(nn.Module):
    def __init__(self):
        super().__init__()
        self.attention = Attention()
        self.intermediate = Intermediate()
        self.output = DenseNorm(INTER)

    def forward(self, x, mask):
        n = x.shape[0]
        d = HIDDEN // HEADS
        a = self.attention.self
        q = a.query(x).view(n, HEADS, d).transpose(0, 1)
        k = a.key(x).view(n, HEADS, d).transpose(0, 1)
        v = a.value(x).view(n, HEADS, d).transpose(0, 1)
        scores = q @ k.transpose(1, 2) / math.sqrt(d) + mask
        ctx = (scores.softmax(-1) @ v).transpose(0, 1).reshape(n, HIDDEN)
        out = self.attention.output
        x = out.LayerNorm(out.dense(ctx) + x)
        h = F.gelu(self.intermediate.dense(x))
        return self.output.LayerNorm(self.output.dense(h) + x)


class Embeddings(nn.Module):
    def __init__(self, vocab):
        super().__init__()
        self.word_embeddings = nn.Embedding(vocab, HIDDEN)
        self.position_embeddings = nn.Embedding(POSITIONS, HIDDEN)
        self.token_type_embeddings = nn.Embedding(2, HIDDEN)
        self.LayerNorm = nn.LayerNorm(HIDDEN, eps=EPS)
        # Saved with the weights as in published checkpoints: an integer buffer with a zero stride.
        self.register_buffer("position_ids", torch.arange(POSITIONS).expand((1, -1)))


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer = nn.ModuleList([Layer() for _ in range(LAYERS)])


class Bert(nn.Module):
    def __init__(self, vocab):
        super().__init__()
        self.embeddings = Embeddings(vocab)
        self.encoder = Encoder()

    def forward(self, ids):
        e = self.embeddings
        n = len(ids)
        x = e.word_embeddings(torch.tensor(ids)) + e.position_embeddings(torch.arange(n)) + e.token_type_embeddings(
            torch.zeros(n, dtype=torch.long))
        x = e.LayerNorm(x)
        mask = torch.zeros(n)
        for layer in self.encoder.layer:
            x = layer(x, mask)
        return x


SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]


def tokenizer_json(vocab):
    """A BERT WordPiece tokenizer.json over `vocab` (token to id; it holds the SPECIALS)."""
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for t in SPECIALS],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                           "pair": [], "special_tokens": {
                               t: {"id": t, "ids": [vocab[t]], "tokens": [t]} for t in ("[CLS]", "[SEP]")}},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def cut(ids, limit=256):
    return ids if len(ids) <= limit else ids[:limit // 2] + ids[len(ids) - (limit - limit // 2):]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cases", required=True)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    with open(args.cases, encoding="utf-8") as f:
        fixture = json.load(f)
    vocab = {t: i for i, t in enumerate(fixture["vocab"])}
    os.makedirs(args.out, exist_ok=True)

    torch.manual_seed(7)
    model = Bert(len(vocab))
    with torch.no_grad():
        for name, param in model.named_parameters():
            param.normal_(0.0, 0.5 if "LayerNorm" not in name else 0.2)
            if name.endswith("LayerNorm.weight"):
                param.add_(1.0)
    model.eval()
    torch.save(model.state_dict(), os.path.join(args.out, "pytorch_model.bin"))

    config = {"architectures": ["BertModel"], "model_type": "bert", "vocab_size": len(vocab), "hidden_size": HIDDEN,
              "num_hidden_layers": LAYERS, "num_attention_heads": HEADS, "intermediate_size": INTER,
              "hidden_act": "gelu", "max_position_embeddings": POSITIONS, "type_vocab_size": 2,
              "layer_norm_eps": EPS, "position_embedding_type": "absolute"}
    with open(os.path.join(args.out, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=2)

    tokenizer = tokenizer_json(vocab)
    with open(os.path.join(args.out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=2)

    instruction = [c for c in QUERY_INSTRUCTION]

    def embed(tokens):
        ids = cut([vocab["[CLS]"]] + [vocab[t] for t in tokens] + [vocab["[SEP]"]])
        with torch.no_grad():
            cls = model(ids)[0]
        return F.normalize(cls, dim=0).tolist()

    reference = []
    for case in fixture["cases"]:
        reference.append({"text": case["text"], "document": embed(case["tokens"]),
                          "query": embed(instruction + case["tokens"])})
    long_tokens = ["hello", "world"] * 100 + ["the"] * 57  # 257 tokens before [CLS] and [SEP]
    reference.append({"text": " ".join(long_tokens), "document": embed(long_tokens), "query": embed(instruction + long_tokens)})
    with open(os.path.join(args.out, "reference.json"), "w", encoding="utf-8") as f:
        json.dump(reference, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
