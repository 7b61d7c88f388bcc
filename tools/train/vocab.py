#!/usr/bin/python3
"""Rank file of the vocabulary from a byte-level BPE encoder.json (token text in the
byte-to-unicode mapping -> id), or from the vocabulary of an existing model file.

  vocab.py encoder.json OUT.ranks
  vocab.py --from-model MODEL.bin OUT.ranks
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def words_from_encoder(path):
    decoder = common.load_converter().byte_decoder()
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)
    words = [None] * len(entries)
    for text, i in entries.items():
        words[i] = bytes(decoder[c] for c in text)
    return words


def words_from_model(path):
    sys.path.insert(0, os.path.join(common.TOOLS, "reference"))
    import sorvan_ref
    return sorvan_ref.read_model(path, load_tensors=False).vocab


def main(argv):
    if len(argv) == 3 and argv[0] == "--from-model":
        words, out = words_from_model(argv[1]), argv[2]
    elif len(argv) == 2:
        words, out = words_from_encoder(argv[0]), argv[1]
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    common.write_ranks(words, out)
    common.read_ranks(out)  # the converter's own checks: complete, no duplicates
    print("wrote %s (%d text tokens)" % (out, len(words)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
