"""The installed library as a program outside the tree uses it.

CTest installs the build into SORVAN_PREFIX first. These tests build the C and C++ programs
of consumer/ against that prefix with pkg-config and with CMake (shared and static), run
them on the sample and compare their segments with sorvan-cli's on the same model and
settings; they check the shared library's name, run path use and exported symbols, and run
the C snippet of the README.
"""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

PREFIX = Path(os.environ["SORVAN_PREFIX"])
BIN_DIR = Path(os.environ["SORVAN_BIN_DIR"])
SOURCE_DIR = Path(__file__).resolve().parents[2]
CONSUMER = Path(__file__).resolve().parent / "consumer"
SAMPLE = SOURCE_DIR / "samples" / "speech-en.wav"
LIBDIR = PREFIX / "lib"
THREADS = "2"


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], check=True, capture_output=True, timeout=300, **kw)


def pkg_config(*args):
    env = dict(os.environ, PKG_CONFIG_PATH=str(LIBDIR / "pkgconfig"))
    return run(["pkg-config", *args], env=env).stdout.decode().split()


@pytest.fixture(scope="session")
def model(tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "model.bin"
    run([BIN_DIR / "sorvan-model-writer", "-o", path, "--seed", "3"])
    return path


@pytest.fixture(scope="session")
def cli_segments(model, tmp_path_factory):
    """(t0, t1, text) of sorvan-cli with the library's greedy defaults (-bs 1), times in centiseconds."""
    out = tmp_path_factory.mktemp("cli") / "result"
    run([BIN_DIR / "sorvan-cli", "-m", model, "-t", THREADS, "-bs", "1", "-np", "-oj", "-of", out, SAMPLE])
    doc = json.loads(Path(f"{out}.json").read_bytes().decode("utf-8", "surrogateescape"))
    segments = [(s["offsets"]["from"] // 10, s["offsets"]["to"] // 10, s["text"]) for s in doc["transcription"]]
    assert segments, "sorvan-cli found no segment: the comparison would prove nothing"
    return segments


@pytest.fixture(scope="session")
def programs(tmp_path_factory):
    """Name -> path of each consumer program, built outside the tree."""
    work = tmp_path_factory.mktemp("consumers")
    built = {}
    cflags = pkg_config("--cflags", "sorvan")
    libs = pkg_config("--libs", "sorvan")
    rpath = f"-Wl,-rpath,{pkg_config('--variable=libdir', 'sorvan')[0]}"
    for name, compiler, source, std in [
        ("pkg-config c", "cc", "transcribe.c", "-std=c11"),
        ("pkg-config c++", "c++", "transcribe.cpp", "-std=c++17"),
    ]:
        exe = work / name.replace(" ", "-")
        run([compiler, std, "-Wall", "-Werror", *cflags, CONSUMER / source, "-o", exe, *libs, rpath])
        built[name] = exe
    build = work / "cmake"
    run(["cmake", "-S", CONSUMER, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={PREFIX}"])
    run(["cmake", "--build", build])
    built["cmake c"] = build / "transcribe-c"
    built["cmake c++"] = build / "transcribe-cpp"
    built["cmake c++ static"] = build / "transcribe-cpp-static"
    return built


def segments_of(output: bytes):
    rows = []
    for line in output.decode("utf-8", "surrogateescape").splitlines():
        t0, t1, text = line.split(" ", 2)
        rows.append((int(t0), int(t1), text))
    return rows


def needed_libraries(exe):
    dynamic = run(["readelf", "-d", exe]).stdout.decode()
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)


PROGRAMS = ["pkg-config c", "pkg-config c++", "cmake c", "cmake c++", "cmake c++ static"]


@pytest.mark.parametrize("name", PROGRAMS)
def test_program_transcribes_like_the_cli(name, programs, model, cli_segments):
    result = run([programs[name], model, SAMPLE, THREADS])
    assert segments_of(result.stdout) == cli_segments


@pytest.mark.parametrize("name", PROGRAMS)
def test_program_links_the_library_it_asked_for(name, programs):
    needed = needed_libraries(programs[name])
    if name.endswith("static"):
        assert not any(n.startswith("libsorvan") for n in needed)
        return
    assert "libsorvan.so.1" in needed
    resolved = re.search(r"libsorvan\.so\.1 => (\S+)", run(["ldd", programs[name]]).stdout.decode())
    assert resolved and Path(resolved.group(1)).resolve() == (LIBDIR / "libsorvan.so.1").resolve()


def test_program_reports_a_model_that_does_not_load(programs, tmp_path):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"not a model at all")
    result = subprocess.run([programs["pkg-config c"], bad, SAMPLE, THREADS], capture_output=True, timeout=60)
    assert result.returncode == 1
    assert b"sorvan_init" in result.stderr or b"magic" in result.stderr


def test_shared_library_is_versioned():
    real = LIBDIR / "libsorvan.so.1"
    assert (LIBDIR / "libsorvan.so").resolve() == real.resolve()
    assert real.resolve().name == f"libsorvan.so.{pkg_config('--modversion', 'sorvan')[0]}"
    dynamic = run(["readelf", "-d", real]).stdout.decode()
    assert re.search(r"\(SONAME\)\s+Library soname: \[libsorvan\.so\.1\]", dynamic), dynamic
    assert (LIBDIR / "libsorvan.a").is_file() and (LIBDIR / "libtarn.a").is_file()


def test_shared_library_exports_the_public_interface_only():
    symbols = run(["nm", "-D", "--defined-only", LIBDIR / "libsorvan.so.1"]).stdout.decode().split("\n")
    exported = {line.split()[-1] for line in symbols if line.strip()}
    headers = "".join(p.read_text() for p in (PREFIX / "include").glob("*.h"))
    declared = set(re.findall(r"\b((?:sorvan|tarn)_\w+)\s*\(", headers))
    strays = sorted(s for s in exported if s not in declared)
    assert not strays, f"exported but not declared in the installed headers: {strays[:20]}"
    for name in ["sorvan_init_from_file_with_params", "sorvan_full", "sorvan_full_with_state", "sorvan_init_state",
                 "sorvan_full_get_segment_text", "sorvan_vad_init_from_file_with_params", "tarn_init",
                 "tarn_backend_sched_new", "tarn_backend_cpu_init"]:
        assert name in exported, name


def test_pkg_config_points_into_the_prefix():
    include = [f[2:] for f in pkg_config("--cflags-only-I", "sorvan")]
    assert any((Path(d) / "sorvan.h").is_file() and Path(d).resolve() == (PREFIX / "include").resolve()
               for d in include), include
    assert "-lsorvan" in pkg_config("--libs", "sorvan")
    assert {"-ltarn", "-lopenblas"} <= set(pkg_config("--static", "--libs", "sorvan"))


def test_readme_c_snippet(model, tmp_path):
    readme = (SOURCE_DIR / "README.md").read_text()
    snippet = re.search(r"```c\n(.*?)```", readme, re.S)
    build = re.search(r"^\s*(cc example\.c .*)$", readme, re.M)
    assert snippet and build, "README lacks the C snippet or its build line"
    (tmp_path / "example.c").write_text(snippet.group(1))
    shutil.copy(model, tmp_path / "model.bin")
    (tmp_path / "samples").mkdir()
    shutil.copy(SAMPLE, tmp_path / "samples" / "speech-en.wav")
    env = dict(os.environ, PKG_CONFIG_PATH=str(LIBDIR / "pkgconfig"), LD_LIBRARY_PATH=str(LIBDIR))
    subprocess.run(build.group(1), shell=True, check=True, cwd=tmp_path, env=env, timeout=120)
    got = subprocess.run(["./example"], cwd=tmp_path, env=env, capture_output=True, timeout=120, check=True).stdout

    # The snippet runs with the library's default thread count: the CLI gets the same.
    threads = str(min(4, os.cpu_count() or 1))
    out = tmp_path / "cli"
    run([BIN_DIR / "sorvan-cli", "-m", model, "-t", threads, "-bs", "1", "-np", "-oj", "-of", out, SAMPLE])
    doc = json.loads(Path(f"{out}.json").read_bytes().decode("utf-8", "surrogateescape"))
    expected = [f"[{s['offsets']['from'] / 1000:.2f} --> {s['offsets']['to'] / 1000:.2f}]{s['text']}"
                for s in doc["transcription"]]
    assert expected and got.decode("utf-8", "surrogateescape").splitlines() == expected
