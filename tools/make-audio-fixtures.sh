#!/usr/bin/env bash
# Regenerates the audio decoding fixtures in tests/data/audio with sox:
# sine tones in WAV, FLAC, MP3 and Ogg Vorbis, mono and stereo, at several
# sample rates, plus a file that is not audio. Each file stays well under
# 100 KB. Needs sox with MP3 and Ogg support (Debian: sox, libsox-fmt-mp3).
#   tools/make-audio-fixtures.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/data/audio
mkdir -p "$out"

# Dither off, so the PCM files hold exactly the rounded sine values.
sx() { sox -D -q "$@"; }

# Mono 440 Hz at half scale, 1 s, 16 kHz, 16-bit PCM WAV: no resampling.
sx -n -r 16000 -b 16 -c 1 "$out/tone-440-mono-16k.wav" synth 1.0 sine 440 vol 0.5

# Stereo FLAC at 44.1 kHz, 0.5 s: left 440 Hz at 0.5, right 1000 Hz at 0.25.
sx -n -r 44100 -b 16 -c 2 "$out/tones-440-1000-stereo-44k.flac" \
   synth 0.5 sine 440 sine 1000 remix 1v0.5 2v0.25

# Mono MP3 at 22.05 kHz, 1 s, 440 Hz at half scale.
sx -n -r 22050 -c 1 -C 64 "$out/tone-440-mono-22k.mp3" synth 1.0 sine 440 vol 0.5

# Stereo Ogg Vorbis at 48 kHz, 0.5 s: left 440 Hz at 0.5, right 1000 Hz at 0.25.
sx -n -r 48000 -c 2 -C 3 "$out/tones-440-1000-stereo-48k.ogg" \
   synth 0.5 sine 440 sine 1000 remix 1v0.5 2v0.25

# Stereo WAV at 8 kHz, 0.25 s, both channels the same 440 Hz tone at 0.25.
sx -n -r 8000 -b 16 -c 2 "$out/tone-440-equal-stereo-8k.wav" synth 0.25 sine 440 vol 0.25 channels 2

# Text under an audio name: no decoder accepts it.
printf 'this is not audio, only text with a .wav name\n' > "$out/not-audio.wav"

ls -l "$out"
