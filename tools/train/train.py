#!/usr/bin/python3
"""Trains the demo model on 30-s windows packed from the synthesised utterance pool.

  OMP_NUM_THREADS=2 train.py --work WORK --out CKPT --vocab WORK/vocab.ranks --steps 20000 \
      [--init START.pt] [--bs 12] [--lr 1e-3]

Run the same command again after an interruption: it resumes from CKPT/last.pt (weights,
optimiser, step and random generators). Checkpoints are written every --ckpt-minutes.

Targets follow the timestamp grammar the engine's driver expects: after the start of transcript,
language and transcribe tokens, each utterance is <|start|> text <|end|>; an utterance cut by the
window's end leaves only its start timestamp; the sequence ends with end-of-text; a window with no
speech answers no-speech. Two heads on the encoder output, used only in training and never
exported, teach the encoder acoustics early: a character-level CTC loss and a per-frame character
loss.
"""
import argparse
import fcntl
import glob
import json
import math
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import data  # noqa: E402
from common import SR, TOK_EN, TOK_EOT, TOK_NOSP, TOK_PREV, TOK_SOT, TOK_TRANSCRIBE, tok_time  # noqa: E402

CHARS = " abcdefghijklmnopqrstuvwxyz0123456789'"
CHAR_ID = {c: i + 1 for i, c in enumerate(CHARS)}  # 0 is the CTC blank


def char_ids(text):
    t = " ".join(text.lower().replace("-", " ").split())
    return [CHAR_ID[c] for c in t if c in CHAR_ID]


class UtterancePool:
    def __init__(self, tok, exclude=()):
        self.tok, self.exclude = tok, set(exclude)
        self.audio, self.tokens, self.texts = [], [], []
        self.files = set()

    def add(self, files, skip=0, only=None):
        for f in files:
            if f in self.files:
                continue
            self.files.add(f)
            with np.load(f) as z:  # each access of a member reads it again: once each
                audio, lens, texts = z["audio"], z["lens"], [str(t) for t in z["texts"]]
            offs = np.concatenate([[0], np.cumsum(lens)])
            rows = range(len(texts))
            rows = rows[:only] if only is not None else rows[skip:]
            for i in rows:
                if texts[i] in self.exclude:
                    continue
                self.audio.append(audio[offs[i]:offs[i + 1]])
                self.texts.append(texts[i])
                self.tokens.append(self.tok.encode(" " + texts[i]))

    def __len__(self):
        return len(self.texts)


class Windows:
    """Random training windows: (mel, tokens, prompt length, CTC characters, frame characters)."""

    def __init__(self, pool, rng, seconds=30, p_silence=0.04, p_single=0.45, p_cut=0.15, p_prompt=0.1):
        self.pool, self.rng = pool, rng
        self.seconds = seconds
        self.p_silence, self.p_single, self.p_cut, self.p_prompt = p_silence, p_single, p_cut, p_prompt

    def noise(self, n, lo, hi):
        return np.random.default_rng(self.rng.getrandbits(32)).standard_normal(n).astype(np.float32) * \
            10 ** self.rng.uniform(lo, hi)

    def silence(self):
        n_win = self.seconds * SR
        audio = np.zeros(self.rng.randrange(SR, n_win), np.float32)
        if self.rng.random() < 0.7:
            audio += self.noise(len(audio), -4.5, -2.5)
        return audio, [TOK_NOSP], [], np.zeros(self.seconds * 50, np.int64)

    def speech(self):
        rng, pool = self.rng, self.pool
        n_win = self.seconds * SR
        audio = np.zeros(n_win, np.float32)
        single = rng.random() < self.p_single
        cut = not single and rng.random() < self.p_cut
        # a window meant to end in a cut utterance is filled until one does not fit
        fill = self.seconds if cut else rng.uniform(min(6.0, self.seconds / 2), self.seconds)
        t = rng.uniform(0.0, 1.0) if rng.random() < 0.9 else rng.uniform(1.0, 4.0)
        body, chars, end, cut_at = [], [], 0, None
        frames = np.zeros(self.seconds * 50, np.int64)
        while True:
            i = rng.randrange(len(pool))
            x = pool.audio[i].astype(np.float32) * (rng.uniform(0.25, 1.0) / 32768.0)
            s0 = int(round(t / 0.02)) * 320  # utterances start on the 20-ms timestamp grid
            if s0 + len(x) > n_win:
                if cut and body and s0 < n_win - SR // 2:
                    audio[s0:] = x[: n_win - s0]
                    cut_at, end = s0 / SR, n_win
                    frames[s0 // 320:] = -100  # part of a text: no character targets there
                break
            audio[s0:s0 + len(x)] = x
            body += [tok_time(s0 / SR)] + pool.tokens[i] + [tok_time((s0 + len(x)) / SR)]
            cc = char_ids(pool.texts[i])
            chars += ([CHAR_ID[" "]] if chars else []) + cc
            f0, f1 = s0 / 320.0, (s0 + len(x)) / 320.0
            fr = np.arange(int(f0), min(int(f1), len(frames)))
            if cc and len(fr):
                frames[fr] = np.array(cc)[np.clip(((fr + 0.5 - f0) / (f1 - f0) * len(cc)).astype(int), 0, len(cc) - 1)]
            end = s0 + len(x)
            t = end / SR + rng.uniform(0.2, 1.5)
            if single or t > fill:
                break
        if not body:
            return None
        if cut_at is not None:
            body.append(tok_time(cut_at))
            chars = []  # CTC would have to place characters the window does not hold
        body.append(TOK_EOT)
        # Recordings often stop right after the last word: a quarter of the windows keep under 0.1 s
        # of silence after the speech, so that the model learns to stop there too.
        rest = rng.randrange(0, SR // 10) if rng.random() < 0.25 else rng.randrange(SR // 10, 3 * SR)
        audio = audio[:min(n_win, end + rest)]
        if rng.random() < 0.3:
            audio += self.noise(len(audio), -4.0, -2.3)
        return audio, body, chars, frames

    def prompt(self):
        if self.rng.random() >= self.p_prompt:
            return []
        hist = []
        for _ in range(self.rng.randrange(1, 5)):
            hist += self.pool.tokens[self.rng.randrange(len(self.pool))]
        return [TOK_PREV] + hist[-self.rng.randrange(5, 100):]

    def make(self):
        if self.rng.random() < self.p_silence:
            audio, body, chars, frames = self.silence()
        else:
            made = None
            while made is None:
                made = self.speech()
            audio, body, chars, frames = made
        mel = common.window_mel(torch.from_numpy(audio), self.seconds * 100)
        prompt = self.prompt()
        return mel, prompt + [TOK_SOT, TOK_EN, TOK_TRANSCRIBE] + body, len(prompt), chars, frames


def collate(items):
    B = len(items)
    T = max(len(it[1]) for it in items) - 1
    inp = torch.full((B, T), TOK_EOT, dtype=torch.long)
    tgt = torch.full((B, T), -100, dtype=torch.long)
    for b, (_, seq, p, _, _) in enumerate(items):
        s = torch.tensor(seq)
        inp[b, :len(s) - 1] = s[:-1]
        tg = s[1:].clone()
        tg[:p] = -100  # the history prompt is given, not predicted
        tg[p + 1] = -100  # the transcribe token is forced by the driver; the language before it is
        # a target, as language detection reads it after start of transcript
        tgt[b, :len(s) - 1] = tg
    mel = torch.stack([it[0] for it in items])
    chars = [torch.tensor(it[3], dtype=torch.long) for it in items]
    frames = torch.stack([torch.from_numpy(it[4]) for it in items])
    return mel, inp, tgt, chars, frames


class Trainer:
    def __init__(self, dims, lr, weight_decay=0.01):
        self.model = common.Model(dims)
        nn.init.normal_(self.model.decoder.token_embedding.weight, std=0.02)
        self.ctc_head = nn.Linear(dims["n_audio_state"], len(CHARS) + 1)
        self.frame_head = nn.Linear(dims["n_audio_state"], len(CHARS) + 1)
        params = list(self.model.parameters()) + list(self.ctc_head.parameters()) + \
            list(self.frame_head.parameters())
        self.opt = torch.optim.AdamW([{"params": [p for p in params if p.dim() >= 2], "weight_decay": weight_decay},
                                      {"params": [p for p in params if p.dim() < 2], "weight_decay": 0.0}],
                                     lr=lr, betas=(0.9, 0.98), eps=1e-8)

    def load_weights(self, ck):
        self.model.load_state_dict(ck["model"])
        for name in ("ctc_head", "frame_head"):
            if name in ck:
                getattr(self, name).load_state_dict(ck[name])

    def losses(self, batch, bf16):
        mel, inp, tgt, chars, frames = batch
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
            audio = self.model.encoder(mel)
            logits = self.model.decoder(inp, audio)
            ctc_logits = self.ctc_head(audio)
            frame_logits = self.frame_head(audio)
        ce = F.cross_entropy(logits.float().reshape(-1, logits.shape[-1]), tgt.reshape(-1), ignore_index=-100)
        lp = F.log_softmax(ctc_logits.float(), -1).transpose(0, 1)
        have = [i for i, c in enumerate(chars) if len(c)]
        ctc = torch.zeros(())
        if have:
            ctc = F.ctc_loss(lp[:, have], torch.cat([chars[i] for i in have]),
                             torch.full((len(have),), lp.shape[0], dtype=torch.long),
                             torch.tensor([len(chars[i]) for i in have]), blank=0, zero_infinity=True)
        fr = F.cross_entropy(frame_logits.float().reshape(-1, frame_logits.shape[-1]), frames.reshape(-1))
        pred = logits.argmax(-1)
        mask = tgt != -100
        acc = ((pred == tgt) & mask).sum().item() / max(1, mask.sum().item())
        return ce, ctc, fr, acc


def load_init(path, dims):
    """Starting weights: a checkpoint with the model (and maybe the heads), or an engine model
    file, whose training-only heads start afresh."""
    if common.is_model_file(path):
        return {"model": common.weights_from_model_file(path, dims)}
    return torch.load(path, map_location="cpu")


def lr_at(step, args):
    warm = min(1.0, (step + 1) / args.warmup)
    frac = min(1.0, step / max(1, args.steps))
    return args.lr * warm * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * frac)))


def save(path, trainer, step, elapsed, dims, rng):
    ck = {"model": trainer.model.state_dict(), "ctc_head": trainer.ctc_head.state_dict(),
          "frame_head": trainer.frame_head.state_dict(), "opt": trainer.opt.state_dict(), "step": step,
          "elapsed": elapsed, "dims": dims, "rng": rng.getstate(), "torch_rng": torch.get_rng_state()}
    tmp = path + ".tmp"
    torch.save(ck, tmp)
    os.replace(tmp, path)


def pool_files(work):
    return sorted(glob.glob(os.path.join(work, "pool", "shard-*.npz")))


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Trains the demo model.")
    ap.add_argument("--work", required=True, help="folder with pool/ (data.py synth)")
    ap.add_argument("--out", required=True, help="checkpoint folder; resumes from its last.pt")
    ap.add_argument("--vocab", required=True, help="rank file of the vocabulary (fetch-vocab)")
    ap.add_argument("--steps", type=int, default=20000, help="optimiser steps of the whole run (cosine schedule)")
    ap.add_argument("--stop-after", type=int, default=0, help="stop after this many steps in this invocation")
    ap.add_argument("--bs", type=int, default=12)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--ctc", type=float, default=0.5, help="weight of the CTC loss")
    ap.add_argument("--frame", type=float, default=1.0, help="weight of the per-frame character loss")
    ap.add_argument("--state", type=int, default=192)
    ap.add_argument("--head", type=int, default=3)
    ap.add_argument("--enc", type=int, default=4)
    ap.add_argument("--dec", type=int, default=3)
    ap.add_argument("--init", default="", help="weights to start from (a fresh optimiser): a checkpoint or a model file")
    ap.add_argument("--ckpt-minutes", type=float, default=10)
    ap.add_argument("--float32", action="store_true", help="no bf16 autocast")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--valid", type=int, default=48,
                    help="utterances of the first shard kept out of training to measure progress")
    return ap.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "2")))
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    # Two runs on one folder would overwrite each other's checkpoints; the lock dies with its process.
    lock = open(os.path.join(args.out, "train.lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise SystemExit("train.py: another run is using %s" % args.out)
    tok = common.Tokenizer(common.read_ranks(args.vocab))
    files = pool_files(args.work)
    if not files:
        raise SystemExit("train.py: no utterances in %s/pool (run data.py synth)" % args.work)
    valid_pool = UtterancePool(tok)
    valid_pool.add(files[:1], only=args.valid)
    # Held-out phrases are never trained on, even where the pool was synthesised before them.
    heldout = os.path.join(args.work, "heldout", "heldout.tsv")
    pool = UtterancePool(tok, [r[3] for r in data.read_heldout(args.work)] if os.path.exists(heldout) else ())
    pool.add(files[:1], skip=args.valid)
    pool.add(files[1:])
    dims = common.make_dims(args.state, args.head, args.enc, args.dec)
    trainer = Trainer(dims, args.lr)
    last = os.path.join(args.out, "last.pt")
    step, elapsed = 0, 0.0
    if os.path.exists(last):
        ck = torch.load(last, map_location="cpu")
        if ck["dims"] != dims:
            raise SystemExit("train.py: %s has other dimensions than asked for" % last)
        trainer.load_weights(ck)
        trainer.opt.load_state_dict(ck["opt"])
        step, elapsed = ck["step"], ck["elapsed"]
        rng.setstate(ck["rng"])
        torch.set_rng_state(ck["torch_rng"])
        print("resumed from %s at step %d" % (last, step), flush=True)
    elif args.init:
        trainer.load_weights(load_init(args.init, dims))
        print("initialised from", args.init, flush=True)
    print("pool %d utterances (%.1f h), %.2fM parameters" % (
        len(pool), sum(len(a) for a in pool.audio) / SR / 3600,
        sum(p.numel() for p in trainer.model.parameters()) / 1e6), flush=True)
    valid = collate([Windows(valid_pool, random.Random(99)).make() for _ in range(8)])
    windows = Windows(pool, rng)
    history_path = os.path.join(args.out, "history.jsonl")
    t_start, t_ckpt, ema = time.time(), time.time(), None
    stop = args.steps if not args.stop_after else min(args.steps, step + args.stop_after)
    trainer.model.train()
    while step < stop:
        lr = lr_at(step, args)
        for g in trainer.opt.param_groups:
            g["lr"] = lr
        t0 = time.time()
        batch = collate([windows.make() for _ in range(args.bs)])
        t1 = time.time()
        ce, ctc, fr, acc = trainer.losses(batch, not args.float32)
        loss = ce + args.ctc * ctc + args.frame * fr
        trainer.opt.zero_grad(set_to_none=True)
        loss.backward()
        gn = torch.nn.utils.clip_grad_norm_(trainer.model.parameters(), 1.0)
        trainer.opt.step()
        step += 1
        ema = ce.item() if ema is None else 0.98 * ema + 0.02 * ce.item()
        now = time.time()
        if step % 10 == 0:
            print("step %d loss %.3f ema %.3f ctc %.3f frame %.3f acc %.3f gn %.2f lr %.2e data %.2fs step %.2fs" % (
                step, ce.item(), ema, ctc.item(), fr.item(), acc, gn, lr, t1 - t0, now - t1), flush=True)
        if step % 100 == 0 or step == stop:
            trainer.model.eval()
            with torch.no_grad():
                vce, vctc, vfr, vacc = trainer.losses(valid, not args.float32)
            trainer.model.train()
            row = dict(step=step, minutes=(elapsed + now - t_start) / 60, train_ema=ema, valid=vce.item(),
                       valid_ctc=vctc.item(), valid_acc=vacc)
            print("VALID", json.dumps(row), flush=True)
            with open(history_path, "a") as f:
                f.write(json.dumps(row) + "\n")
        if step % 200 == 0:
            pool.add(pool_files(args.work))
        if now - t_ckpt > args.ckpt_minutes * 60 or step == stop:
            save(last, trainer, step, elapsed + now - t_start, dims, rng)
            t_ckpt = now
            print("checkpoint at step", step, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
