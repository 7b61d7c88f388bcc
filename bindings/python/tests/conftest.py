"""Shared fixtures: a small model made by the build's model writer, the sample, and sorvan-cli.

SORVAN_BIN_DIR names the build's program folder (CTest sets it).
"""

import json
import os
import subprocess
from pathlib import Path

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
