"""Shared fixtures: a small model made by the build's model writer, the sample, and sorvan-cli.

SORVAN_BIN_DIR names the build's program folder (CTest sets it).
"""

import json
import struct
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

BIN_DIR = Path(os.environ["SORVAN_BIN_DIR"])
SOURCE_DIR = Path(__file__).resolve().parents[3]
SAMPLE = SOURCE_DIR / "samples" / "speech-en.wav"
THREADS = 2


@pytest.fixture(scope="session")
def model_path(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("model") / "model.bin"
    subprocess.run([BIN_DIR / "sorvan-model-writer", "-o", path, "--seed", "3"], check=True, capture_output=True)
    return path


@pytest.fixture(scope="session")
def sample() -> Path:
    return SAMPLE


@pytest.fixture
def cli(model_path, tmp_path):
    """Runs sorvan-cli on the sample with extra options; returns its full JSON result."""

    def run(*options: str) -> dict:
        out = tmp_path / "cli"
        cmd = [BIN_DIR / "sorvan-cli", "-m", model_path, "-t", str(THREADS), "-np", "-ojf", "-of", out, *options, SAMPLE]
        subprocess.run([str(c) for c in cmd], check=True, capture_output=True, timeout=120)
        return json.loads(Path(f"{out}.json").read_bytes().decode("utf-8", "replace"))

    return run


def write_vad_model(path: Path, final_bias: float, seed: int = 3) -> Path:
    """A voice activity model file of the standard shape with random weights. A hugely positive
    read-out bias makes every window speech, a hugely negative one none."""
    rng = np.random.default_rng(seed)
    hidden = 128
    layers = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]
    tensors = [("_model.stft.forward_basis_buffer", np.float16, [256, 1, 258], 0.08)]
    for i, (cin, cout, k) in enumerate(layers):
        prefix = f"_model.encoder.{i}.reparam_conv."
        tensors.append((prefix + "weight", np.float16, [k, cin, cout], 1.7 / np.sqrt(cin * k)))
        tensors.append((prefix + "bias", np.float32, [cout], 0.1))
    s = 1.0 / np.sqrt(hidden)
    for name, ne in [("weight_ih", [hidden, 4 * hidden]), ("weight_hh", [hidden, 4 * hidden]),
                     ("bias_ih", [4 * hidden]), ("bias_hh", [4 * hidden])]:
        tensors.append((f"_model.decoder.rnn.{name}", np.float32, ne, s))
    tensors.append(("_model.decoder.decoder.2.weight", np.float16, [hidden, 1], 4.0))

    def i32(*values):
        return struct.pack(f"<{len(values)}i", *values)

    kind = b"test-vad"
    out = [struct.pack("<I", 0x7461726E), i32(len(kind)), kind, i32(5, 1, 0), i32(512, 64, len(layers))]
    out += [i32(*layer) for layer in layers]
    out.append(i32(hidden, hidden, hidden, 1))
    tensors.append(("_model.decoder.decoder.2.bias", np.float32, [1], None))
    for name, dtype, ne, scale in tensors:
        n = int(np.prod(ne))
        values = np.full(n, final_bias) if scale is None else rng.uniform(-scale, scale, n)
        ttype = 1 if dtype == np.float16 else 0
        out += [i32(len(ne), len(name), ttype), i32(*ne), name.encode(), values.astype(dtype).tobytes()]
    path.write_bytes(b"".join(out))
    return path


@pytest.fixture(scope="session")
def vad_models(tmp_path_factory) -> dict:
    """"speech" and "silence" voice activity models."""
    folder = tmp_path_factory.mktemp("vad")
    return {
        "speech": write_vad_model(folder / "speech.bin", 1000.0),
        "silence": write_vad_model(folder / "silence.bin", -1000.0),
    }
