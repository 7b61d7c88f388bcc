#!/usr/bin/python3
"""Seconds per optimiser step with bf16 autocast and in float32, measured alternately in one
process so both see the same machine load.

  OMP_NUM_THREADS=2 step_time.py [--bs 4] [--rounds 2] [--state 192 --head 3 --enc 4 --dec 3]
"""
import argparse
import os
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import train  # noqa: E402


def step(trainer, batch, bf16):
    ce, ctc, fr, _ = trainer.losses(batch, bf16)
    trainer.opt.zero_grad(set_to_none=True)
    (ce + 0.5 * ctc + fr).backward()
    trainer.opt.step()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Times training steps in bf16 and float32.")
    ap.add_argument("--bs", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--tokens", type=int, default=40, help="target tokens per window")
    ap.add_argument("--state", type=int, default=192)
    ap.add_argument("--head", type=int, default=3)
    ap.add_argument("--enc", type=int, default=4)
    ap.add_argument("--dec", type=int, default=3)
    args = ap.parse_args(argv)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "2")))
    torch.manual_seed(0)
    trainer = train.Trainer(common.make_dims(args.state, args.head, args.enc, args.dec), 1e-4)
    g = torch.Generator().manual_seed(1)
    mel = torch.randn(args.bs, 80, common.N_FRAMES, generator=g)
    tokens = torch.randint(0, 50000, (args.bs, args.tokens), generator=g)
    chars = [torch.randint(1, 38, (30,), generator=g) for _ in range(args.bs)]
    frames = torch.randint(0, 38, (args.bs, common.N_FRAMES // 2), generator=g)
    batch = (mel, tokens, tokens, chars, frames)
    times = {True: [], False: []}
    for _ in range(args.rounds):
        for bf16 in (True, False):
            step(trainer, batch, bf16)  # warm-up
            t = time.perf_counter()
            step(trainer, batch, bf16)
            times[bf16].append(time.perf_counter() - t)
    bf, fp = min(times[True]), min(times[False])
    print("batch %d x 30 s: bf16 %.2f s/step, float32 %.2f s/step, float32/bf16 %.2f" % (args.bs, bf, fp, fp / bf))
    return 0


if __name__ == "__main__":
    sys.exit(main())
