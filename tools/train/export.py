#!/usr/bin/python3
"""Exports a training checkpoint to the engine's model file through tools/convert-checkpoint
(the training-only heads are left out).

  export.py CKPT/last.pt OUT.bin --vocab WORK/vocab.ranks [--type f16|q8_0|...]
"""
import argparse
import os
import sys
import tempfile

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def export(checkpoint, output, vocab, out_type="f16"):
    ck = torch.load(checkpoint, map_location="cpu")
    state = {k: v.detach().float() for k, v in ck["model"].items()}
    folder = os.path.dirname(os.path.abspath(output))
    fd, tmp = tempfile.mkstemp(prefix=".export-", suffix=".pt", dir=folder)
    os.close(fd)
    try:
        torch.save({"dims": ck["dims"], "model_state_dict": state}, tmp)
        status = common.load_converter().main([tmp, output, "--vocab", vocab, "--type", out_type])
    finally:
        os.unlink(tmp)
    if status != 0:
        raise SystemExit("export.py: conversion failed")
    return ck.get("step")


def main(argv=None):
    ap = argparse.ArgumentParser(description="Exports a training checkpoint to a model file.")
    ap.add_argument("checkpoint")
    ap.add_argument("output")
    ap.add_argument("--vocab", required=True, help="rank file of the vocabulary")
    ap.add_argument("--type", default="f16", help="weight type (f16, q8_0, ...)")
    args = ap.parse_args(argv)
    step = export(args.checkpoint, args.output, args.vocab, args.type)
    print("wrote %s (%d bytes) from step %s" % (args.output, os.path.getsize(args.output), step))
    return 0


if __name__ == "__main__":
    sys.exit(main())
