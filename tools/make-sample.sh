#!/usr/bin/env bash
# Regenerates samples/speech-en.wav: a few seconds of English speech from
# espeak-ng, as 16 kHz mono 16-bit WAV (Debian: espeak-ng, sox).
#   tools/make-sample.sh
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p samples
tmp=$(mktemp --suffix=.wav)
trap 'rm -f "$tmp"' EXIT

text="The quick brown fox jumps over the lazy dog. This sentence was spoken by a computer."
espeak-ng -v en-us -s 150 -w "$tmp" "$text"
sox -D -q "$tmp" -r 16000 -c 1 -b 16 samples/speech-en.wav
soxi samples/speech-en.wav
