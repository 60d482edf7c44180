#!/usr/bin/python3
"""Write an embedding model folder shaped like the one a user's home has after the first start.

usage: /usr/bin/python3 make_embedding_model.py <out dir> [--seed N]

The program's embedding model is a small Chinese BERT: hidden size 512, 4 layers of 8 attention heads,
intermediate size 2048, a WordPiece vocabulary of 21128 tokens and 512 positions. This writes the three
files the program loads, with those shapes, so that loading it costs what loading the published one costs:

- `pytorch_model.bin`: a state dict saved by `torch.save` (about 96 MB), random weights (normal, 0.02)
  and the usual LayerNorm ones and zeros;
- `tokenizer.json`: a WordPiece tokenizer with 21128 tokens (the special ones, printable ASCII, the CJK
  unified ideographs, then continuation pieces up to the vocabulary's size);
- `config.json`: the BERT configuration with the same numbers.

The weights are random, so the embeddings mean nothing: this is for timing and memory, not for search.
Needs torch (Debian's python3-torch, hence /usr/bin/python3).
"""
import argparse
import json
import os

import sys

import torch

# The tokenizer file's layout is the one the embedder tests' tiny model uses.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "embed"))
from make_tiny_bert import SPECIALS, tokenizer_json  # noqa: E402

HIDDEN = 512
LAYERS = 4
HEADS = 8
INTERMEDIATE = 2048
VOCAB = 21128
POSITIONS = 512
CJK_FIRST, CJK_END = 0x4E00, 0x9FA6  # the CJK unified ideographs block, end exclusive


def state_dict(seed):
    """The BertModel parameters with the published model's names and shapes."""
    gen = torch.Generator().manual_seed(seed)

    def normal(*shape):
        return torch.randn(*shape, generator=gen) * 0.02

    def layer_norm(sd, prefix):
        sd[prefix + "LayerNorm.weight"] = torch.ones(HIDDEN)
        sd[prefix + "LayerNorm.bias"] = torch.zeros(HIDDEN)

    def dense(sd, prefix, rows, cols):
        sd[prefix + "weight"] = normal(rows, cols)
        sd[prefix + "bias"] = normal(rows)

    sd = {
        "embeddings.position_ids": torch.arange(POSITIONS).expand((1, -1)),
        "embeddings.word_embeddings.weight": normal(VOCAB, HIDDEN),
        "embeddings.position_embeddings.weight": normal(POSITIONS, HIDDEN),
        "embeddings.token_type_embeddings.weight": normal(2, HIDDEN),
    }
    layer_norm(sd, "embeddings.")
    for k in range(LAYERS):
        p = f"encoder.layer.{k}."
        for name in ("query", "key", "value"):
            dense(sd, p + f"attention.self.{name}.", HIDDEN, HIDDEN)
        dense(sd, p + "attention.output.dense.", HIDDEN, HIDDEN)
        layer_norm(sd, p + "attention.output.")
        dense(sd, p + "intermediate.dense.", INTERMEDIATE, HIDDEN)
        dense(sd, p + "output.dense.", HIDDEN, INTERMEDIATE)
        layer_norm(sd, p + "output.")
    dense(sd, "pooler.dense.", HIDDEN, HIDDEN)
    return sd


def vocabulary():
    """Token to id, exactly VOCAB entries."""
    tokens = list(SPECIALS)
    tokens += [chr(c) for c in range(0x21, 0x7F)]
    tokens += [chr(c) for c in range(CJK_FIRST, CJK_END)]
    span = CJK_END - CJK_FIRST
    n = 0
    while len(tokens) < VOCAB:
        tokens.append(f"##{chr(CJK_FIRST + n % span)}{n // span}")
        n += 1
    return {token: i for i, token in enumerate(tokens[:VOCAB])}


def config():
    return {"architectures": ["BertModel"], "model_type": "bert", "vocab_size": VOCAB, "hidden_size": HIDDEN,
            "num_hidden_layers": LAYERS, "num_attention_heads": HEADS, "intermediate_size": INTERMEDIATE,
            "hidden_act": "gelu", "max_position_embeddings": POSITIONS, "type_vocab_size": 2,
            "layer_norm_eps": 1e-12, "position_embedding_type": "absolute", "pad_token_id": 0}


def main():
    parser = argparse.ArgumentParser(description="Write a random-weight embedding model folder with the "
                                                 "program's model shapes.")
    parser.add_argument("out", help="folder to write (made if missing)")
    parser.add_argument("--seed", type=int, default=3, help="seed of the random weights (default 3)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    torch.save(state_dict(args.seed), os.path.join(args.out, "pytorch_model.bin"))
    with open(os.path.join(args.out, "config.json"), "w") as f:
        json.dump(config(), f, indent=2)
    with open(os.path.join(args.out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(vocabulary()), f, ensure_ascii=False, indent=2)


if __name__ == "__main__":
    main()
