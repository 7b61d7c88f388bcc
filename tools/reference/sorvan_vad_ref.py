#!/usr/bin/python3
"""Independent reference of the engine's voice activity model, in numpy.

Reads a voice activity model file of the engine's format and computes one
speech probability per window of n_window samples, the LSTM state carried
from window to window, with plain formulas in float64. It shares no code with
the engine. Run it with /usr/bin/python3.

With engine precision (the default) the operands of every product with an
F16 kernel are rounded to binary16 first, as the engine's convolutions
convert their input; everything else is exact.

Command line (raw little-endian float32 files):

  sorvan_vad_ref.py info  --model M
      Prints the header as "key value" lines.

  sorvan_vad_ref.py probs --model M --audio A --out OUT [--exact]
      OUT gets one float32 probability per window of the samples in A; a
      shorter last window is zero-filled.
"""

import argparse
import struct
import sys

import numpy as np

MAGIC = 0x7461726E
T_F32 = 0
T_F16 = 1

STFT_PAD = 64
STFT_BINS = 129
STFT_STEPS = 4
LAYER_STRIDES = (1, 2, 2, 1)


class VadModel:
    def __init__(self, hparams, tensors, types):
        self.hparams = hparams
        self.tensors = tensors  # name -> float64 array, numpy shape = extents reversed
        self.types = types


def read_vad_model(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def ints(n):
        nonlocal pos
        values = struct.unpack_from("<%di" % n, data, pos)
        pos += 4 * n
        return values

    (magic,) = struct.unpack_from("<I", data, pos)
    pos += 4
    if magic != MAGIC:
        raise ValueError("bad magic")
    (type_len,) = ints(1)
    model_type = data[pos:pos + type_len].decode("utf-8", "replace")
    pos += type_len
    version = ints(3)
    n_window, context_size, n_layers = ints(3)
    layers = [ints(3) for _ in range(n_layers)]
    lstm_input, lstm_hidden, final_in, final_out = ints(4)
    hp = dict(type=model_type, version="%d.%d.%d" % version, n_window=n_window, context_size=context_size,
              n_layers=n_layers, layers=layers, lstm_input=lstm_input, lstm_hidden=lstm_hidden,
              final_in=final_in, final_out=final_out)
    tensors, types = {}, {}
    while pos < len(data):
        n_dims, name_len, ttype = ints(3)
        ne = ints(n_dims)
        name = data[pos:pos + name_len].decode()
        pos += name_len
        count = int(np.prod(ne))
        dtype = {T_F32: np.float32, T_F16: np.float16}[ttype]
        values = np.frombuffer(data, dtype=dtype, count=count, offset=pos)
        pos += count * np.dtype(dtype).itemsize
        tensors[name] = values.astype(np.float64).reshape(tuple(reversed(ne)))
        types[name] = ttype
    return VadModel(hp, tensors, types)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class VadReference:
    def __init__(self, model, engine_precision=True):
        self.m = model
        self.hp = model.hparams
        self.ep = engine_precision
        self.w = model.tensors

    def f16(self, x):
        return x.astype(np.float16).astype(np.float64) if self.ep else x

    def conv1d(self, x, kernel, stride, pad):
        """x (Cin, L), kernel (Cout, Cin, K) -> (Cout, L_out)."""
        x = np.pad(self.f16(x), ((0, 0), (pad, pad)))
        k = kernel.shape[2]
        n_out = (x.shape[1] - k) // stride + 1
        cols = np.stack([x[:, t * stride:t * stride + k] for t in range(n_out)], axis=0)  # (T, Cin, K)
        return np.einsum("ock,tck->ot", kernel, cols)

    def magnitude(self, window):
        padded = np.pad(window, STFT_PAD, mode="reflect")
        stft = self.conv1d(padded[None, :], self.w["_model.stft.forward_basis_buffer"], self.hp["lstm_input"], 0)
        re = stft[:STFT_BINS, :STFT_STEPS]
        im = stft[STFT_BINS:2 * STFT_BINS, :STFT_STEPS]
        return np.sqrt(re * re + im * im)

    def features(self, mag):
        cur = mag
        for i, stride in enumerate(LAYER_STRIDES):
            prefix = "_model.encoder.%d.reparam_conv." % i
            cur = self.conv1d(cur, self.w[prefix + "weight"], stride, 1) + self.w[prefix + "bias"][:, None]
            cur = np.maximum(cur, 0.0)
        return cur[:, 0]

    def lstm(self, x, h, c):
        H = self.hp["lstm_hidden"]
        gates = (self.w["_model.decoder.rnn.weight_ih"] @ x + self.w["_model.decoder.rnn.bias_ih"]
                 + self.w["_model.decoder.rnn.weight_hh"] @ h + self.w["_model.decoder.rnn.bias_hh"])
        i = sigmoid(gates[0:H])
        f = sigmoid(gates[H:2 * H])
        g = np.tanh(gates[2 * H:3 * H])
        o = sigmoid(gates[3 * H:4 * H])
        c = f * c + i * g
        h = o * np.tanh(c)
        return h, c

    def readout(self, h):
        w = self.w["_model.decoder.decoder.2.weight"].reshape(-1)
        return sigmoid(np.dot(w, self.f16(np.maximum(h, 0.0))) + self.w["_model.decoder.decoder.2.bias"][0])

    def probs(self, samples):
        W = self.hp["n_window"]
        H = self.hp["lstm_hidden"]
        n = (len(samples) + W - 1) // W
        h, c = np.zeros(H), np.zeros(H)
        out = np.zeros(n)
        for i in range(n):
            window = np.zeros(W)
            chunk = np.asarray(samples[i * W:(i + 1) * W], dtype=np.float64)
            window[:len(chunk)] = chunk
            x = self.features(self.magnitude(window))
            h, c = self.lstm(x, h, c)
            out[i] = self.readout(h)
        return out


def main(argv=None):
    parser = argparse.ArgumentParser(description="Reference of the voice activity model.")
    sub = parser.add_subparsers(dest="command", required=True)
    info = sub.add_parser("info")
    info.add_argument("--model", required=True)
    probs = sub.add_parser("probs")
    probs.add_argument("--model", required=True)
    probs.add_argument("--audio", required=True)
    probs.add_argument("--out", required=True)
    probs.add_argument("--exact", action="store_true")
    args = parser.parse_args(argv)

    model = read_vad_model(args.model)
    if args.command == "info":
        for key, value in model.hparams.items():
            print(key, value)
        return 0
    samples = np.fromfile(args.audio, dtype="<f4").astype(np.float64)
    result = VadReference(model, engine_precision=not args.exact).probs(samples)
    result.astype("<f4").tofile(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
