"""sorvan: local speech-to-text.

Load a model file once, then transcribe audio files or 16 kHz sample arrays::

    import sorvan

    model = sorvan.Model("model.bin", threads=4)
    result = model.transcribe("speech.wav", language="en")
    print(result.language, result.text)
    for segment in result.segments:
        print(f"[{segment.start:.2f} --> {segment.end:.2f}] {segment.text}")

    for segment in model.transcribe_stream("speech.wav"):   # segments as they are decoded
        print(segment.text)

The engine runs with the GIL released. One model serves several threads at once: each
running call gets a run state of its own. Engine failures raise SorvanError with the
engine's own message.
"""

from __future__ import annotations

import errno
import inspect
import os
from dataclasses import dataclass
from typing import Dict, Iterator, List, Optional, Tuple, Union

import numpy as np

from . import _sorvan
from ._sorvan import SorvanError

__all__ = [
    "SAMPLE_RATE",
    "Audio",
    "Model",
    "Segment",
    "SegmentStream",
    "SorvanError",
    "Token",
    "Transcription",
    "languages",
    "load_audio",
    "set_log_level",
    "system_info",
]

__version__: str = _sorvan.version()

#: Sample rate of every sample array the engine takes and load_audio returns.
SAMPLE_RATE = 16000

#: An audio file path, or mono samples at 16 kHz as a one-dimensional numpy array.
Audio = Union[str, "os.PathLike[str]", np.ndarray]

_LOG_LEVELS = {"none": 0, "debug": 1, "info": 2, "warning": 3, "error": 4}


@dataclass(frozen=True)
class Token:
    """One decoded token of a segment.

    Attributes:
        id: token id in the model's vocabulary.
        text: the token's text (byte pieces of a character that spans tokens show as U+FFFD).
        p: probability of the token when it was chosen.
        log_p: its log probability.
        start, end: token times in seconds, or None unless word_timestamps was asked for.
        t_dtw: alignment time in seconds, or None when not computed.
    """

    id: int
    text: str
    p: float
    log_p: float
    start: Optional[float]
    end: Optional[float]
    t_dtw: Optional[float]


@dataclass(frozen=True)
class Segment:
    """A stretch of transcribed speech.

    Attributes:
        start, end: times in seconds from the start of the audio.
        text: the segment's text.
        tokens: every token of the segment, special and timestamp tokens included.
        no_speech_prob: the model's probability that the window held no speech.
        speaker_turn_next: True when a speaker turn follows (speaker-turn models only).
    """

    start: float
    end: float
    text: str
    tokens: List[Token]
    no_speech_prob: float
    speaker_turn_next: bool


@dataclass(frozen=True)
class Transcription:
    """The result of Model.transcribe: the segments and the language used or detected."""

    segments: List[Segment]
    language: str

    @property
    def text(self) -> str:
        """The whole transcript: the segment texts joined."""
        return "".join(s.text for s in self.segments)


def _seconds(centiseconds: int) -> Optional[float]:
    return None if centiseconds < 0 else centiseconds / 100.0


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", errors="replace")


def _segment(raw: tuple) -> Segment:
    t0, t1, text, no_speech_prob, turn, tokens = raw
    return Segment(
        start=t0 / 100.0,
        end=t1 / 100.0,
        text=_text(text),
        tokens=[
            Token(id=i, text=_text(tt), p=p, log_p=lp, start=_seconds(a), end=_seconds(b), t_dtw=_seconds(d))
            for i, tt, p, lp, a, b, d in tokens
        ],
        no_speech_prob=no_speech_prob,
        speaker_turn_next=bool(turn),
    )


# Integer samples are scaled by their full range, as audio files store them.
_INTEGER_SCALES = {np.dtype(np.int8): 128.0, np.dtype(np.int16): 32768.0, np.dtype(np.int32): 2147483648.0}


def _samples(audio: Audio) -> np.ndarray:
    """Mono float32 samples of an audio argument (see Audio)."""
    if isinstance(audio, (str, os.PathLike)):
        path = os.fspath(audio)
        if not os.path.isfile(path):
            raise FileNotFoundError(errno.ENOENT, "no such audio file", path)
        # An absolute name: the decoder takes a bare "-" for standard input.
        return _sorvan.read_audio(os.path.abspath(path))
    if not isinstance(audio, np.ndarray):
        raise TypeError(f"audio must be a file path or a numpy array, not {type(audio).__name__}")
    if audio.ndim != 1:
        raise ValueError(f"audio must be a one-dimensional array of mono samples at 16 kHz, got shape {audio.shape}")
    if not audio.dtype.isnative:  # e.g. big-endian samples read straight from a file
        audio = audio.astype(audio.dtype.newbyteorder("="))
    dtype = audio.dtype
    if dtype == np.float32:
        return np.ascontiguousarray(audio)
    if dtype in (np.float64, np.float16):
        return audio.astype(np.float32)
    if dtype in _INTEGER_SCALES:
        return (audio.astype(np.float64) / _INTEGER_SCALES[dtype]).astype(np.float32)
    if dtype == np.uint8:  # 8-bit PCM is unsigned around 128
        return ((audio.astype(np.float64) - 128.0) / 128.0).astype(np.float32)
    raise TypeError(
        f"audio samples of dtype {dtype} are not supported: give float32 (or float64, float16) samples "
        "in [-1, 1], or int8, int16, int32 or uint8 PCM, at 16 kHz"
    )


def load_audio(path: Union[str, "os.PathLike[str]"]) -> np.ndarray:
    """Decode an audio file (WAV, FLAC, MP3, Ogg Vorbis) to mono float32 samples at 16 kHz."""
    return _samples(os.fspath(path))


def languages() -> List[str]:
    """The language codes the engine knows, in id order."""
    return _sorvan.languages()


def system_info() -> str:
    """The engine's system-information text (backends and processor features)."""
    return _sorvan.system_info()


def set_log_level(level: str) -> None:
    """Print engine messages from this level on to standard error: "debug", "info",
    "warning" (the default), "error" or "none". Errors still reach SorvanError messages."""
    if level not in _LOG_LEVELS:
        raise ValueError(f"unknown log level {level!r}; one of {', '.join(_LOG_LEVELS)}")
    _sorvan.set_log_level(_LOG_LEVELS[level])


class SegmentStream(Iterator[Segment]):
    """Segments of a running transcription, yielded as the engine decodes them.

    The run goes on in the background while the caller consumes segments. close() (or leaving
    a with block, or dropping the stream) stops a run that is not finished. An engine failure
    is raised from the iteration after the segments decoded before it.
    """

    def __init__(self, stream: "_sorvan._SegmentStream") -> None:
        self._stream = stream

    def __iter__(self) -> "SegmentStream":
        return self

    def __next__(self) -> Segment:
        raw = self._stream.next()
        if raw is None:
            raise StopIteration
        return _segment(raw)

    @property
    def language(self) -> str:
        """The language used or detected, once the first segment has arrived ("" before)."""
        return self._stream.language

    def close(self) -> None:
        """Stop the run if it is still going and wait for it."""
        self._stream.close()

    def __enter__(self) -> "SegmentStream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Model:
    """A speech model loaded from a model file.

    Args:
        path: the model file.
        use_flash_attn: use the fused attention operation (faster; the default).
        threads: compute threads of each run (default: the engine's, at most 4).
        use_gpu: use a GPU backend when one is present.
        gpu_device: index of the GPU device.

    Raises:
        FileNotFoundError: no file at path.
        SorvanError: the file is not a model the engine can load.

    The model is safe to use from several threads at once; close() (or a with block) frees it
    once the calls still running have ended.
    """

    def __init__(
        self,
        path: Union[str, "os.PathLike[str]"],
        *,
        use_flash_attn: bool = True,
        threads: Optional[int] = None,
        use_gpu: bool = True,
        gpu_device: int = 0,
    ) -> None:
        path = os.fspath(path)
        if not os.path.isfile(path):
            raise FileNotFoundError(errno.ENOENT, "no such model file", path)
        self.threads: int = _check_threads(threads) if threads is not None else _sorvan.default_threads()
        self._model = _sorvan._Model(path, use_gpu, gpu_device, use_flash_attn)

    @property
    def multilingual(self) -> bool:
        """True when the model knows languages other than English."""
        return self._model.multilingual

    @property
    def type(self) -> str:
        """Model size name: "tiny", "base", "small", "medium", "large" or "unknown"."""
        return self._model.type

    def transcribe(
        self,
        audio: Audio,
        *,
        language: Optional[str] = None,
        translate: bool = False,
        beam_size: int = 5,
        best_of: int = 5,
        temperature: float = 0.0,
        temperature_increment: float = 0.2,
        word_timestamps: bool = False,
        initial_prompt: Optional[str] = None,
        carry_initial_prompt: bool = False,
        max_len: int = 0,
        split_on_word: bool = False,
        offset: float = 0.0,
        duration: Optional[float] = None,
        vad_model: Optional[Union[str, "os.PathLike[str]"]] = None,
        vad_threshold: float = 0.5,
        vad_min_speech_duration: float = 0.25,
        vad_min_silence_duration: float = 0.1,
        vad_speech_pad: float = 0.03,
        no_speech_threshold: float = 0.6,
        entropy_threshold: float = 2.4,
        logprob_threshold: float = -1.0,
        suppress_regex: Optional[str] = None,
        suppress_non_speech: bool = False,
        no_timestamps: bool = False,
        single_segment: bool = False,
        max_context: Optional[int] = None,
        threads: Optional[int] = None,
    ) -> Transcription:
        """Transcribe audio and return its segments and language.

        Args:
            audio: an audio file (WAV, FLAC, MP3, Ogg Vorbis; resampled to 16 kHz mono), or
                mono samples at 16 kHz as a one-dimensional numpy array: float32 (float64 and
                float16 are converted) in [-1, 1], or int8, int16, int32 or uint8 PCM.
            language: spoken language code such as "en"; None or "auto" detects it.
            translate: translate the speech into English.
            beam_size: beams of beam search; 1 decodes greedily.
            best_of: candidates per window when decoding greedily at a temperature above 0.
            temperature: initial sampling temperature.
            temperature_increment: step of the temperature fallback for windows that fail the
                entropy or log-probability tests; 0 turns the fallback off.
            word_timestamps: compute start and end times of every token.
            initial_prompt: text that primes the decoder before the first window.
            carry_initial_prompt: keep the initial prompt in front of every window.
            max_len: longest segment in characters, 0 for no limit (implies token times).
            split_on_word: with max_len, split only between words.
            offset, duration: the part of the audio to transcribe, in seconds (None: to the end).
            vad_model: a voice activity model file: transcribe only the speech it finds.
                Segment times still refer to the whole audio.
            vad_threshold, vad_min_speech_duration, vad_min_silence_duration, vad_speech_pad:
                voice activity settings (probability threshold; durations in seconds).
            no_speech_threshold, entropy_threshold, logprob_threshold: decoder failure tests.
            suppress_regex: never produce tokens whose text matches this regular expression.
            suppress_non_speech: suppress non-speech tokens.
            no_timestamps: decode without timestamp tokens.
            single_segment: make each window one segment.
            max_context: most earlier text tokens carried as prompt (None: the engine's).
            threads: compute threads for this call (None: the model's).

        Raises:
            FileNotFoundError: audio names no file.
            TypeError, ValueError: audio or a setting the engine cannot take.
            SorvanError: the engine failed; the message is the engine's.
        """
        options = self._options(_arguments(locals()))
        language_code, segments = self._model.transcribe(_samples(audio), options)
        return Transcription(segments=[_segment(s) for s in segments], language=language_code)

    def transcribe_stream(self, audio: Audio, **options: object) -> SegmentStream:
        """Like transcribe, with the same arguments, but return the segments as an iterator that
        yields each one as soon as the engine has decoded it."""
        bound = inspect.signature(Model.transcribe).bind(self, audio, **options)  # TypeError for unknown names
        bound.apply_defaults()
        return SegmentStream(self._model.stream(_samples(audio), self._options(_arguments(bound.arguments))))

    def detect_language(
        self, audio: Audio, *, offset: float = 0.0, threads: Optional[int] = None
    ) -> Tuple[str, Dict[str, float]]:
        """Detect the spoken language of the 30 seconds from offset (seconds) on.

        Returns:
            The most probable language code and every code's probability.
        """
        n_threads = _check_threads(threads) if threads is not None else self.threads
        return self._model.detect_language(_samples(audio), _milliseconds(offset, "offset"), n_threads)

    def close(self) -> None:
        """Release the model (after the calls still running have ended)."""
        self._model.close()

    def __enter__(self) -> "Model":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _options(self, s: dict) -> "_sorvan._RunOptions":
        """The engine's run settings from transcribe's keyword arguments, checked."""
        o = _sorvan._RunOptions()
        language = "auto" if s["language"] is None else s["language"]
        if language != "auto" and language not in _sorvan.languages():
            raise ValueError(f"unknown language {language!r}; use a code from sorvan.languages() or 'auto'")
        if s["beam_size"] < 1 or s["best_of"] < 1:
            raise ValueError("beam_size and best_of must be at least 1")
        if s["max_len"] < 0:
            raise ValueError("max_len must not be negative")
        o.language = language
        o.translate = s["translate"]
        o.beam_size = s["beam_size"]
        o.best_of = s["best_of"]
        o.temperature = s["temperature"]
        o.temperature_inc = s["temperature_increment"]
        o.word_timestamps = s["word_timestamps"]
        o.initial_prompt = s["initial_prompt"] or ""
        o.carry_initial_prompt = s["carry_initial_prompt"]
        o.max_len = s["max_len"]
        o.split_on_word = s["split_on_word"]
        o.offset_ms = _milliseconds(s["offset"], "offset")
        o.duration_ms = 0 if s["duration"] is None else _milliseconds(s["duration"], "duration")
        if s["vad_model"] is not None:
            vad_path = os.fspath(s["vad_model"])
            if not os.path.isfile(vad_path):
                raise FileNotFoundError(errno.ENOENT, "no such voice activity model file", vad_path)
            o.vad_model = vad_path
        vad = o.vad
        vad.threshold = s["vad_threshold"]
        vad.min_speech_duration_ms = _milliseconds(s["vad_min_speech_duration"], "vad_min_speech_duration")
        vad.min_silence_duration_ms = _milliseconds(s["vad_min_silence_duration"], "vad_min_silence_duration")
        vad.speech_pad_ms = _milliseconds(s["vad_speech_pad"], "vad_speech_pad")
        o.vad = vad
        o.no_speech_thold = s["no_speech_threshold"]
        o.entropy_thold = s["entropy_threshold"]
        o.logprob_thold = s["logprob_threshold"]
        o.suppress_regex = s["suppress_regex"] or ""
        o.suppress_nst = s["suppress_non_speech"]
        o.no_timestamps = s["no_timestamps"]
        o.single_segment = s["single_segment"]
        o.max_context = -1 if s["max_context"] is None else s["max_context"]
        o.threads = _check_threads(s["threads"]) if s["threads"] is not None else self.threads
        return o

    # help() shows transcribe's arguments for the stream form too.
    transcribe_stream.__signature__ = inspect.signature(transcribe).replace(  # type: ignore[attr-defined]
        return_annotation="SegmentStream"
    )


def _arguments(frame_locals: dict) -> dict:
    """The keyword settings among a method's locals."""
    return {k: v for k, v in frame_locals.items() if k not in ("self", "audio")}


def _check_threads(threads: int) -> int:
    if threads < 1:
        raise ValueError("threads must be at least 1")
    return threads


def _milliseconds(seconds: float, name: str) -> int:
    if seconds < 0:
        raise ValueError(f"{name} must not be negative")
    return int(round(seconds * 1000))
