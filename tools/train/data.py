#!/usr/bin/python3
"""Text and speech of the demo domain, synthesised with espeak-ng and sox.

  data.py heldout WORK [--count 120]          held-out phrases (their own seed) as WAV files + heldout.tsv
  data.py synth WORK --shards N [--per 1000] [--first 0] [--jobs 2]
                                              training utterances into WORK/pool/shard-NNNN.npz

The domain: numbers, dates, times, amounts and counts in short phrases, and phrases of about 300
common English words, read by espeak-ng's English voices and variants at several speeds and
pitches. Held-out phrases come from their own seed; training synthesis never uses one of them.
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys
import wave
from multiprocessing import Pool

import numpy as np

SR = 16000
VOICES = ["en-us", "en-us", "en-us", "en", "en-gb-x-rp", "en-gb-scotland", "en-029", "en-gb-x-gbclan",
          "en-gb-x-gbcwmd"]
VARIANTS = ["", "", "", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6", "+m7", "+f1", "+f2", "+f3", "+f4", "+f5",
            "+klatt", "+klatt2", "+klatt3", "+Annie", "+Andy", "+Alicia", "+Steph", "+david", "+john",
            "+linda", "+max", "+michael", "+paul", "+rob"]
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
NOUNS = ["apples", "books", "cars", "dogs", "people", "chairs", "boxes", "houses", "trees", "letters",
         "students", "birds", "cups", "files", "tickets", "pages", "miles", "days", "years", "dollars"]
COMMON = ("the of and to in is you that it he was for on are as with his they at be this have from or one had by "
          "word but not what all were we when your can said there use an each which she do how their if will up "
          "other about out many then them these so some her would make like him into time has look two more write "
          "go see number no way could people my than first water been call who oil its now find long down day did "
          "get come made may part over new sound take only little work know place year live me back give most very "
          "after thing our just name good sentence man think say great where help through much before line right "
          "too mean old any same tell boy follow came want show also around form three small set put end does "
          "another well large must big even such because turn here why ask went men read need land different home "
          "us move try kind hand picture again change off play spell air away animal house point page letter "
          "mother answer found study still learn should America world high every near add food between own below "
          "country plant last school father keep tree never start city earth eye light thought head under story "
          "saw left few while along might close something seem next hard open example begin life always those both "
          "paper together got group often run important until children side feet car mile night walk white sea "
          "began grow took river four carry state once book hear stop without second later miss idea enough eat "
          "face watch far Indian really almost let above girl sometimes mountain cut young talk soon list song "
          "being leave family it's").split()
HELDOUT_SEED = 18018
HELDOUT_VOICE_SEED = 18019


def number_phrase(rng):
    k = rng.randrange(9)
    if k == 0:
        return f"I have {rng.randrange(2, 100)} {rng.choice(NOUNS)}."
    if k == 1:
        return f"The meeting is on {rng.choice(MONTHS)} {rng.randrange(1, 29)}, {rng.randrange(1950, 2031)}."
    if k == 2:
        return f"It costs {rng.randrange(2, 1000)} dollars."
    if k == 3:
        return f"We will leave on {rng.choice(DAYS)} at {rng.randrange(1, 13)} o'clock."
    if k == 4:
        return f"There are {rng.randrange(10, 10000)} {rng.choice(NOUNS)} in the city."
    if k == 5:
        return f"She was born in {rng.randrange(1900, 2024)}."
    if k == 6:
        when = rng.choice(["in the morning", "in the evening", "tonight", "tomorrow"])
        return f"Call me at {rng.randrange(1, 13)} {when}."
    if k == 7:
        return f"The answer is {rng.randrange(0, 1000)}."
    return "Count " + ", ".join(str(rng.randrange(0, 100)) for _ in range(rng.randrange(3, 8))) + "."


def word_phrase(rng):
    s = " ".join(rng.choice(COMMON) for _ in range(rng.randrange(4, 11)))
    return s[0].upper() + s[1:] + rng.choice([".", ".", ".", "?", "!"])


def phrase(rng):
    return number_phrase(rng) if rng.random() < 0.4 else word_phrase(rng)


def voice(rng):
    return rng.choice(VOICES) + rng.choice(VARIANTS), rng.randrange(130, 191), rng.randrange(30, 71)


def synthesise(text, v, speed, pitch):
    """int16 samples at 16 kHz with the silence around the speech trimmed, or None."""
    # no terminal for a background run: a synthesis job must never wait on one
    spoken = subprocess.run(["espeak-ng", "-v", v, "-s", str(speed), "-p", str(pitch), "--stdout", text],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            check=True).stdout
    # no dither (-D): the same text and voice always give the same samples
    raw = subprocess.run(["sox", "-D", "-t", "wav", "-", "-t", "raw", "-r", str(SR), "-e", "signed", "-b", "16", "-c", "1",
                          "-"], input=spoken, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    x = np.frombuffer(raw, dtype="<i2")
    loud = np.nonzero(np.abs(x.astype(np.int32)) > 150)[0]
    if len(loud) == 0:
        return None
    return x[max(0, loud[0] - 80):loud[-1] + 80].copy()


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(x.astype("<i2").tobytes())


def heldout_texts(count):
    rng = random.Random(HELDOUT_SEED)
    texts = []
    while len(texts) < count:
        s = phrase(rng)
        if s not in texts:
            texts.append(s)
    return texts


def make_heldout(work, count):
    """WAV files with 0.1-0.5 s of silence around each phrase; heldout.tsv gives the file, the
    time the speech starts and ends (seconds) and the text."""
    folder = os.path.join(work, "heldout")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(HELDOUT_VOICE_SEED)
    rows = ["file\tstart\tend\tvoice\ttext"]
    for i, text in enumerate(heldout_texts(count)):
        v, s, p = voice(rng)
        x = synthesise(text, v, s, p)
        pre, post = rng.randrange(1600, 8000), rng.randrange(1600, 8000)
        name = "heldout-%03d.wav" % i
        write_wav(os.path.join(folder, name), np.concatenate([np.zeros(pre, np.int16), x, np.zeros(post, np.int16)]))
        rows.append("%s\t%.3f\t%.3f\t%s -s %d -p %d\t%s" % (name, pre / SR, (pre + len(x)) / SR, v, s, p, text))
    with open(os.path.join(folder, "heldout.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")
    print("held-out set: %d phrases in %s" % (count, folder))


def read_heldout(work):
    """[(wav path, start s, end s, text)] of the held-out set."""
    folder = os.path.join(work, "heldout")
    with open(os.path.join(folder, "heldout.tsv")) as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    return [(os.path.join(folder, r[0]), float(r[1]), float(r[2]), r[4]) for r in rows]


def synth_shard(job):
    path, n, seed, held = job
    rng = random.Random(seed)
    audio, texts = [], []
    while len(texts) < n:
        text = phrase(rng)
        if text in held:
            continue
        try:
            x = synthesise(text, *voice(rng))
        except subprocess.CalledProcessError:
            continue
        if x is None or not SR // 5 <= len(x) <= 14 * SR:
            continue
        audio.append(x)
        texts.append(text)
    tmp = path + ".tmp.npz"
    np.savez(tmp, audio=np.concatenate(audio), lens=np.array([len(a) for a in audio], np.int64), texts=np.array(texts))
    os.replace(tmp, path)
    return path, n


def make_pool(work, shards, per, first, jobs):
    """Shards already written are kept, so an interrupted synthesis continues where it stopped."""
    folder = os.path.join(work, "pool")
    os.makedirs(folder, exist_ok=True)
    held = set(row[3] for row in read_heldout(work))
    todo = []
    for k in range(first, first + shards):
        path = os.path.join(folder, "shard-%04d.npz" % k)
        if not os.path.exists(path):
            todo.append((path, per, 100000 + k, held))
    with Pool(jobs) as pool:
        for path, n in pool.imap_unordered(synth_shard, todo):
            print("wrote", path, n, flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Synthesises the demo domain's speech.")
    sub = ap.add_subparsers(dest="command", required=True)
    h = sub.add_parser("heldout")
    h.add_argument("work")
    h.add_argument("--count", type=int, default=120)
    s = sub.add_parser("synth")
    s.add_argument("work")
    s.add_argument("--shards", type=int, required=True)
    s.add_argument("--per", type=int, default=1000)
    s.add_argument("--first", type=int, default=0)
    s.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args(argv)
    if args.command == "heldout":
        make_heldout(args.work, args.count)
    else:
        make_pool(args.work, args.shards, args.per, args.first, args.jobs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
