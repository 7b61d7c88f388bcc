#!/usr/bin/python3
"""Independent reference model of the speech engine, in numpy and PyTorch.

Reads a model file of the engine's format, computes the log-mel spectrogram,
the encoder output, the cross-attention keys and values and the decoder logits
with plain tensor formulas, so that tests can compare the engine against it.
It shares no code with the engine. Run it with /usr/bin/python3 (Debian's,
which has numpy and torch).

Weights may be stored as F32, F16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0 or Q2_K …
Q6_K; they are dequantized to float once at load. As a module it also writes
model files (write_model, quantizing to the 32-element block types) for tests.

Command line (every output is raw little-endian float32 unless its name ends
in ".npy"; arrays are written in the order given below, C order):

  sorvan_ref.py info   --model M
      Prints the header as "key value" lines.

  sorvan_ref.py mel    --model M --audio A [--dft] --out OUT [--audio A --out OUT …]
      Log-mel spectrogram, band-major: n_bands rows of n_len_padded frames.
      Prints "n_len_padded N n_len N n_bands N", one line per input. With
      --dft the transform is an explicit float64 DFT instead of torch.stft.
      Several --audio/--out pairs are computed in one run. The model file
      may end after its vocabulary (only the filter bank is used).

  sorvan_ref.py encode --model M (--audio A | --mel MEL --mel-frames N)
                       [--offset F] [--audio-ctx N] [--flash]
                       --out ENC [--cross-k CK --cross-v CV]
      ENC is (n_ctx, n_audio_state). CK and CV are (n_text_layer, n_ctx,
      n_text_state); CK is pre-scaled by head_dim^-1/4 as the engine's cache
      holds it, CV is plain.

  sorvan_ref.py encode|decode --checkpoint CKPT.pt --ftype T --mel MEL --mel-frames N ...
      The same from the tensors of a PyTorch checkpoint instead of a model
      file (read_checkpoint), each stored as type T's roles store it.

  sorvan_ref.py decode --model M (--audio A | --mel MEL --mel-frames N)
                       [--offset F] [--audio-ctx N] [--flash]
                       --tokens "t,t,t;t;@p:t,t" --out LOGITS
      Decodes the groups separated by ";" one after the other on one sequence,
      each group appended after the tokens so far; "@p:" before a group first
      removes every cached position >= p and places the group at p.
      LOGITS is (total tokens, n_vocab): one row per token of every group.

  sorvan_ref.py greedy --model M --audio A [--steps N] [--prompt "t,t,t"]
      Greedy decoding from the prompt (default start of transcript); prints
      the token ids and their texts.

  sorvan_ref.py time   --model M [--threads N] [--audio-ctx N] [--batch 5]
                       [--context 100] [--repeat 3]
      Times, always in float32, one encoder pass of a
      window with its cross keys and values, and one decoder step of --batch
      sequences that share --context tokens of prompt; best of --repeat runs.
      Prints "encode_ms X" and "decode_step_ms Y".

  sorvan_ref.py random-model --out M [--dims demo|tiny|base] [--ftype f16] [--seed 0]
      Writes a model with random weights of the given dimensions (demo:
      192 wide, 3 heads, 4 + 3 layers, the shipped demo model's; tiny:
      384 wide, 6 heads, 4 + 4 layers; base: 512, 8, 6 + 6; vocabulary
      51865, 1500 audio and 448 text positions, 80 mel bands), weights
      stored as f32, f16, q4_0, q4_1, q5_0, q5_1 or q8_0, a triangular mel
      filter bank and a small byte-level vocabulary.

Common options: --threads N (torch threads), --float32 (compute in float32
instead of float64), --gelu-f16 (round the activation's input and output to
binary16, as the engine's table does), --engine-precision (round values
where the engine rounds them: binary16 GELU, attention operands and the
convolution operands of F16 kernels, and the activation operand of each
weight product converted to the weight's partner type, binary16 or Q8_0;
see Reference). Without these the
formulas are evaluated exactly in the chosen float type.

Audio A is a WAV file (16 kHz; 16-bit, 32-bit integer or 32-bit float PCM;
channels are averaged) or raw float32 samples (any other name).
MEL is raw float32, band-major, n_mels rows of --mel-frames frames.

--flash emulates the padded attention of the engine's flash path: the
encoder's self-attention and the decoder's cross-attention also attend to
(n_ctx rounded up to 256) - n_ctx cells whose keys and values are zero.
"""

import argparse
import struct
import sys
import time
from dataclasses import dataclass, field

import numpy as np
import torch

MAGIC = 0x7461726E

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
TAIL_PAD = 480000
HEAD_PAD = 200
NORM_EPS = 1e-5

HPARAM_NAMES = [
    "n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer",
    "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype",
]

# Element type codes of tensor records, and their (block size, block bytes).
T_F32, T_F16, T_Q4_0, T_Q4_1, T_Q5_0, T_Q5_1, T_Q8_0 = 0, 1, 2, 3, 6, 7, 8
T_Q2_K, T_Q3_K, T_Q4_K, T_Q5_K, T_Q6_K = 10, 11, 12, 13, 14
TYPE_BLOCKS = {
    T_F32: (1, 4), T_F16: (1, 2), T_Q4_0: (32, 18), T_Q4_1: (32, 20),
    T_Q5_0: (32, 22), T_Q5_1: (32, 24), T_Q8_0: (32, 34),
    T_Q2_K: (256, 84), T_Q3_K: (256, 110), T_Q4_K: (256, 144), T_Q5_K: (256, 176), T_Q6_K: (256, 210),
}
TYPE_NAMES = {T_F32: "f32", T_F16: "f16", T_Q4_0: "q4_0", T_Q4_1: "q4_1",
              T_Q5_0: "q5_0", T_Q5_1: "q5_1", T_Q8_0: "q8_0",
              T_Q2_K: "q2_K", T_Q3_K: "q3_K", T_Q4_K: "q4_K", T_Q5_K: "q5_K", T_Q6_K: "q6_K"}

# Whole-file weight type codes of the header → element type.
FTYPE_TO_TYPE = {0: T_F32, 1: T_F16, 2: T_Q4_0, 3: T_Q4_1, 7: T_Q8_0, 8: T_Q5_0, 9: T_Q5_1,
                 10: T_Q2_K, 11: T_Q3_K, 12: T_Q4_K, 13: T_Q5_K, 14: T_Q6_K}
TYPE_TO_FTYPE = {v: k for k, v in FTYPE_TO_TYPE.items()}

LAYER_ATTN = ["mlp_ln.weight", "mlp_ln.bias", "mlp.0.weight", "mlp.0.bias", "mlp.2.weight",
              "mlp.2.bias", "attn_ln.weight", "attn_ln.bias", "attn.query.weight",
              "attn.query.bias", "attn.key.weight", "attn.value.weight", "attn.value.bias",
              "attn.out.weight", "attn.out.bias"]
LAYER_CROSS = ["cross_attn_ln.weight", "cross_attn_ln.bias", "cross_attn.query.weight",
               "cross_attn.query.bias", "cross_attn.key.weight", "cross_attn.value.weight",
               "cross_attn.value.bias", "cross_attn.out.weight", "cross_attn.out.bias"]


# ---- model file ----

@dataclass
class Model:
    hparams: dict                 # header integers by name; "ftype" is the reduced code
    qntvr: int                    # quantization version (ftype / 1000)
    filters: np.ndarray           # (n_filters, n_bins) float32
    vocab: list                   # token texts (bytes) of ids 0 … n_words-1
    tensors: dict = field(default_factory=dict)  # name → float32 array, numpy shape = reversed ne
    types: dict = field(default_factory=dict)    # name → stored element type code


def tensor_shapes(hp):
    """Name → (ne list, role) for every tensor of a model with header hp.
    role is "f32", "conv" or "weight" and decides the element type."""
    sa, st = hp["n_audio_state"], hp["n_text_state"]
    shapes = {
        "encoder.positional_embedding": ([sa, hp["n_audio_ctx"]], "f32"),
        "encoder.conv1.weight": ([3, hp["n_mels"], sa], "conv"),
        "encoder.conv1.bias": ([1, sa], "f32"),
        "encoder.conv2.weight": ([3, sa, sa], "conv"),
        "encoder.conv2.bias": ([1, sa], "f32"),
        "encoder.ln_post.weight": ([sa], "f32"),
        "encoder.ln_post.bias": ([sa], "f32"),
        "decoder.positional_embedding": ([st, hp["n_text_ctx"]], "f32"),
        "decoder.token_embedding.weight": ([st, hp["n_vocab"]], "weight"),
        "decoder.ln.weight": ([st], "f32"),
        "decoder.ln.bias": ([st], "f32"),
    }

    def layer(prefix, s, names):
        for n in names:
            if n.endswith("ln.weight") or n.endswith("ln.bias"):
                shapes[prefix + n] = ([s], "f32")
            elif n == "mlp.0.weight":
                shapes[prefix + n] = ([s, 4 * s], "weight")
            elif n == "mlp.0.bias":
                shapes[prefix + n] = ([4 * s], "f32")
            elif n == "mlp.2.weight":
                shapes[prefix + n] = ([4 * s, s], "weight")
            elif n.endswith(".weight"):
                shapes[prefix + n] = ([s, s], "weight")
            else:
                shapes[prefix + n] = ([s], "f32")

    for i in range(hp["n_audio_layer"]):
        layer("encoder.blocks.%d." % i, sa, LAYER_ATTN)
    for i in range(hp["n_text_layer"]):
        layer("decoder.blocks.%d." % i, st, LAYER_ATTN + LAYER_CROSS)
    return shapes


def role_type(role, weight_type):
    if role == "f32":
        return T_F32
    if role == "conv":
        return T_F32 if weight_type == T_F32 else T_F16
    return weight_type


def tensor_nbytes(n_elements, ttype):
    blck, size = TYPE_BLOCKS[ttype]
    if n_elements % blck:
        raise ValueError("element count %d is not a multiple of block size %d" % (n_elements, blck))
    return n_elements // blck * size


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def bytes(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ValueError("model file ends early at byte %d (wanted %d more)" % (self.pos, n))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def i32(self):
        return struct.unpack("<i", self.bytes(4))[0]

    def u32(self):
        return struct.unpack("<I", self.bytes(4))[0]

    def at_end(self):
        return self.pos >= len(self.data)


def read_model(path_or_bytes, load_tensors=True):
    """Parses a model file (path or bytes). Tensors come back dequantized to
    float32 with numpy shape = reversed ne. Raises ValueError on a bad file."""
    data = path_or_bytes
    if not isinstance(data, (bytes, bytearray)):
        with open(path_or_bytes, "rb") as f:
            data = f.read()
    r = Reader(memoryview(data))
    if r.u32() != MAGIC:
        raise ValueError("bad magic")
    hp = {name: r.i32() for name in HPARAM_NAMES}
    qntvr, hp["ftype"] = hp["ftype"] // 1000, hp["ftype"] % 1000
    if hp["ftype"] not in FTYPE_TO_TYPE:
        raise ValueError("unsupported ftype %d" % hp["ftype"])
    n_filters, n_bins = r.i32(), r.i32()
    if n_filters < 0 or n_bins < 0:
        raise ValueError("negative filter bank size")
    filters = np.frombuffer(r.bytes(4 * n_filters * n_bins), dtype="<f4").reshape(n_filters, n_bins)
    n_words = r.i32()
    if n_words < 0:
        raise ValueError("negative word count")
    vocab = []
    for _ in range(n_words):
        vocab.append(bytes(r.bytes(r.u32())))
    model = Model(hp, qntvr, filters.copy(), vocab)
    if load_tensors:
        read_tensors(r, model)
    return model


def read_checkpoint(path, ftype):
    """A Model straight from a PyTorch checkpoint (torch.save of "dims" and
    "model_state_dict" with the engine's tensor names), unpickled weights-only,
    without going through a model file. Each tensor takes the values that
    storing it in the type of its role under ftype gives (binary16 rounding,
    or this module's own block quantizer and dequantizer), so the formulas
    see what a converted file holds. No filter bank or vocabulary: give the
    spectrogram with --mel."""
    ckpt = torch.load(path, map_location="cpu", weights_only=True)
    dims = ckpt["dims"]
    hp = {name: int(dims[name]) for name in HPARAM_NAMES if name != "ftype"}
    hp["ftype"] = FTYPE_NAMES[ftype]
    model = Model(hp, 1, np.zeros((hp["n_mels"], N_FFT // 2 + 1), dtype=np.float32), [])
    weight_type = FTYPE_TO_TYPE[hp["ftype"]]
    for name, (ne, role) in tensor_shapes(hp).items():
        values = ckpt["model_state_dict"][name].to(torch.float32).numpy().reshape(tuple(reversed(ne)))
        ttype = role_type(role, weight_type)
        if ttype == T_F16:
            values = values.astype(np.float16).astype(np.float32)
        elif ttype != T_F32:
            values = dequantize(quantize(values.reshape(-1), ttype), ttype, values.size).reshape(values.shape)
        model.tensors[name] = values
        model.types[name] = ttype
    return model


def read_tensors(r, model):
    shapes = tensor_shapes(model.hparams)
    weight_type = FTYPE_TO_TYPE[model.hparams["ftype"]]
    while not r.at_end():
        n_dims, name_len, ttype = r.i32(), r.i32(), r.i32()
        if not 1 <= n_dims <= 4 or name_len < 0:
            raise ValueError("bad tensor record header")
        ne = [r.i32() for _ in range(n_dims)]
        name = bytes(r.bytes(name_len)).decode("utf-8", "replace")
        if name not in shapes:
            raise ValueError("unknown tensor '%s'" % name)
        want_ne, role = shapes[name]
        want_type = role_type(role, weight_type)
        if (ne + [1] * 4)[:4] != (want_ne + [1] * 4)[:4]:
            raise ValueError("tensor '%s' has shape %s, expected %s" % (name, ne, want_ne))
        if ttype != want_type:
            raise ValueError("tensor '%s' stored as type %d, expected %d" % (name, ttype, want_type))
        n = int(np.prod(want_ne))
        raw = r.bytes(tensor_nbytes(n, ttype))
        model.tensors[name] = dequantize(raw, ttype, n).reshape(list(reversed(want_ne)))
        model.types[name] = ttype
    missing = [n for n in shapes if n not in model.tensors]
    if model.tensors and missing:
        raise ValueError("missing tensors: %s" % ", ".join(missing[:5]))


# ---- quantized blocks ----

def _halves(blocks, offset):
    return blocks[:, offset:offset + 2].copy().view("<f2").astype(np.float32)


def _nibbles(qs):
    """(n, 16) bytes → (n, 32) values: low nibbles are elements 0-15, high 16-31."""
    return np.concatenate([qs & 0x0F, qs >> 4], axis=1).astype(np.int32)


def _fifth_bits(qh):
    """(n, 4) bytes of a little-endian word → (n, 32) bits, bit j for element j."""
    word = qh.copy().view("<u4").astype(np.uint64)
    return ((word >> np.arange(32, dtype=np.uint64)) & 1).astype(np.int32)


def dequantize(raw, ttype, n):
    """Bytes of n elements of type ttype → float32 array of n."""
    buf = np.frombuffer(raw, dtype=np.uint8)
    if ttype == T_F32:
        return buf.view("<f4").astype(np.float32)
    if ttype == T_F16:
        return buf.view("<f2").astype(np.float32)
    blocks = buf.reshape(-1, TYPE_BLOCKS[ttype][1])
    if ttype == T_Q8_0:
        y = _halves(blocks, 0) * blocks[:, 2:34].view(np.int8).astype(np.float32)
    elif ttype == T_Q4_0:
        y = _halves(blocks, 0) * (_nibbles(blocks[:, 2:18]) - 8).astype(np.float32)
    elif ttype == T_Q4_1:
        y = _halves(blocks, 0) * _nibbles(blocks[:, 4:20]).astype(np.float32) + _halves(blocks, 2)
    elif ttype == T_Q5_0:
        q = _nibbles(blocks[:, 6:22]) | (_fifth_bits(blocks[:, 2:6]) << 4)
        y = _halves(blocks, 0) * (q - 16).astype(np.float32)
    elif ttype == T_Q5_1:
        q = _nibbles(blocks[:, 8:24]) | (_fifth_bits(blocks[:, 4:8]) << 4)
        y = _halves(blocks, 0) * q.astype(np.float32) + _halves(blocks, 2)
    elif ttype in K_DEQUANTIZERS:
        y = K_DEQUANTIZERS[ttype](blocks)
    else:
        raise ValueError("unsupported element type %d" % ttype)
    return y.reshape(-1)[:n].astype(np.float32)


# K-quant blocks of 256 elements. Each dequantizer gathers, for every element
# e of a block, its bits and its scale from byte positions computed once.

_E = np.arange(256)
# Two-bit planes (Q2_K, Q3_K): element 128 n + 32 p + l sits in bits 2p, 2p+1
# of byte 32 n + l of the plane area.
_PLANE_N, _PLANE_P, _PLANE_L = _E // 128, (_E % 128) // 32, _E % 32


def _q2_k(b):
    q = (b[:, 16 + 32 * _PLANE_N + _PLANE_L] >> (2 * _PLANE_P)) & 3
    sc = b[:, _E // 16].astype(np.float32)
    d, dmin = _halves(b, 80), _halves(b, 82)
    return d * (sc % 16) * q - dmin * (sc // 16)


def _q3_k_scales(sb):
    """(n, 12) bytes → (n, 16) six-bit scales, still offset by 32."""
    j = np.arange(16)
    low = np.where(j < 8, sb[:, j % 8] & 0x0F, sb[:, j % 8] >> 4)
    high = (sb[:, 8 + j % 4] >> (2 * (j // 4))) & 3
    return (low | (high << 4)).astype(np.int32)


def _q3_k(b):
    q = ((b[:, 32 + 32 * _PLANE_N + _PLANE_L] >> (2 * _PLANE_P)) & 3).astype(np.int32)
    third = (b[:, _PLANE_L] >> (4 * _PLANE_N + _PLANE_P)) & 1
    value = np.where(third == 1, q, q - 4)
    s = _q3_k_scales(b[:, 96:108])[:, _E // 16]
    return _halves(b, 108) * (s - 32).astype(np.float32) * value


def _scale_min_k4(sb):
    """(n, 12) bytes → 6-bit scales and mins (n, 8) of the eight sub-blocks."""
    sb = sb.astype(np.int32)
    sc = np.empty((sb.shape[0], 8), np.int32)
    mn = np.empty_like(sc)
    sc[:, :4], mn[:, :4] = sb[:, 0:4] & 63, sb[:, 4:8] & 63
    sc[:, 4:] = (sb[:, 8:12] & 0x0F) | ((sb[:, 0:4] >> 6) << 4)
    mn[:, 4:] = (sb[:, 8:12] >> 4) | ((sb[:, 4:8] >> 6) << 4)
    return sc, mn


# Q4_K, Q5_K: element 64 k + 32 h + l is nibble h of byte 32 k + l, sub-block 2 k + h.
_NIB_K, _NIB_H, _NIB_L = _E // 64, (_E % 64) // 32, _E % 32


def _q45_k(b, qs_at, qh_at):
    q = ((b[:, qs_at + 32 * _NIB_K + _NIB_L] >> (4 * _NIB_H)) & 0x0F).astype(np.int32)
    if qh_at is not None:
        q |= ((b[:, qh_at + _NIB_L] >> (2 * _NIB_K + _NIB_H)) & 1).astype(np.int32) << 4
    sc, mn = _scale_min_k4(b[:, 4:16])
    sub = 2 * _NIB_K + _NIB_H
    d, dmin = _halves(b, 0), _halves(b, 2)
    return d * sc[:, sub] * q - dmin * mn[:, sub]


# Q6_K: element 128 n + 32 g + l (g = 0…3) takes the low or high nibble of ql
# byte 64 n + l (+32 for g odd), two bits 2 g of qh byte 32 n + l and scale
# 8 n + l / 16 + 2 g.
_Q6_N, _Q6_G, _Q6_L = _E // 128, (_E % 128) // 32, _E % 32


def _q6_k(b):
    low = (b[:, 64 * _Q6_N + _Q6_L + 32 * (_Q6_G % 2)] >> (4 * (_Q6_G // 2))) & 0x0F
    high = (b[:, 128 + 32 * _Q6_N + _Q6_L] >> (2 * _Q6_G)) & 3
    q = (low | (high << 4)).astype(np.int32) - 32
    sc = b[:, 192:208].view(np.int8).astype(np.float32)[:, 8 * _Q6_N + _Q6_L // 16 + 2 * _Q6_G]
    return _halves(b, 208) * sc * q


K_DEQUANTIZERS = {
    T_Q2_K: _q2_k,
    T_Q3_K: _q3_k,
    T_Q4_K: lambda b: _q45_k(b, 16, None),
    T_Q5_K: lambda b: _q45_k(b, 48, 16),
    T_Q6_K: _q6_k,
}


def _absmax(x):
    """Per block, the element of largest magnitude (first one on ties)."""
    return np.take_along_axis(x, np.argmax(np.abs(x), axis=1)[:, None], axis=1)[:, 0]


def _inverse(d):
    return np.where(d != 0, 1.0 / np.where(d != 0, d, 1), 0).astype(np.float32)


def _pack_nibbles(q):
    return (q[:, :16] | (q[:, 16:] << 4)).astype(np.uint8)


def _pack_fifth_bits(q):
    bits = ((q >> 4) & 1).astype(np.uint64) << np.arange(32, dtype=np.uint64)
    return bits.sum(axis=1).astype("<u4").view(np.uint8).reshape(-1, 4)


def quantize(x, ttype):
    """float32 values → bytes of type ttype (the reference block quantizers)."""
    x = np.ascontiguousarray(x, dtype=np.float32).reshape(-1)
    if ttype == T_F32:
        return x.astype("<f4").tobytes()
    if ttype == T_F16:
        return x.astype("<f2").tobytes()
    x = x.reshape(-1, 32)
    f16 = lambda v: v.astype("<f2").view(np.uint8).reshape(-1, 2)
    if ttype == T_Q8_0:
        d = (np.abs(_absmax(x)) / np.float32(127)).astype(np.float32)
        v = x * _inverse(d)[:, None]
        q = (np.sign(v) * np.floor(np.abs(v) + np.float32(0.5))).astype(np.int8)
        parts = [f16(d), q.view(np.uint8)]
    elif ttype in (T_Q4_0, T_Q5_0):
        nmax = 8 if ttype == T_Q4_0 else 16
        d = (_absmax(x) / np.float32(-nmax)).astype(np.float32)
        v = x * _inverse(d)[:, None] + np.float32(nmax + 0.5)
        q = np.minimum(2 * nmax - 1, np.trunc(v).astype(np.int32))
        parts = [f16(d)] + ([] if ttype == T_Q4_0 else [_pack_fifth_bits(q)]) + [_pack_nibbles(q & 15)]
    elif ttype in (T_Q4_1, T_Q5_1):
        levels = 15 if ttype == T_Q4_1 else 31
        lo, hi = x.min(axis=1), x.max(axis=1)
        d = ((hi - lo) / np.float32(levels)).astype(np.float32)
        v = (x - lo[:, None]) * _inverse(d)[:, None] + np.float32(0.5)
        q = np.trunc(v).astype(np.int32)
        if ttype == T_Q4_1:
            q = np.minimum(15, q)
        parts = [f16(d), f16(lo)] + ([] if ttype == T_Q4_1 else [_pack_fifth_bits(q)]) + [_pack_nibbles(q & 15)]
    else:
        raise ValueError("unsupported element type %d" % ttype)
    return np.concatenate(parts, axis=1).tobytes()


def write_model(path, hparams, filters, vocab, tensors, qntvr=1):
    """Writes a model file. hparams holds the header integers (ftype reduced);
    tensors maps name → float array with numpy shape = reversed ne; each is
    stored in the type its role and ftype give."""
    shapes = tensor_shapes(hparams)
    weight_type = FTYPE_TO_TYPE[hparams["ftype"]]
    out = [struct.pack("<I", MAGIC)]
    for name in HPARAM_NAMES:
        v = hparams[name] + (1000 * qntvr if name == "ftype" else 0)
        out.append(struct.pack("<i", v))
    filters = np.asarray(filters, dtype="<f4")
    out.append(struct.pack("<ii", filters.shape[0], filters.shape[1]))
    out.append(filters.tobytes())
    out.append(struct.pack("<i", len(vocab)))
    for word in vocab:
        out.append(struct.pack("<I", len(word)) + word)
    for name, array in tensors.items():
        ne, role = shapes[name]
        ttype = role_type(role, weight_type)
        encoded = name.encode()
        out.append(struct.pack("<iii", len(ne), len(encoded), ttype))
        out.append(struct.pack("<%di" % len(ne), *ne))
        out.append(encoded)
        out.append(quantize(np.asarray(array, dtype=np.float32).reshape(-1), ttype))
    with open(path, "wb") as f:
        f.write(b"".join(out))


DIMS = {
    "demo": dict(n_audio_state=192, n_audio_head=3, n_audio_layer=4, n_text_state=192, n_text_head=3, n_text_layer=3),
    "tiny": dict(n_audio_state=384, n_audio_head=6, n_audio_layer=4, n_text_state=384, n_text_head=6, n_text_layer=4),
    "base": dict(n_audio_state=512, n_audio_head=8, n_audio_layer=6, n_text_state=512, n_text_head=8, n_text_layer=6),
}
FTYPE_NAMES = {"f32": 0, "f16": 1, "q4_0": 2, "q4_1": 3, "q8_0": 7, "q5_0": 8, "q5_1": 9}


def triangular_mel_bank(n_filters=80, n_bins=201):
    """Filters spaced evenly on the mel scale from 0 to 8 kHz, each of unit area."""
    to_mel = lambda hz: 2595 * np.log10(1 + hz / 700)
    to_hz = lambda mel: 700 * (10 ** (mel / 2595) - 1)
    edges = to_hz(np.linspace(0, to_mel(SAMPLE_RATE / 2), n_filters + 2))
    hz = np.arange(n_bins) * SAMPLE_RATE / N_FFT
    rise = (hz[None, :] - edges[:-2, None]) / (edges[1:-1] - edges[:-2])[:, None]
    fall = (edges[2:, None] - hz[None, :]) / (edges[2:] - edges[1:-1])[:, None]
    bank = np.maximum(0, np.minimum(rise, fall))
    return (bank * (2 / (edges[2:] - edges[:-2]))[:, None]).astype(np.float32)


def random_model_tensors(hp, seed):
    """Random weights with the scales of a trained model: unit-ish norms, small
    projections (std 1/sqrt(fan-in)), small biases and embeddings."""
    rng = np.random.default_rng(seed)
    tensors = {}
    for name, (ne, role) in tensor_shapes(hp).items():
        shape = list(reversed(ne))
        if name.endswith("ln.weight") or name.endswith("ln_post.weight"):
            x = 1 + 0.1 * rng.standard_normal(shape)
        elif "positional_embedding" in name or "token_embedding" in name:
            x = 0.05 * rng.standard_normal(shape)
        elif role == "f32":
            x = 0.02 * rng.standard_normal(shape)
        else:
            fan_in = int(np.prod(ne[:-1]))
            x = rng.standard_normal(shape) / np.sqrt(fan_in)
        tensors[name] = x.astype(np.float32)
    return tensors


def write_random_model(path, dims="tiny", ftype="f16", seed=0):
    hp = dict(n_vocab=51865, n_audio_ctx=1500, n_text_ctx=448, n_mels=80, ftype=FTYPE_NAMES[ftype], **DIMS[dims])
    vocab = [bytes([b]) for b in range(256)]
    write_model(path, hp, triangular_mel_bank(), vocab, random_model_tensors(hp, seed))


# ---- log-mel spectrogram ----

def pad_signal(samples):
    """The analysed signal: 200 samples reflected in front (input samples
    200 … 1, zero where the input is shorter), the input, 480 200 zeros."""
    samples = np.asarray(samples, dtype=np.float64)
    n = len(samples)
    head = np.zeros(HEAD_PAD)
    src = np.arange(HEAD_PAD, 0, -1)
    ok = src < n
    head[ok] = samples[src[ok]]
    return np.concatenate([head, samples, np.zeros(TAIL_PAD + HEAD_PAD)])


def mel_frame_counts(n_samples):
    """(n_len_padded, n_len) of an input of n_samples samples."""
    n_len_padded = (n_samples + TAIL_PAD) // HOP
    n_len = 1 + int((n_samples - HEAD_PAD) / HOP)  # truncates toward zero
    return n_len_padded, n_len


def power_spectrum(padded, n_frames, n_bins, use_dft=False):
    """(n_frames, n_bins) power of the Hann-windowed 400-point transforms of
    frames 0 … n_frames-1, in float64."""
    window = torch.hann_window(N_FFT, periodic=True, dtype=torch.float64)
    signal = torch.from_numpy(padded[: (n_frames - 1) * HOP + N_FFT])
    if use_dft:
        frames = signal.unfold(0, N_FFT, HOP) * window
        k = torch.arange(n_bins, dtype=torch.float64)[:, None]
        j = torch.arange(N_FFT, dtype=torch.float64)[None, :]
        angle = 2 * np.pi * ((k * j) % N_FFT) / N_FFT
        re = frames @ torch.cos(angle).T
        im = -(frames @ torch.sin(angle).T)
        return (re * re + im * im).numpy()
    spectrum = torch.stft(signal, N_FFT, hop_length=HOP, window=window, center=False,
                      onesided=False, return_complex=True)
    return (spectrum.abs() ** 2).T[:, :n_bins].numpy()


def log_mel(samples, filters, use_dft=False):
    """Log-mel spectrogram of 16 kHz samples with the filter bank
    (n_filters, n_bins). Returns (mel (n_bands, n_len_padded) float32, n_len)."""
    n_len_padded, n_len = mel_frame_counts(len(samples))
    filters = np.asarray(filters, dtype=np.float64)
    power = power_spectrum(pad_signal(samples), n_len_padded, filters.shape[1], use_dft)
    energy = filters @ power.T
    mel = np.log10(np.maximum(energy, 1e-10))
    mel = (np.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0
    return mel.astype(np.float32), n_len


# ---- encoder and decoder ----

def gelu(x, f16):
    if f16:
        # The engine looks the tanh form up in a binary16 table: the input is
        # rounded to binary16, as is the result; outside ±10 it is exact.
        y = gelu(x.to(torch.float16).to(x.dtype), False).to(torch.float16).to(x.dtype)
        return torch.where(x <= -10, torch.zeros_like(x), torch.where(x >= 10, x, y))
    return 0.5 * x * (1 + torch.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3)))


def pad_cells(n):
    return (n + 255) // 256 * 256


def q8_round(x):
    """x as the engine's run-time Q8_0 conversion leaves it: per block of 32
    along the last axis, d = max |x| / 127 (kept as binary16) and integers
    round(x / d) with ties to even."""
    blocks = x.reshape(*x.shape[:-1], -1, 32).to(torch.float32)
    d = blocks.abs().amax(dim=-1, keepdim=True) / 127
    inverse = torch.where(d > 0, 1 / torch.where(d > 0, d, torch.ones_like(d)), torch.zeros_like(d))
    q = torch.round(blocks * inverse)
    return (q * d.to(torch.float16).to(torch.float32)).reshape(x.shape).to(x.dtype)


class Reference:
    """The model as torch tensors, with the encoder and decoder formulas.

    With engine_precision the values are rounded where the engine rounds
    them: binary16 GELU, binary16 convolution operands when the kernel is
    stored as F16 (F32 kernels convolve in full precision), binary16 attention
    operands (keys and values live in half-precision caches, queries and
    weights are converted for the half-precision products), and the
    activation operand of every weight product converted to the weight's
    partner type (binary16 for F16 weights, Q8_0 blocks for quantized ones).
    Scale factors sit where the engine applies them, so the roundings hit
    the same values. Without it the formulas are exact."""

    def __init__(self, model, dtype=torch.float64, gelu_f16=False, engine_precision=False):
        self.model = model
        self.hp = model.hparams
        self.dtype = dtype
        self.ep = engine_precision
        self.gelu_f16 = gelu_f16 or engine_precision
        self.w = {k: torch.from_numpy(v).to(dtype) for k, v in model.tensors.items()}
        hd_audio = self.hp["n_audio_state"] // self.hp["n_audio_head"]
        hd_text = self.hp["n_text_state"] // self.hp["n_text_head"]
        self.enc_scale = float(np.float32(1 / np.sqrt(np.float32(hd_audio))))
        self.dec_scale = float(np.float32(float(np.float32(hd_text)) ** -0.25))

    def f16(self, x):
        return x.to(torch.float16).to(x.dtype) if self.ep else x

    def partner(self, x, weight):
        """The activation operand of a product with the named weight."""
        ttype = self.model.types.get(weight, T_F32)
        if not self.ep or ttype == T_F32:
            return x
        return self.f16(x) if ttype == T_F16 else q8_round(x)

    def layer_norm(self, x, prefix):
        return torch.nn.functional.layer_norm(x, x.shape[-1:], self.w[prefix + ".weight"],
                                              self.w[prefix + ".bias"], NORM_EPS)

    def linear(self, x, prefix, bias=True):
        name = prefix + ".weight"
        y = self.partner(x, name) @ self.w[name].T
        return y + self.w[prefix + ".bias"] if bias else y

    def attention(self, q, k, v, n_head, scale, mask=None, zero_cells=0):
        """softmax(scale · q kᵀ + mask) v per head: q (…, n_q, s), k and v
        (…, n_kv, s) → (…, n_q, s); leading batch dimensions broadcast.
        zero_cells extra cells with zero keys and values take part unmasked."""
        s = q.shape[-1]
        hd = s // n_head
        split = lambda t: self.f16(t).reshape(*t.shape[:-1], n_head, hd).transpose(-3, -2)
        qh, kh, vh = split(q), split(k), split(v)
        scores = (qh @ kh.transpose(-1, -2)) * scale
        if mask is not None:
            scores = scores + mask
        if zero_cells:
            scores = torch.cat([scores, scores.new_zeros(*scores.shape[:-1], zero_cells)], dim=-1)
            vh = vh.expand(*scores.shape[:-2], *vh.shape[-2:])
            vh = torch.cat([vh, vh.new_zeros(*vh.shape[:-2], zero_cells, hd)], dim=-2)
        p = self.f16(torch.softmax(scores, dim=-1))
        out = (p @ vh).transpose(-3, -2)
        return out.reshape(*out.shape[:-2], s)

    def n_ctx(self, audio_ctx):
        return audio_ctx if audio_ctx > 0 else self.hp["n_audio_ctx"]

    def encoder_input(self, mel, offset, n_ctx):
        """(n_mels, 2 n_ctx) window of the band-major spectrogram from frame
        offset; frames past its end are zero."""
        window = np.zeros((mel.shape[0], 2 * n_ctx), dtype=np.float64)
        part = mel[:, offset:offset + 2 * n_ctx]
        window[:, : part.shape[1]] = part
        return torch.from_numpy(window).to(self.dtype)

    def conv(self, x, name, stride):
        w, b = self.w[name + ".weight"], self.w[name + ".bias"].reshape(-1)
        if self.model.types.get(name + ".weight") == T_F16:
            x, w = self.f16(x), self.f16(w)
        y = torch.nn.functional.conv1d(x, w, stride=stride, padding=1)
        return gelu(y + b[:, None], self.gelu_f16)

    def encode(self, mel, offset=0, audio_ctx=0, flash=False):
        """Encoder output (n_ctx, n_audio_state) of the window at offset."""
        n_ctx = self.n_ctx(audio_ctx)
        x = self.encoder_input(mel, offset, n_ctx)[None]
        x = self.conv(self.conv(x, "encoder.conv1", 1), "encoder.conv2", 2)
        x = x[0].T + self.w["encoder.positional_embedding"][:n_ctx]
        zero_cells = pad_cells(n_ctx) - n_ctx if flash else 0
        for i in range(self.hp["n_audio_layer"]):
            p = "encoder.blocks.%d." % i
            h = self.layer_norm(x, p + "attn_ln")
            q, k, v = self.linear(h, p + "attn.query"), self.linear(h, p + "attn.key", False), self.linear(h, p + "attn.value")
            a = self.attention(q, k, v, self.hp["n_audio_head"], self.enc_scale, zero_cells=zero_cells)
            x = x + self.linear(a, p + "attn.out")
            x = x + self.mlp(x, p)
        return self.layer_norm(x, "encoder.ln_post")

    def mlp(self, x, p):
        h = self.layer_norm(x, p + "mlp_ln")
        return self.linear(gelu(self.linear(h, p + "mlp.0"), self.gelu_f16), p + "mlp.2")

    def cross_kv(self, enc):
        """Plain (unscaled) cross keys and values per decoder layer, each
        (n_ctx, n_text_state)."""
        ks, vs = [], []
        for i in range(self.hp["n_text_layer"]):
            p = "decoder.blocks.%d.cross_attn." % i
            ks.append(self.linear(enc, p + "key", False))
            vs.append(self.linear(enc, p + "value"))
        return ks, vs

    def embed(self, tokens, positions):
        ids = torch.tensor(tokens, dtype=torch.long)
        return self.w["decoder.token_embedding.weight"][ids] + self.w["decoder.positional_embedding"][positions]

    def decoder_layer(self, i, x, k_cache, v_cache, mask, seq):
        """Layer i on new rows x (…, n, s) after cached keys and values
        (…, n_past, s); returns x and the caches with the new rows added.
        Keys and queries carry head_dim^-1/4 each, as the engine scales them."""
        p = "decoder.blocks.%d." % i
        h = self.layer_norm(x, p + "attn_ln")
        k = torch.cat([k_cache, self.f16(self.linear(h, p + "attn.key", False) * self.dec_scale)], dim=-2)
        v = torch.cat([v_cache, self.f16(self.linear(h, p + "attn.value"))], dim=-2)
        q = self.linear(h, p + "attn.query") * self.dec_scale
        x = x + self.linear(self.attention(q, k, v, self.hp["n_text_head"], 1.0, mask), p + "attn.out")
        h = self.layer_norm(x, p + "cross_attn_ln")
        q = self.linear(h, p + "cross_attn.query")
        a = self.attention(q, seq.cross_k[i], seq.cross_v[i], self.hp["n_text_head"], self.dec_scale,
                           zero_cells=seq.zero_cells)
        x = x + self.linear(a, p + "cross_attn.out")
        return x + self.mlp(x, p), k, v

    def logits(self, x):
        name = "decoder.token_embedding.weight"
        return self.partner(self.layer_norm(x, "decoder.ln"), name) @ self.w[name].T


class Sequence:
    """One decoded sequence: its self-attention cache and the window's cross
    keys and values. decode() appends tokens at positions n_past …, after
    dropping every cached position >= n_past. Cached keys (self and cross)
    are pre-scaled by head_dim^-1/4."""

    def __init__(self, ref, enc, flash=False):
        self.ref = ref
        ks, vs = ref.cross_kv(enc)
        self.cross_k = [ref.f16(k * ref.dec_scale) for k in ks]
        self.cross_v = [ref.f16(v) for v in vs]
        self.zero_cells = pad_cells(enc.shape[0]) - enc.shape[0] if flash else 0
        n_layer, s = ref.hp["n_text_layer"], ref.hp["n_text_state"]
        self.k = [torch.zeros(0, s, dtype=ref.dtype) for _ in range(n_layer)]
        self.v = [torch.zeros(0, s, dtype=ref.dtype) for _ in range(n_layer)]
        self.n_cached = 0

    def copy(self):
        other = Sequence.__new__(Sequence)
        other.__dict__.update(self.__dict__)
        other.k, other.v = list(self.k), list(self.v)
        return other

    def decode(self, tokens, n_past=None):
        """Logits (n_tokens, n_vocab) of every token."""
        ref, hp = self.ref, self.ref.hp
        n_past = self.n_cached if n_past is None else n_past
        if n_past > self.n_cached:
            raise ValueError("n_past %d beyond the %d cached positions" % (n_past, self.n_cached))
        n = len(tokens)
        if n_past + n > hp["n_text_ctx"]:
            raise ValueError("positions beyond n_text_ctx")
        x = ref.embed(tokens, slice(n_past, n_past + n))
        # Token j (position n_past + j) sees every cached position <= its own.
        mask = torch.triu(torch.full((n, n_past + n), float("-inf"), dtype=ref.dtype), diagonal=n_past + 1)
        for i in range(hp["n_text_layer"]):
            x, self.k[i], self.v[i] = ref.decoder_layer(i, x, self.k[i][:n_past], self.v[i][:n_past], mask, self)
        self.n_cached = n_past + n
        return ref.logits(x)


def decode_batch(seqs, tokens):
    """One token per sequence, appended after its cache, all sequences of one
    window and of equal length, decoded as one batch: logits (n_seq, n_vocab).
    Equals decoding each sequence alone."""
    first = seqs[0]
    ref, hp = first.ref, first.ref.hp
    n_past = first.n_cached
    if any(s.n_cached != n_past for s in seqs):
        raise ValueError("sequences of a batch must have equal lengths")
    x = ref.embed(tokens, n_past)[:, None, :]
    for i in range(hp["n_text_layer"]):
        k = torch.stack([s.k[i][:n_past] for s in seqs])
        v = torch.stack([s.v[i][:n_past] for s in seqs])
        x, k, v = ref.decoder_layer(i, x, k, v, None, first)
        for b, s in enumerate(seqs):
            s.k[i], s.v[i] = k[b], v[b]
    for s in seqs:
        s.n_cached = n_past + 1
    return ref.logits(x)[:, 0, :]


# ---- command line ----

def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("%s: not a WAV file" % path)
    pos, fmt, pcm = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif tag == b"data":
            pcm = body
        pos += 8 + size + (size & 1)
    if fmt is None or pcm is None:
        raise ValueError("%s: missing fmt or data chunk" % path)
    code, channels, rate, _, _, bits = fmt
    if rate != SAMPLE_RATE:
        raise ValueError("%s: sample rate %d, expected %d" % (path, rate, SAMPLE_RATE))
    if code == 3 and bits == 32:
        x = np.frombuffer(pcm, dtype="<f4").astype(np.float32)
    elif code in (1, 0xFFFE) and bits == 16:
        x = np.frombuffer(pcm[: len(pcm) // 2 * 2], dtype="<i2") / np.float32(32768)
    elif code in (1, 0xFFFE) and bits == 32:
        x = np.frombuffer(pcm[: len(pcm) // 4 * 4], dtype="<i4") / np.float32(2 ** 31)
    else:
        raise ValueError("%s: unsupported WAV encoding %d/%d bits" % (path, code, bits))
    x = x[: len(x) // channels * channels].reshape(-1, channels).mean(axis=1)
    return x.astype(np.float32)


def read_audio(path):
    if path.lower().endswith(".wav"):
        return read_wav(path)
    return np.fromfile(path, dtype="<f4")


def write_array(path, array):
    array = np.ascontiguousarray(np.asarray(array, dtype=np.float32))
    if path.endswith(".npy"):
        np.save(path, array)
    else:
        array.astype("<f4").tofile(path)


def parse_token_groups(text):
    """'1,2,3;4;@1:5,6' → [(None, [1,2,3]), (None, [4]), (1, [5,6])]."""
    groups = []
    for part in text.split(";"):
        n_past = None
        if part.startswith("@"):
            head, part = part[1:].split(":", 1)
            n_past = int(head)
        groups.append((n_past, [int(t) for t in part.split(",") if t.strip()]))
    return groups


def input_mel(args, model):
    if args.audio:
        mel, _ = log_mel(read_audio(args.audio), model.filters)
        return mel
    if not args.mel or not args.mel_frames:
        raise SystemExit("sorvan_ref: give --audio, or --mel with --mel-frames")
    return np.fromfile(args.mel, dtype="<f4").reshape(-1, args.mel_frames)


def command_mel(args, model):
    if len(args.audio) != len(args.out):
        raise SystemExit("sorvan_ref: give one --out per --audio")
    for audio, out in zip(args.audio, args.out):
        mel, n_len = log_mel(read_audio(audio), model.filters, args.dft)
        write_array(out, mel)
        print("n_len_padded %d n_len %d n_bands %d" % (mel.shape[1], n_len, mel.shape[0]))


def command_encode(args, model):
    ref = Reference(model, args.dtype, args.gelu_f16, args.engine_precision)
    with torch.no_grad():
        enc = ref.encode(input_mel(args, model), args.offset, args.audio_ctx, args.flash)
        write_array(args.out, enc.numpy())
        if args.cross_k or args.cross_v:
            ks, vs = ref.cross_kv(enc)
            if args.cross_k:
                write_array(args.cross_k, ref.f16(torch.stack(ks) * ref.dec_scale).numpy())
            if args.cross_v:
                write_array(args.cross_v, ref.f16(torch.stack(vs)).numpy())


def command_decode(args, model):
    ref = Reference(model, args.dtype, args.gelu_f16, args.engine_precision)
    with torch.no_grad():
        enc = ref.encode(input_mel(args, model), args.offset, args.audio_ctx, args.flash)
        seq = Sequence(ref, enc, args.flash)
        rows = [seq.decode(tokens, n_past) for n_past, tokens in parse_token_groups(args.tokens)]
        write_array(args.out, torch.cat(rows).numpy())


def command_greedy(args, model):
    ref = Reference(model, args.dtype, args.gelu_f16, args.engine_precision)
    n_vocab = model.hparams["n_vocab"]
    sot = 50257 + (1 if n_vocab > 51864 else 0)
    eot = 50256 + (1 if n_vocab > 51864 else 0)
    prompt = [int(t) for t in args.prompt.split(",")] if args.prompt else [sot]
    with torch.no_grad():
        seq = Sequence(ref, ref.encode(input_mel(args, model), args.offset, args.audio_ctx))
        logits = seq.decode(prompt)[-1]
        out = []
        for _ in range(args.steps):
            token = int(torch.argmax(logits))
            out.append(token)
            print("%d %r %.3f" % (token, model.vocab[token] if token < len(model.vocab) else b"?",
                                  float(logits[token])))
            if token == eot:
                break
            logits = seq.decode([token])[-1]


def best_ms(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        run()
        best = min(best, (time.perf_counter() - t0) * 1e3)
    return best


def command_time(args, model):
    ref = Reference(model, torch.float32, args.gelu_f16, args.engine_precision)
    hp = model.hparams
    n_ctx = ref.n_ctx(args.audio_ctx)
    mel = np.zeros((hp["n_mels"], 2 * n_ctx), dtype=np.float32)
    with torch.no_grad():
        def encode():
            enc = ref.encode(mel, 0, args.audio_ctx, args.flash)
            ref.cross_kv(enc)
            return enc
        encode_ms = best_ms(encode, args.repeat)
        base = Sequence(ref, encode(), args.flash)
        base.decode([t % hp["n_vocab"] for t in range(args.context)])
        tokens = [t % hp["n_vocab"] for t in range(args.batch)]
        step_ms = best_ms(lambda: decode_batch([base.copy() for _ in range(args.batch)], tokens), args.repeat)
    print("encode_ms %.3f\ndecode_step_ms %.3f" % (encode_ms, step_ms))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Independent reference model of the speech engine.")
    parser.add_argument("command", choices=["info", "mel", "encode", "decode", "greedy", "time", "random-model"])
    parser.add_argument("--model")
    parser.add_argument("--checkpoint")
    parser.add_argument("--dims", choices=sorted(DIMS), default="tiny")
    parser.add_argument("--ftype", choices=sorted(FTYPE_NAMES), default="f16")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--audio", action="append", default=[])
    parser.add_argument("--mel")
    parser.add_argument("--mel-frames", type=int, default=0)
    parser.add_argument("--offset", type=int, default=0)
    parser.add_argument("--audio-ctx", type=int, default=0)
    parser.add_argument("--flash", action="store_true")
    parser.add_argument("--dft", action="store_true")
    parser.add_argument("--tokens", default="")
    parser.add_argument("--prompt", default="")
    parser.add_argument("--steps", type=int, default=10)
    parser.add_argument("--batch", type=int, default=5)
    parser.add_argument("--context", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--out", action="append", default=[])
    parser.add_argument("--cross-k")
    parser.add_argument("--cross-v")
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--float32", action="store_true")
    parser.add_argument("--gelu-f16", action="store_true")
    parser.add_argument("--engine-precision", action="store_true")
    args = parser.parse_args(argv)
    args.dtype = torch.float32 if args.float32 else torch.float64
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    if args.command in ("mel", "encode", "decode", "random-model") and not args.out:
        parser.error("--out is required for %s" % args.command)
    if args.command != "mel":
        if len(args.audio) > 1 or len(args.out) > 1:
            parser.error("--audio and --out are given once for %s" % args.command)
        args.audio = args.audio[0] if args.audio else None
        args.out = args.out[0] if args.out else None
    if args.command in ("mel", "greedy") and not args.audio:
        parser.error("--audio is required for %s" % args.command)
    if args.command == "random-model":
        write_random_model(args.out, args.dims, args.ftype, args.seed)
        return 0
    if not args.model and not (args.checkpoint and args.command in ("encode", "decode")):
        parser.error("--model is required for %s" % args.command)
    if args.checkpoint:
        model = read_checkpoint(args.checkpoint, args.ftype)
    else:
        model = read_model(args.model, load_tensors=args.command not in ("info", "mel"))
    if args.command == "info":
        for k, v in model.hparams.items():
            print(k, v)
        print("qntvr", model.qntvr)
        print("n_filters %d\nn_bins %d\nn_words %d" % (*model.filters.shape, len(model.vocab)))
        return 0
    {"mel": command_mel, "encode": command_encode, "decode": command_decode,
     "greedy": command_greedy, "time": command_time}[args.command](args, model)
    return 0


if __name__ == "__main__":
    sys.exit(main())
