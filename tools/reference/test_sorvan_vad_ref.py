#!/usr/bin/python3
"""Self-test of the voice activity reference: its Fourier magnitudes against
numpy's FFT, its convolution and LSTM step against PyTorch, and the file
reader on a file written here.

Run: /usr/bin/python3 -m unittest discover -s tools/reference -p 'test_*.py'
"""

import os
import struct
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sorvan_vad_ref as ref  # noqa: E402

LAYERS = ((129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3))


def random_tensors(rng, hidden=128):
    t = {"_model.stft.forward_basis_buffer": rng.standard_normal((258, 1, 256)) * 0.05}
    for i, (cin, cout, k) in enumerate(LAYERS):
        t["_model.encoder.%d.reparam_conv.weight" % i] = rng.standard_normal((cout, cin, k)) / np.sqrt(cin * k)
        t["_model.encoder.%d.reparam_conv.bias" % i] = rng.standard_normal(cout) * 0.1
    for name in ("weight_ih", "weight_hh"):
        t["_model.decoder.rnn." + name] = rng.standard_normal((4 * hidden, hidden)) / np.sqrt(hidden)
    for name in ("bias_ih", "bias_hh"):
        t["_model.decoder.rnn." + name] = rng.standard_normal(4 * hidden) * 0.1
    t["_model.decoder.decoder.2.weight"] = rng.standard_normal((1, hidden)) * 0.1
    t["_model.decoder.decoder.2.bias"] = np.array([0.2])
    return t


def hparams():
    return dict(n_window=512, lstm_input=128, lstm_hidden=128, layers=LAYERS)


class VadReferenceTest(unittest.TestCase):
    def test_magnitudes_match_fft_with_a_fourier_basis(self):
        n = np.arange(256)
        bins = np.arange(129)[:, None]
        basis = np.concatenate([np.cos(2 * np.pi * bins * n / 256), -np.sin(2 * np.pi * bins * n / 256)])
        tensors = {"_model.stft.forward_basis_buffer": basis[:, None, :]}
        r = ref.VadReference(ref.VadModel(hparams(), tensors, {}), engine_precision=False)
        window = np.random.default_rng(1).standard_normal(512)
        mag = r.magnitude(window)
        padded = np.pad(window, 64, mode="reflect")
        expected = np.stack([np.abs(np.fft.rfft(padded[t * 128:t * 128 + 256])) for t in range(4)], axis=1)
        np.testing.assert_allclose(mag, expected, rtol=1e-9, atol=1e-9)

    def test_convolution_and_lstm_match_torch(self):
        rng = np.random.default_rng(2)
        t = random_tensors(rng)
        r = ref.VadReference(ref.VadModel(hparams(), t, {}), engine_precision=False)
        x = rng.standard_normal((129, 4))
        w0 = t["_model.encoder.0.reparam_conv.weight"]
        w1 = t["_model.encoder.1.reparam_conv.weight"]
        got = r.conv1d(np.maximum(r.conv1d(x, w0, 1, 1), 0), w1, 2, 1)
        first = torch.nn.functional.conv1d(torch.from_numpy(x)[None], torch.from_numpy(w0), padding=1)
        expected = torch.nn.functional.conv1d(torch.relu(first), torch.from_numpy(w1), stride=2, padding=1)[0]
        np.testing.assert_allclose(got, expected.numpy(), rtol=1e-10, atol=1e-10)

        cell = torch.nn.LSTMCell(128, 128).double()
        with torch.no_grad():
            for name in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
                getattr(cell, name).copy_(torch.from_numpy(t["_model.decoder.rnn." + name]))
        inp, h, c = (rng.standard_normal(128) for _ in range(3))
        h1, c1 = r.lstm(inp, h, c)
        eh, ec = cell(torch.from_numpy(inp)[None], (torch.from_numpy(h)[None], torch.from_numpy(c)[None]))
        np.testing.assert_allclose(h1, eh[0].detach().numpy(), rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(c1, ec[0].detach().numpy(), rtol=1e-10, atol=1e-12)

    def test_reads_a_written_file_and_carries_the_state(self):
        rng = np.random.default_rng(3)
        t = random_tensors(rng)
        f16 = {"_model.stft.forward_basis_buffer", "_model.decoder.decoder.2.weight"} | {
            "_model.encoder.%d.reparam_conv.weight" % i for i in range(4)}
        blob = struct.pack("<Ii", ref.MAGIC, 4) + b"test" + struct.pack("<3i", 5, 1, 0) + struct.pack("<3i", 512, 64, 4)
        for layer in LAYERS:
            blob += struct.pack("<3i", *layer)
        blob += struct.pack("<4i", 128, 128, 128, 1)
        for name, value in t.items():
            ttype = ref.T_F16 if name in f16 else ref.T_F32
            ne = tuple(reversed(value.shape))
            blob += struct.pack("<3i", len(ne), len(name), ttype) + struct.pack("<%di" % len(ne), *ne) + name.encode()
            blob += value.astype(np.float16 if ttype == ref.T_F16 else np.float32).tobytes()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "vad.bin")
            with open(path, "wb") as f:
                f.write(blob)
            model = ref.read_vad_model(path)
        self.assertEqual(model.hparams["version"], "5.1.0")
        self.assertEqual(model.tensors["_model.encoder.2.reparam_conv.weight"].shape, (64, 64, 3))
        r = ref.VadReference(model)
        samples = rng.standard_normal(3 * 512 + 100) * 0.3
        probs = r.probs(samples)
        self.assertEqual(len(probs), 4)
        # The second window alone (fresh state) differs from the second window after the first.
        alone = r.probs(samples[512:1024])
        self.assertGreater(abs(alone[0] - probs[1]), 1e-6)


if __name__ == "__main__":
    unittest.main()
