"""The sorvan Python module against sorvan-cli and against itself."""

import dataclasses
import inspect
import os
import re
import signal
import subprocess
import sys
import threading
import time
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import sorvan
from conftest import SAMPLE, SOURCE_DIR, THREADS

# Settings that decode the same way on every run of a state: greedy at temperature 0, no fallback.
FIXED = dict(language="en", beam_size=1, temperature_increment=0.0, threads=THREADS)


def pcm16(path):
    """The sample's 16-bit samples, read with the standard library's WAV reader."""
    with wave.open(str(path), "rb") as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 16000)
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def same_segments(a, b):
    return [(s.start, s.end, s.text, [(t.id, t.text, t.p, t.start, t.end) for t in s.tokens]) for s in a] == [
        (s.start, s.end, s.text, [(t.id, t.text, t.p, t.start, t.end) for t in s.tokens]) for s in b
    ]


# (name, Python settings, sorvan-cli options); every row asks for token times (the CLI's full JSON).
AGAINST_CLI = [
    ("beam search", dict(language="en"), ["-l", "en"]),
    ("greedy", dict(language="en", beam_size=1), ["-l", "en", "-bs", "1"]),
    ("detected language", dict(language=None, beam_size=1), ["-l", "auto", "-bs", "1"]),
    ("translate with a prompt", dict(language="en", translate=True, initial_prompt="hello there", beam_size=1),
     ["-l", "en", "-tr", "--prompt", "hello there", "-bs", "1"]),
    ("length limit, no fallback", dict(language="en", max_len=1, temperature_increment=0.0, beam_size=1),
     ["-l", "en", "-ml", "1", "-nf", "-bs", "1"]),
    ("offset", dict(language="en", offset=1.5, beam_size=2), ["-l", "en", "-ot", "1500", "-bs", "2"]),
]


@pytest.mark.parametrize("settings,options", [row[1:] for row in AGAINST_CLI], ids=[row[0] for row in AGAINST_CLI])
def test_transcribe_matches_cli(model_path, cli, settings, options):
    expected = cli(*options)
    with sorvan.Model(model_path, threads=THREADS) as model:  # a fresh state, as in a new CLI process
        result = model.transcribe(SAMPLE, word_timestamps=True, **settings)
    assert result.language == expected["result"]["language"]
    want = expected["transcription"]
    assert len(result.segments) == len(want) > 0
    for got, seg in zip(result.segments, want):
        assert (round(got.start * 1000), round(got.end * 1000)) == (seg["offsets"]["from"], seg["offsets"]["to"])
        assert got.text == seg["text"]
        assert [t.id for t in got.tokens] == [t["id"] for t in seg["tokens"]]
        for tok, ref in zip(got.tokens, seg["tokens"]):
            assert tok.text == ref["text"]
            assert tok.p == pytest.approx(ref["p"], rel=1e-5)
            assert 0.0 < tok.p <= 1.0 and tok.log_p == pytest.approx(np.log(tok.p), abs=1e-4)
            assert (round(tok.start * 1000), round(tok.end * 1000)) == (ref["offsets"]["from"], ref["offsets"]["to"])


def test_voice_activity_runs_match_cli(model_path, cli, vad_models):
    for kind in ("speech", "silence"):
        expected = cli("-l", "en", "-bs", "1", "--vad", "-vm", str(vad_models[kind]))["transcription"]
        with sorvan.Model(model_path, threads=THREADS) as model:
            result = model.transcribe(SAMPLE, language="en", beam_size=1, vad_model=vad_models[kind])
        got = [(round(s.start * 1000), round(s.end * 1000), s.text) for s in result.segments]
        assert got == [(s["offsets"]["from"], s["offsets"]["to"], s["text"]) for s in expected]
        assert (len(got) > 0) == (kind == "speech")


def test_voice_activity_runs_from_two_threads(model_path, vad_models):
    # Such runs share the model's one state that can reduce audio to speech: they take turns.
    settings = dict(FIXED, vad_model=vad_models["speech"])
    with sorvan.Model(model_path) as model:
        expected = model.transcribe(SAMPLE, **settings)
        with ThreadPoolExecutor(max_workers=2) as pool:
            results = list(pool.map(lambda _: model.transcribe(SAMPLE, **settings), range(2)))
    assert expected.segments
    for r in results:
        assert same_segments(r.segments, expected.segments)


def test_tokens_have_no_times_unless_asked(model_path, cli):
    expected = cli("-l", "en", "-bs", "1")
    with sorvan.Model(model_path, threads=THREADS) as model:
        result = model.transcribe(SAMPLE, language="en", beam_size=1)
    assert [s.text for s in result.segments] == [s["text"] for s in expected["transcription"]]
    assert all(t.start is None and t.end is None and t.t_dtw is None for s in result.segments for t in s.tokens)


def test_detect_language_matches_cli(model_path, cli):
    expected = cli("-l", "auto", "-dl")["result"]["language"]
    with sorvan.Model(model_path, threads=THREADS) as model:
        code, probs = model.detect_language(SAMPLE)
    assert code == expected
    assert set(probs) == set(sorvan.languages())
    assert max(probs, key=probs.get) == code
    assert sum(probs.values()) == pytest.approx(1.0, abs=1e-3)


# dtype -> the samples it should become, by the plain formula for that PCM format.
def _converted_cases():
    pcm = pcm16(SAMPLE)
    as_float = pcm.astype(np.float64) / 32768.0
    return [
        ("float32", as_float.astype(np.float32), as_float),
        ("float64", as_float, as_float),
        ("float16", as_float.astype(np.float16), as_float.astype(np.float16).astype(np.float64)),
        ("int16", pcm, as_float),
        ("int32", pcm.astype(np.int32) << 16, as_float),
        ("int8", (pcm >> 8).astype(np.int8), (pcm >> 8) / 128.0),
        ("uint8", ((pcm >> 8) + 128).astype(np.uint8), (pcm >> 8) / 128.0),
        ("strided float32", np.repeat(as_float.astype(np.float32), 2)[::2], as_float),
        ("big-endian int16", pcm.astype(">i2"), as_float),
        ("big-endian float32", as_float.astype(">f4"), as_float),
    ]


@pytest.mark.parametrize("array,expected", [c[1:] for c in _converted_cases()], ids=[c[0] for c in _converted_cases()])
def test_numpy_dtypes_become_float32_samples(array, expected):
    samples = sorvan._samples(array)
    assert samples.dtype == np.float32 and samples.flags.c_contiguous
    np.testing.assert_allclose(samples, expected, rtol=0, atol=1e-7)


def test_array_input_gives_the_file_transcript(model_path):
    with sorvan.Model(model_path) as model:
        from_file = model.transcribe(SAMPLE, **FIXED)
        assert np.array_equal(sorvan.load_audio(SAMPLE), pcm16(SAMPLE) / np.float32(32768.0))
        for array in (pcm16(SAMPLE), pcm16(SAMPLE) / 32768.0):
            assert same_segments(model.transcribe(array, **FIXED).segments, from_file.segments)


def test_a_file_named_dash_is_read_as_that_file(tmp_path, monkeypatch):
    (tmp_path / "-").write_bytes(SAMPLE.read_bytes())
    monkeypatch.chdir(tmp_path)
    assert np.array_equal(sorvan.load_audio("-"), sorvan.load_audio(SAMPLE))


@pytest.mark.parametrize(
    "audio,error,message",
    [
        (np.zeros(16000, dtype=np.complex64), TypeError, "dtype complex64"),
        (np.zeros(16000, dtype=np.int64), TypeError, "dtype int64"),
        (np.zeros(16000, dtype=np.uint16), TypeError, "dtype uint16"),
        (np.zeros(16000, dtype=bool), TypeError, "dtype bool"),
        (np.array(["a", "b"]), TypeError, "dtype <U1"),
        (np.zeros((2, 16000), dtype=np.float32), ValueError, r"one-dimensional .* shape \(2, 16000\)"),
        ([0.0] * 16000, TypeError, "file path or a numpy array, not list"),
        (SOURCE_DIR / "no-such-file.wav", FileNotFoundError, "no such audio file"),
        (SOURCE_DIR / "README.md", sorvan.SorvanError, "cannot decode audio file"),
    ],
    ids=["complex", "int64", "uint16", "bool", "text", "two-dimensional", "list", "missing file", "not audio"],
)
def test_bad_audio_is_refused_clearly(model_path, audio, error, message):
    with sorvan.Model(model_path) as model:
        with pytest.raises(error, match=message):
            model.transcribe(audio, **FIXED)


def long_audio():
    """The sample eight times over: several windows, and many segments from the random model."""
    return np.tile(sorvan.load_audio(SAMPLE), 8)


def test_stream_yields_the_list_segments(model_path):
    settings = dict(FIXED, word_timestamps=True)
    with sorvan.Model(model_path) as model:
        listed = model.transcribe(long_audio(), **settings)
        stream = model.transcribe_stream(long_audio(), **settings)
        assert isinstance(stream, sorvan.SegmentStream)
        streamed = list(stream)
        assert stream.language == listed.language == "en"
    assert len(listed.segments) > 1
    assert same_segments(streamed, listed.segments)


def test_stream_with_beam_search_equals_list_on_fresh_models(model_path):
    with sorvan.Model(model_path, threads=THREADS) as model:
        listed = model.transcribe(SAMPLE, language="en")
    with sorvan.Model(model_path, threads=THREADS) as model:
        streamed = list(model.transcribe_stream(SAMPLE, language="en"))
    assert same_segments(streamed, listed.segments)


def test_stream_closed_early_stops_and_frees_the_state(model_path):
    with sorvan.Model(model_path) as model:
        expected = model.transcribe(long_audio(), **FIXED)
        with model.transcribe_stream(long_audio(), **FIXED) as stream:
            first = next(stream)
        assert same_segments([first], expected.segments[:1])
        assert list(stream) == []  # nothing after close
        # The state the stream used is free again: a run on it gives the usual result.
        assert same_segments(model.transcribe(long_audio(), **FIXED).segments, expected.segments)


def test_stream_takes_the_same_arguments_as_transcribe(model_path):
    assert inspect.signature(sorvan.Model.transcribe_stream).parameters == inspect.signature(
        sorvan.Model.transcribe
    ).parameters
    with sorvan.Model(model_path) as model:
        with pytest.raises(TypeError, match="beam_siz"):
            model.transcribe_stream(SAMPLE, beam_siz=3)


def test_two_threads_transcribe_at_once(model_path):
    # Different inputs, so results crossing between the threads' states would show.
    inputs = [sorvan.load_audio(SAMPLE), long_audio()]
    with sorvan.Model(model_path) as model:
        expected = [model.transcribe(audio, **FIXED) for audio in inputs]
        barrier = threading.Barrier(2)
        results, errors = [[], []], []

        def work(i):
            try:
                for _ in range(2):
                    barrier.wait(timeout=60)
                    results[i].append(model.transcribe(inputs[i], **FIXED))
            except Exception as e:  # reported below; a thread cannot fail the test itself
                errors.append(e)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
    assert not errors
    for i in range(2):
        assert len(results[i]) == 2
        for r in results[i]:
            assert same_segments(r.segments, expected[i].segments)


def test_gil_is_released_while_the_engine_works(model_path):
    # Another Python thread can only record a time while the call runs if the call let go of the GIL.
    audio = long_audio()
    with sorvan.Model(model_path) as model:
        ticks, done = [], threading.Event()

        def tick():
            while not done.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.001)

        ticker = threading.Thread(target=tick)
        ticker.start()
        start = time.monotonic()
        model.transcribe(audio, **FIXED)
        end = time.monotonic()
        done.set()
        ticker.join()
    assert any(start < t < end for t in ticks)


def test_ctrl_c_stops_a_long_run(model_path):
    # Ten minutes of audio take some 25 s here; the signal comes after half a second. Without the
    # check the interrupt would only surface once the whole run had ended.
    audio = np.tile(sorvan.load_audio(SAMPLE), 100)
    with sorvan.Model(model_path) as model:
        timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
        start = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            model.transcribe(audio, **FIXED)
        assert time.monotonic() - start < 5.0
        timer.join()
        # The stopped run gave its state back.
        assert model.transcribe(SAMPLE, **FIXED).segments


def test_engine_errors_carry_the_engine_message(model_path, tmp_path):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"\x00" * 64)
    with pytest.raises(sorvan.SorvanError, match=r"failed to load model '.*bad\.bin': \S+"):
        sorvan.Model(bad)
    with pytest.raises(FileNotFoundError):
        sorvan.Model(tmp_path / "missing.bin")
    with sorvan.Model(model_path) as model:
        with pytest.raises(sorvan.SorvanError, match=r"transcription failed \(code -?\d+\): \S+"):
            model.transcribe(SAMPLE, vad_model=bad, **FIXED)
        with pytest.raises(sorvan.SorvanError, match=r"transcription failed .*: \S+"):
            list(model.transcribe_stream(SAMPLE, vad_model=bad, **FIXED))
        # The model still works after failed runs.
        assert model.transcribe(SAMPLE, **FIXED).segments
    with pytest.raises(ValueError, match="closed"):
        model.transcribe(SAMPLE, **FIXED)


@pytest.mark.parametrize(
    "settings,message",
    [
        (dict(language="xx"), "unknown language 'xx'"),
        (dict(beam_size=0), "beam_size"),
        (dict(threads=0), "threads"),
        (dict(offset=-1.0), "offset"),
        (dict(max_len=-2), "max_len"),
    ],
)
def test_bad_settings_are_refused(model_path, settings, message):
    with sorvan.Model(model_path) as model:
        with pytest.raises(ValueError, match=message):
            model.transcribe(SAMPLE, **settings)


def test_help_documents_the_interface():
    text = inspect.getdoc(sorvan.Model.transcribe)
    for name in inspect.signature(sorvan.Model.transcribe).parameters:
        if name != "self":
            assert re.search(rf"\b{name}\b", text), name
    for record in (sorvan.Segment, sorvan.Token):
        for field in dataclasses.fields(record):
            assert re.search(rf"\b{field.name}\b", inspect.getdoc(record)), (record.__name__, field.name)


def test_readme_python_snippet(model_path, tmp_path, cli):
    readme = (SOURCE_DIR / "README.md").read_text()
    snippet = re.search(r"```python\n(.*?)```", readme, re.S)
    assert snippet, "README has no Python snippet"
    (tmp_path / "model.bin").symlink_to(model_path)
    (tmp_path / "samples").mkdir()
    (tmp_path / "samples" / "speech-en.wav").symlink_to(SAMPLE)
    out = subprocess.run([sys.executable, "-c", snippet.group(1)], cwd=tmp_path, capture_output=True, timeout=120,
                         check=True).stdout.decode("utf-8", "replace").splitlines()
    expected = cli("-l", "en")
    assert out == [expected["result"]["language"]] + [
        f"[{s['offsets']['from'] / 1000:.2f} --> {s['offsets']['to'] / 1000:.2f}]{s['text']}"
        for s in expected["transcription"]
    ]
