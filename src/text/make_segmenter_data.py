#!/usr/bin/python3
"""Builds the segmenter's dictionary trie and unknown-word model as one little-endian binary blob.

Input: the word list (one "word frequency [tag]" per line) and the three pickled tables of the
hidden-Markov model (start, transition and emission log probabilities over the states B, M, E, S).
Output layout (read by chinese_segmenter.cpp; bump the magic when it changes):

  char[8]  magic "VKSEGD01"
  u32      node count N (node 0 is the root; nodes are numbered breadth first, children by character)
  u32      first code point of the dense emission table
  u32      number of code points in the emission table E
  u32      0
  u64      sum of all word frequencies
  f64[4]   start log probability per state, order B M E S
  f64[16]  transition log probability [from][to], same order; -3.14e100 where the model has none
  f64[4*E] emission log probability [state][code point - first]; -3.14e100 where the model has none
  u32[N]   frequency of the word ending at the node, 0 for a bare prefix
  u16[N]   child count per node
  u16[N]   character (UTF-16 code unit, all entries lie in the BMP) of the edge into the node; 0 for the root

Prefixes of words are nodes even when they are no word themselves; a later line for the same word
replaces its frequency while the total counts every line, so lookups agree with the word list as read.
"""
import argparse
import pickle
import struct
import sys

MIN_FLOAT = -3.14e100
STATES = "BMES"
# Unknown-word runs only ever hold characters of this range, so the emission table needs no more.
EMIT_FIRST, EMIT_LAST = 0x4E00, 0x9FD5


def read_words(path):
    freq = {}
    total = 0
    with open(path, "rb") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip().decode("utf-8")
            parts = line.split(" ")[:2]
            if len(parts) != 2:
                sys.exit(f"{path}:{lineno}: expected 'word frequency'")
            word, count = parts[0], int(parts[1])
            freq[word] = count
            total += count
            for end in range(1, len(word) + 1):
                freq.setdefault(word[:end], 0)
    return freq, total


def build_trie(freq):
    by_len = {}
    for key in freq:
        if any(ord(c) > 0xFFFF for c in key):
            sys.exit(f"word outside the BMP: {key!r}")
        by_len.setdefault(len(key), []).append(key)
    ids = {"": 0}
    labels, counts, freqs = [0], [0], [0]
    for length in sorted(by_len):
        level = sorted(by_len[length], key=lambda k: (ids[k[:-1]], k[-1]))
        for key in level:
            ids[key] = len(labels)
            labels.append(ord(key[-1]))
            counts.append(0)
            freqs.append(freq[key])
            counts[ids[key[:-1]]] += 1
    return labels, counts, freqs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dict", required=True)
    ap.add_argument("--start", required=True)
    ap.add_argument("--trans", required=True)
    ap.add_argument("--emit", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    freq, total = read_words(args.dict)
    labels, counts, freqs = build_trie(freq)
    with open(args.start, "rb") as f:
        start = pickle.load(f)
    with open(args.trans, "rb") as f:
        trans = pickle.load(f)
    with open(args.emit, "rb") as f:
        emit = pickle.load(f)

    n = len(labels)
    emit_count = EMIT_LAST - EMIT_FIRST + 1
    out = bytearray()
    out += b"VKSEGD01"
    out += struct.pack("<IIII", n, EMIT_FIRST, emit_count, 0)
    out += struct.pack("<Q", total)
    out += struct.pack("<4d", *(start.get(s, MIN_FLOAT) for s in STATES))
    out += struct.pack("<16d", *(trans.get(a, {}).get(b, MIN_FLOAT) for a in STATES for b in STATES))
    for s in STATES:
        table = emit.get(s, {})
        out += struct.pack(f"<{emit_count}d",
                           *(table.get(chr(c), MIN_FLOAT) for c in range(EMIT_FIRST, EMIT_LAST + 1)))
    out += struct.pack(f"<{n}I", *freqs)
    out += struct.pack(f"<{n}H", *counts)
    out += struct.pack(f"<{n}H", *labels)
    with open(args.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
