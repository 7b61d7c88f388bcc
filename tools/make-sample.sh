#!/usr/bin/env bash
# Regenerates samples/speech-en.wav: a few seconds of English speech from
# espeak-ng, as 16 kHz mono 16-bit WAV (Debian: espeak-ng, sox), with 0.3 s
# of silence before and 0.6 s after, as a recording has. The text is two of
# the demo model's held-out phrases (tools/train/data.py heldout), which its
# training never sees: in the model's domain, and not learnt by heart.
#   tools/make-sample.sh
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p samples
tmp=$(mktemp --suffix=.wav)
trap 'rm -f "$tmp"' EXIT

text="We will leave on Thursday at 12 o'clock. We will leave on Wednesday at 8 o'clock."
espeak-ng -v en-us -s 160 -w "$tmp" "$text"
sox -D -q "$tmp" -r 16000 -c 1 -b 16 samples/speech-en.wav pad 0.3 0.6
soxi samples/speech-en.wav
