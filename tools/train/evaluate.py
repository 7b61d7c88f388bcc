#!/usr/bin/python3
"""Transcribes the held-out phrases through sorvan-cli and measures the result against the
synthesis: word error rate, trailing invented segments and segment times.

  evaluate.py MODEL.bin --work WORK [--cli build/release/bin/sorvan-cli] [--limit N] [--show 5]
              [--max-wer PERCENT] [-- extra sorvan-cli options]

A segment that starts at or after the end of the speech (less 0.2 s) is a trailing invented
segment. The segment-time error of a phrase is the larger of |first segment start - speech
start| and |last segment end - speech end|. With --max-wer the exit status is 1 when the word
error rate is above it.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import data  # noqa: E402

TRAIL_SLACK = 0.2


def norm_words(text):
    return re.sub(r"[^a-z0-9' ]", " ", text.lower().replace("-", " ")).split()


def edit_distance(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = d[j]
            d[j] = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev = cur
    return d[len(b)]


def transcribe(cli, model, wavs, extra, chunk=40):
    """[[(start s, end s, text)]] per file, from sorvan-cli's JSON result files."""
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        for at in range(0, len(wavs), chunk):
            part = wavs[at:at + chunk]
            names = [os.path.join(tmp, "r%04d" % (at + k)) for k in range(len(part))]
            cmd = [cli, "-m", model, "-np", "-oj"] + extra
            for n in names:
                cmd += ["-of", n]
            subprocess.run(cmd + part, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for n in names:
                with open(n + ".json", encoding="utf-8") as f:
                    segs = json.load(f)["transcription"]
                out.append([(s["offsets"]["from"] / 1000, s["offsets"]["to"] / 1000, s["text"]) for s in segs])
    return out


def score(rows, results):
    errors = words = trailing = files_trailing = within = 0
    time_errors = []
    for (_, start, end, text), segs in zip(rows, results):
        ref, hyp = norm_words(text), norm_words(" ".join(s[2] for s in segs))
        errors += edit_distance(ref, hyp)
        words += len(ref)
        extra = sum(1 for s in segs if s[0] >= end - TRAIL_SLACK)
        trailing += extra
        files_trailing += extra > 0
        if segs:
            err = max(abs(segs[0][0] - start), abs(segs[-1][1] - end))
        else:
            err = float("inf")
        time_errors.append(err)
        within += err <= 0.2
    finite = [e for e in time_errors if e != float("inf")]
    return dict(phrases=len(rows), words=words, errors=errors, wer=100.0 * errors / max(1, words),
                trailing_segments=trailing, phrases_with_trailing=files_trailing,
                time_within_0_2s=within, time_error_mean=sum(finite) / max(1, len(finite)),
                time_error_max=max(finite) if finite else None, phrases_without_segments=len(rows) - len(finite))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    extra = []
    if "--" in argv:
        at = argv.index("--")
        argv, extra = argv[:at], argv[at + 1:]
    ap = argparse.ArgumentParser(description="Evaluates a model file on the held-out phrases.")
    ap.add_argument("model")
    ap.add_argument("--work", required=True, help="folder with heldout/ (data.py heldout)")
    ap.add_argument("--cli", default=os.path.join(common.REPO, "build", "release", "bin", "sorvan-cli"))
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--show", type=int, default=5, help="print this many transcripts")
    ap.add_argument("--max-wer", type=float, default=None)
    args = ap.parse_args(argv)
    rows = data.read_heldout(args.work)
    if args.limit:
        rows = rows[:args.limit]
    results = transcribe(args.cli, args.model, [r[0] for r in rows], extra)
    for (wav, start, end, text), segs in list(zip(rows, results))[:args.show]:
        print("%s [%.2f-%.2f] %s" % (os.path.basename(wav), start, end, text))
        for s in segs:
            print("    [%.2f-%.2f] %s" % s)
    summary = score(rows, results)
    print(json.dumps(summary))
    if args.max_wer is not None and summary["wer"] > args.max_wer:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
