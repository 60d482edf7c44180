#!/usr/bin/python3
"""Reference cuts for the segmenter test, made by Debian's python3-jieba from the same dictionary.

Writes one JSON object per line: {"text": ..., "hmm": [pieces], "no_hmm": [pieces]}, for every line of
the corpus, for the whole corpus as one text, and for a fixed set of generated strings that mix
dictionary words, unknown characters, letters, digits, symbols and whitespace.
"""
import argparse
import json
import logging
import random
import sys


def generated_cases(dict_path, emit, count, seed):
    rng = random.Random(seed)
    with open(dict_path, encoding="utf-8") as f:
        words = [line.split(" ")[0] for line in f]
    words = [w for w in words if w]
    # Characters the unknown-word model has never seen: their runs produce exact ties between states.
    known = set(words)
    for table in emit.values():
        known.update(table)
    unseen = [chr(c) for c in range(0x4E00, 0x9FD6) if chr(c) not in known]
    pools = [
        lambda: rng.choice(words),
        lambda: rng.choice(words) + rng.choice(words),
        lambda: chr(rng.randint(0x4E00, 0x9FD5)),
        lambda: "".join(rng.choice(unseen) for _ in range(rng.randint(2, 5))),
        lambda: chr(rng.randint(0x9FD6, 0x9FFF)),
        lambda: chr(rng.randint(0x3400, 0x4DBF)),
        lambda: "".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCXYZ") for _ in range(rng.randint(1, 6))),
        lambda: str(rng.randint(0, 100000)),
        lambda: rng.choice(["3.14", "12.5%", "0.5", "v2.0", "1.2.3", "99%", ".5", "5.", "a.b"]),
        lambda: rng.choice("+#&._%-"),
        lambda: rng.choice("，。！？、；：“”（）《》…—·"),
        lambda: rng.choice([" ", "  ", "\t", "\n", "\r\n", "\r", "\u3000", "\x1c", "\u00a0", "\u2028", "\n\r"]),
        lambda: rng.choice(["😀", "ひらがな", "한국어", "ＡＢＣ１２３", "café", "Ω", "\ufffd", "©", "½"]),
    ]
    weights = [6, 2, 4, 2, 1, 1, 3, 2, 2, 2, 2, 2, 1]
    cases = []
    for _ in range(count):
        n = rng.randint(1, 24)
        cases.append("".join(rng.choices(pools, weights)[0]() for _ in range(n)))
    # Short runs of rare characters: the unknown-word model decides them, often between tied states.
    for _ in range(count * 3):
        n = rng.randint(2, 8)
        cases.append("".join(rng.choice(unseen) if rng.random() < 0.5 else chr(rng.randint(0x4E00, 0x9FD5))
                             for _ in range(n)))
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--dict", required=True)
    ap.add_argument("--cache-dir", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    import jieba
    jieba.setLogLevel(logging.WARNING)
    jieba.dt.tmp_dir = args.cache_dir

    with open(args.corpus, encoding="utf-8", newline="") as f:
        corpus = f.read()
    texts = corpus.split("\n")
    texts = [t for t in texts if t]
    texts.append(corpus)
    texts += generated_cases(args.dict, jieba.finalseg.emit_P, 800, 20240520)

    with open(args.out, "w", encoding="utf-8") as out:
        for text in texts:
            row = {"text": text, "hmm": jieba.lcut(text, HMM=True), "no_hmm": jieba.lcut(text, HMM=False)}
            out.write(json.dumps(row, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    sys.exit(main())
