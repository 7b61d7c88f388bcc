"""Pieces every step of the training recipe shares: the vocabulary and the engine's tokenizer,
the log-mel spectrogram as the engine computes it, and the model in PyTorch."""
import base64
import os
import re
from importlib.machinery import SourceFileLoader

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
REPO = os.path.dirname(TOOLS)
_CONVERTER = None


def load_converter():
    """tools/convert-checkpoint as a module: its filter bank and file writer are the ones the
    exported model gets, so the recipe trains on exactly the features the engine computes."""
    global _CONVERTER
    if _CONVERTER is None:
        path = os.path.join(TOOLS, "convert-checkpoint")
        _CONVERTER = SourceFileLoader("convert_checkpoint", path).load_module()
    return _CONVERTER


# ---- vocabulary (multilingual layout, 51 865 entries) ----

N_VOCAB = 51865
TOK_EOT = 50257
TOK_SOT = 50258
TOK_TRANSCRIBE = 50359
TOK_PREV = 50361
TOK_NOSP = 50362
TOK_BEG = 50364
TOK_EN = TOK_SOT + 1  # English is the first language of the table
TIME_STEP = 0.02


def tok_time(seconds):
    """Timestamp token of a time in the window (20-ms steps, 0 to 30 s)."""
    return TOK_BEG + max(0, min(1500, int(round(seconds / TIME_STEP))))


def read_ranks(path):
    """Text tokens 0 … 50256 as bytes from a rank file (base64 token, space, rank per line)."""
    converter = load_converter()
    return converter.read_rank_file(path, N_VOCAB)


class Tokenizer:
    """The engine's tokenizer: the pre-split pattern with C-locale classes, then greedy longest
    match inside each piece."""
    PIECES = re.compile(rb"'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\s A-Za-z0-9]+|\s+(?!\S)|\s+")

    def __init__(self, words):
        self.words = words
        self.ids = {w: i for i, w in enumerate(words)}

    def encode(self, text):
        out = []
        for m in self.PIECES.finditer(text.encode("utf-8")):
            piece = m.group(0)
            i = 0
            while i < len(piece):
                for j in range(len(piece), i, -1):
                    t = self.ids.get(piece[i:j])
                    if t is not None:
                        out.append(t)
                        i = j
                        break
                else:
                    i += 1
        return out

    def decode(self, ids):
        return b"".join(self.words[i] for i in ids if i < len(self.words)).decode("utf-8", "replace")


def write_ranks(words, path):
    with open(path, "wb") as f:
        for rank, w in enumerate(words):
            f.write(base64.b64encode(w) + b" %d\n" % rank)


# ---- log-mel spectrogram ----

SR = 16000
HOP = 160
N_FRAMES = 3000  # one 30-s window
_FILTERS = None
_WINDOW = None


def filters():
    global _FILTERS
    if _FILTERS is None:
        _FILTERS = torch.from_numpy(load_converter().mel_filters(80))
    return _FILTERS


def hann_window():
    # The engine takes the angle in double, rounds it to float and the cosine in float.
    theta = (2 * np.pi * np.arange(400, dtype=np.float64) / 400).astype(np.float32)
    c = np.cos(theta).astype(np.float32).astype(np.float64)
    return torch.from_numpy((0.5 * (1.0 - c)).astype(np.float32))


def log_mel(samples):
    """[80, frames] of a 1-D float tensor at 16 kHz: 200 samples reflected in front, 30 s of zeros
    behind, frames past the input at the floor, clamped to 8 below the maximum, (x + 4) / 4."""
    global _WINDOW
    if _WINDOW is None:
        _WINDOW = hann_window()
    x = samples.float()
    n = x.shape[0]
    head = x[1:201].flip(0)
    head = torch.cat([head, torch.zeros(200 - head.shape[0])])
    padded = torch.cat([head, x, torch.zeros(480200)])
    n_frames = (padded.shape[0] - 400) // HOP
    frames = padded.unfold(0, 400, HOP)[:n_frames]
    bins = torch.fft.rfft(frames * _WINDOW, n=400)
    mel = (bins.real ** 2 + bins.imag ** 2) @ filters().T
    logm = torch.log10(torch.clamp(mel, min=1e-10))
    end = min(n_frames, (n + 200) // HOP + 1)
    logm[end:] = -10.0
    logm = logm.T.contiguous()
    logm = torch.maximum(logm, logm.max() - 8.0)
    return (logm + 4.0) / 4.0


def window_mel(samples, n_frames=N_FRAMES):
    m = log_mel(samples)
    if m.shape[1] < n_frames:
        m = F.pad(m, (0, n_frames - m.shape[1]))
    return m[:, :n_frames]


# ---- the model ----

def sinusoids(length, channels, max_timescale=10000):
    step = np.log(max_timescale) / (channels // 2 - 1)
    inv = torch.exp(-step * torch.arange(channels // 2))
    t = torch.arange(length)[:, None] * inv[None, :]
    return torch.cat([torch.sin(t), torch.cos(t)], dim=1)


class Attention(nn.Module):
    def __init__(self, n_state, n_head):
        super().__init__()
        self.n_head = n_head
        self.query = nn.Linear(n_state, n_state)
        self.key = nn.Linear(n_state, n_state, bias=False)
        self.value = nn.Linear(n_state, n_state)
        self.out = nn.Linear(n_state, n_state)

    def forward(self, x, source=None, mask=None):
        src = x if source is None else source
        q, k, v = self.query(x), self.key(src), self.value(src)
        B, T, C = q.shape
        S, H = k.shape[1], self.n_head
        scale = float(C // H) ** -0.25
        q = (q * scale).view(B, T, H, -1).transpose(1, 2)
        k = (k * scale).view(B, S, H, -1).permute(0, 2, 3, 1)
        v = v.view(B, S, H, -1).transpose(1, 2)
        w = q @ k
        if mask is not None:
            w = w + mask[:T, :T]
        w = torch.softmax(w.float(), dim=-1).to(v.dtype)
        return self.out((w @ v).transpose(1, 2).reshape(B, T, C))


class LayerNorm(nn.LayerNorm):
    def forward(self, x):
        return super().forward(x.float())


class Block(nn.Module):
    def __init__(self, n_state, n_head, cross=False):
        super().__init__()
        self.attn = Attention(n_state, n_head)
        self.attn_ln = LayerNorm(n_state)
        self.cross_attn = Attention(n_state, n_head) if cross else None
        self.cross_attn_ln = LayerNorm(n_state) if cross else None
        self.mlp = nn.Sequential(nn.Linear(n_state, 4 * n_state), nn.GELU(approximate="tanh"),
                                 nn.Linear(4 * n_state, n_state))
        self.mlp_ln = LayerNorm(n_state)

    def forward(self, x, source=None, mask=None):
        x = x + self.attn(self.attn_ln(x), mask=mask)
        if self.cross_attn is not None:
            x = x + self.cross_attn(self.cross_attn_ln(x), source)
        return x + self.mlp(self.mlp_ln(x))


class Encoder(nn.Module):
    def __init__(self, d):
        super().__init__()
        s = d["n_audio_state"]
        self.conv1 = nn.Conv1d(d["n_mels"], s, 3, padding=1)
        self.conv2 = nn.Conv1d(s, s, 3, stride=2, padding=1)
        self.register_buffer("positional_embedding", sinusoids(d["n_audio_ctx"], s))
        self.blocks = nn.ModuleList([Block(s, d["n_audio_head"]) for _ in range(d["n_audio_layer"])])
        self.ln_post = LayerNorm(s)

    def forward(self, mel):
        x = F.gelu(self.conv1(mel), approximate="tanh")
        x = F.gelu(self.conv2(x), approximate="tanh").permute(0, 2, 1)
        x = x.float() + self.positional_embedding[: x.shape[1]]
        for b in self.blocks:
            x = b(x)
        return self.ln_post(x)


class Decoder(nn.Module):
    def __init__(self, d):
        super().__init__()
        s = d["n_text_state"]
        self.token_embedding = nn.Embedding(d["n_vocab"], s)
        self.positional_embedding = nn.Parameter(torch.empty(d["n_text_ctx"], s).normal_(0, 0.01))
        self.blocks = nn.ModuleList([Block(s, d["n_text_head"], cross=True) for _ in range(d["n_text_layer"])])
        self.ln = LayerNorm(s)
        self.register_buffer("mask", torch.full((d["n_text_ctx"],) * 2, float("-inf")).triu_(1), persistent=False)

    def forward(self, tokens, audio):
        x = self.token_embedding(tokens) + self.positional_embedding[: tokens.shape[1]]
        for b in self.blocks:
            x = b(x, audio, mask=self.mask)
        return self.ln(x) @ self.token_embedding.weight.T


class Model(nn.Module):
    def __init__(self, dims):
        super().__init__()
        self.dims = dims
        self.encoder = Encoder(dims)
        self.decoder = Decoder(dims)

    def forward(self, mel, tokens):
        return self.decoder(tokens, self.encoder(mel))


def make_dims(n_state=192, n_head=3, n_enc=4, n_dec=3):
    return dict(n_mels=80, n_vocab=N_VOCAB, n_audio_ctx=1500, n_audio_state=n_state, n_audio_head=n_head,
                n_audio_layer=n_enc, n_text_ctx=448, n_text_state=n_state, n_text_head=n_head, n_text_layer=n_dec)


def is_model_file(path):
    """Whether path is one of the engine's model files (rather than a PyTorch checkpoint)."""
    with open(path, "rb") as f:
        head = f.read(4)
    return len(head) == 4 and int.from_bytes(head, "little") == _reference().MAGIC


def weights_from_model_file(path, dims):
    """The model's state dict from an engine model file, dequantized to float32, so training can
    go on from a shipped model when its checkpoint is gone. The file's layout must be dims'."""
    model = _reference().read_model(path)
    layout = {k: model.hparams[k] for k in dims}
    if layout != dims:
        raise ValueError("%s has the layout %s, not %s" % (path, layout, dims))
    want = Model(dims).state_dict()
    return {name: torch.from_numpy(model.tensors[name].copy()).reshape(want[name].shape) for name in want}


def _reference():
    import sys
    folder = os.path.join(TOOLS, "reference")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import sorvan_ref
    return sorvan_ref
