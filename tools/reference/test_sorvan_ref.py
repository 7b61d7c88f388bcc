#!/usr/bin/python3
"""Self-test of the reference model: spectrogram against a plain DFT, model
file round trips for every supported element type, quantized blocks built by
hand, and the decoder's cache semantics on a small random model.

Run: /usr/bin/python3 -m unittest discover -s tools/reference -p 'test_*.py'
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sorvan_ref as ref  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sorvan_ref.py")


def triangular_bank(n_filters=80, n_bins=201):
    edges = np.linspace(0, n_bins - 1, n_filters + 2)
    k = np.arange(n_bins)
    bank = np.zeros((n_filters, n_bins))
    for m in range(n_filters):
        rise = (k - edges[m]) / (edges[m + 1] - edges[m])
        fall = (edges[m + 2] - k) / (edges[m + 2] - edges[m + 1])
        bank[m] = np.maximum(0, np.minimum(rise, fall))
    return bank.astype(np.float32)


def tiny_hparams(ftype):
    return dict(n_vocab=96, n_audio_ctx=8, n_audio_state=64, n_audio_head=2, n_audio_layer=1,
                n_text_ctx=16, n_text_state=64, n_text_head=2, n_text_layer=2, n_mels=8, ftype=ftype)


def random_tensors(hp, seed=0):
    rng = np.random.default_rng(seed)
    tensors = {}
    for name, (ne, role) in ref.tensor_shapes(hp).items():
        scale = 1.0 if "ln" in name and name.endswith("weight") else 0.2
        base = 1.0 if scale == 1.0 else 0.0
        tensors[name] = (base + scale * rng.standard_normal(list(reversed(ne)))).astype(np.float32)
    return tensors


VOCAB = [b"", b"a", b"\xff\x00\x80", "é".encode()] + [b"t%d" % i for i in range(60)]


class Spectrogram(unittest.TestCase):
    def test_stft_matches_plain_dft(self):
        rng = np.random.default_rng(1)
        bank = triangular_bank()
        for n in (0, 100, 200, 201, 3000):
            with self.subTest(n=n):
                x = (0.3 * rng.standard_normal(n)).astype(np.float32)
                a, n_len_a = ref.log_mel(x, bank, use_dft=False)
                b, n_len_b = ref.log_mel(x, bank, use_dft=True)
                self.assertEqual(a.shape, b.shape)
                self.assertEqual(n_len_a, n_len_b)
                self.assertLessEqual(np.abs(a - b).max(), 1e-5)

    def test_power_matches_explicit_sum(self):
        # One frame summed term by term, in the textbook form.
        rng = np.random.default_rng(2)
        x = rng.standard_normal(1000)
        padded = ref.pad_signal(x)
        frame = 3
        seg = padded[frame * 160: frame * 160 + 400] * (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400))
        want = np.abs(np.exp(-2j * np.pi * np.outer(np.arange(201), np.arange(400)) / 400) @ seg) ** 2
        got = ref.power_spectrum(padded, 5, 201)[frame]
        self.assertLessEqual(np.abs(got - want).max(), 1e-9 * want.max())

    def test_frame_counts(self):
        for n, want in ((480000, (6000, 2999)), (16000, (3100, 99)), (0, (3000, 0)), (1, (3000, 0)),
                        (100, (3000, 1)), (200, (3001, 1))):
            self.assertEqual(ref.mel_frame_counts(n), want, n)

    def test_silence_is_flat(self):
        mel, _ = ref.log_mel(np.zeros(500, np.float32), triangular_bank())
        self.assertTrue(np.all(mel == np.float32(-1.5)))

    def test_head_reflection(self):
        long = ref.pad_signal(np.arange(300, dtype=np.float64))
        self.assertEqual(list(long[:3]), [200, 199, 198])
        self.assertEqual(long[199], 1)
        self.assertEqual(long[200], 0)
        short = ref.pad_signal(np.arange(1, 7, dtype=np.float64))  # samples 1 … 6
        self.assertTrue(np.all(short[:195] == 0))
        self.assertEqual(list(short[195:200]), [6, 5, 4, 3, 2])
        self.assertEqual(len(short), 6 + 480400)


class Blocks(unittest.TestCase):
    def test_q4_0_known_blocks(self):
        zeros = ref.quantize(np.zeros(32, np.float32), ref.T_Q4_0)
        # d = 0 / -8 is a negative zero; every nibble is 8.
        self.assertEqual(np.frombuffer(zeros[:2], "<f2")[0], 0)
        self.assertEqual(zeros[2:], b"\x88" * 16)
        self.assertTrue(np.all(ref.dequantize(zeros, ref.T_Q4_0, 32) == 0))
        x = np.linspace(-1.5, 1.5, 32).astype(np.float32)
        x[5] = 2.0
        raw = ref.quantize(x, ref.T_Q4_0)
        self.assertEqual(np.frombuffer(raw[:2], "<f2")[0], np.float16(-0.25))
        self.assertEqual(raw[2 + 5] & 0x0F, 0)
        self.assertEqual(ref.dequantize(raw, ref.T_Q4_0, 32)[5], 2.0)

    def test_q8_0_rounds_halves_away_from_zero(self):
        x = np.zeros(32, np.float32)
        x[:4] = [127, 63.5, -63.5, 0.5]
        y = ref.dequantize(ref.quantize(x, ref.T_Q8_0), ref.T_Q8_0, 32)
        self.assertEqual(list(y[:4]), [127, 64, -64, 1])

    def test_hand_built_blocks(self):
        one, half = struct.pack("<e", 1.0), struct.pack("<e", 0.5)
        qs = bytes([0x21] + [0x00] * 15)  # element 0 → 1, element 16 → 2
        cases = [
            (ref.T_Q4_0, one + qs, {0: 1 - 8, 16: 2 - 8, 1: -8}),
            (ref.T_Q4_1, half + one + qs, {0: 0.5 + 1, 16: 1.0 + 1, 1: 1}),
            (ref.T_Q5_0, one + struct.pack("<I", 1 | 1 << 16 | 1 << 31) + qs, {0: 17 - 16, 16: 18 - 16, 31: 0, 1: -16}),
            (ref.T_Q5_1, half + one + struct.pack("<I", 1 << 16) + qs, {0: 0.5 + 1, 16: 9 + 1, 2: 1}),
            (ref.T_Q8_0, half + bytes([0x7F, 0x80, 0xFF] + [0] * 29), {0: 63.5, 1: -64, 2: -0.5, 3: 0}),
        ]
        for ttype, block, want in cases:
            with self.subTest(ttype=ref.TYPE_NAMES[ttype]):
                self.assertEqual(len(block), ref.TYPE_BLOCKS[ttype][1])
                y = ref.dequantize(block, ttype, 32)
                for i, v in want.items():
                    self.assertEqual(y[i], v, i)


def half(b, i):
    return float(np.frombuffer(bytes(b[i:i + 2]), "<f2")[0])


def scalar_k_block(ttype, b):
    """One K-quant block dequantized by plain loops over its layout."""
    y = [0.0] * 256
    if ttype == ref.T_Q2_K:
        d, dmin = half(b, 80), half(b, 82)
        for n in range(2):
            for p in range(4):
                for l in range(32):
                    e = 128 * n + 32 * p + l
                    q = (b[16 + 32 * n + l] >> (2 * p)) & 3
                    sc = b[e // 16]
                    y[e] = d * (sc & 0xF) * q - dmin * (sc >> 4)
    elif ttype == ref.T_Q3_K:
        d, sb = half(b, 108), b[96:108]
        s = []
        for j in range(16):
            low = sb[j] & 0xF if j < 8 else sb[j - 8] >> 4
            s.append(low | (((sb[8 + j % 4] >> (2 * (j // 4))) & 3) << 4))
        for n in range(2):
            for p in range(4):
                for l in range(32):
                    e = 128 * n + 32 * p + l
                    q = (b[32 + 32 * n + l] >> (2 * p)) & 3
                    value = q if (b[l] >> (4 * n + p)) & 1 else q - 4
                    y[e] = d * (s[e // 16] - 32) * value
    elif ttype in (ref.T_Q4_K, ref.T_Q5_K):
        d, dmin, q = half(b, 0), half(b, 2), b[4:16]

        def scale_min(j):
            if j < 4:
                return q[j] & 63, q[j + 4] & 63
            return (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4), (q[j + 4] >> 4) | ((q[j] >> 6) << 4)

        qs = b[48:176] if ttype == ref.T_Q5_K else b[16:144]
        for k in range(4):
            for l in range(32):
                for h in range(2):
                    v = (qs[32 * k + l] >> (4 * h)) & 0xF
                    if ttype == ref.T_Q5_K and (b[16 + l] >> (2 * k + h)) & 1:
                        v += 16
                    sc, m = scale_min(2 * k + h)
                    y[64 * k + 32 * h + l] = d * sc * v - dmin * m
    elif ttype == ref.T_Q6_K:
        d = half(b, 208)
        scales = np.frombuffer(bytes(b[192:208]), np.int8)
        for n in range(2):
            ql, qh, sc = b[64 * n:], b[128 + 32 * n:], scales[8 * n:]
            for l in range(32):
                i = l // 16
                q1 = (ql[l] & 0xF) | ((qh[l] & 3) << 4)
                q2 = (ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)
                q3 = (ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)
                q4 = (ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)
                base = 128 * n
                y[base + l] = d * sc[i] * (q1 - 32)
                y[base + l + 32] = d * sc[i + 2] * (q2 - 32)
                y[base + l + 64] = d * sc[i + 4] * (q3 - 32)
                y[base + l + 96] = d * sc[i + 6] * (q4 - 32)
    return np.array(y)


class KQuantBlocks(unittest.TestCase):
    # Byte offsets of the half-precision scales of each block type.
    HALVES = {ref.T_Q2_K: (80, 82), ref.T_Q3_K: (108,), ref.T_Q4_K: (0, 2), ref.T_Q5_K: (0, 2),
              ref.T_Q6_K: (208,)}

    def test_vector_form_matches_plain_loops(self):
        rng = np.random.default_rng(6)
        for ttype, at in self.HALVES.items():
            with self.subTest(ttype=ref.TYPE_NAMES[ttype]):
                size = ref.TYPE_BLOCKS[ttype][1]
                blocks = rng.integers(0, 256, (3, size), dtype=np.uint8)
                for i in at:
                    blocks[:, i:i + 2] = np.frombuffer(
                        rng.uniform(-0.1, 0.1, 3).astype("<f2").tobytes(), np.uint8).reshape(3, 2)
                got = ref.dequantize(blocks.tobytes(), ttype, 3 * 256).reshape(3, 256)
                for k in range(3):
                    want = scalar_k_block(ttype, [int(v) for v in blocks[k]])
                    self.assertLessEqual(np.abs(got[k] - want).max(), 1e-6 * max(1.0, np.abs(want).max()))


QUANT_FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                              "tests", "data", "quants")


@unittest.skipUnless(os.path.isdir(QUANT_FIXTURES), "tests/data/quants not found")
class BlockFixtures(unittest.TestCase):
    """The block fixtures come from a separate model of the quantizers:
    the blocks must dequantize to its values, and the 32-element block
    quantizers here must produce its bytes."""

    TYPES = {"q4_0": ref.T_Q4_0, "q4_1": ref.T_Q4_1, "q5_0": ref.T_Q5_0, "q5_1": ref.T_Q5_1, "q8_0": ref.T_Q8_0,
             "q2_K": ref.T_Q2_K, "q3_K": ref.T_Q3_K, "q4_K": ref.T_Q4_K, "q5_K": ref.T_Q5_K, "q6_K": ref.T_Q6_K}

    def test_agrees_with_fixtures(self):
        for name, ttype in self.TYPES.items():
            with self.subTest(type=name):
                with open(os.path.join(QUANT_FIXTURES, name + ".bin"), "rb") as f:
                    data = f.read()
                n, nbytes = struct.unpack("<II", data[:8])
                x = np.frombuffer(data[8:8 + 4 * n], "<f4")
                blocks = data[8 + 4 * n:8 + 4 * n + nbytes]
                want = np.frombuffer(data[8 + 4 * n + nbytes:], "<f4")
                self.assertTrue(np.array_equal(ref.dequantize(blocks, ttype, n), want))
                if ref.TYPE_BLOCKS[ttype][0] == 32:
                    self.assertEqual(ref.quantize(x, ttype), blocks)


class ModelFile(unittest.TestCase):
    # Largest error of a round trip, per block, as a fraction of the block's range.
    BOUNDS = {0: 0.0, 1: 1e-3, 2: 1 / 8 + 1e-3, 3: 1 / 15 + 2e-3, 8: 1 / 16 + 1e-3, 9: 1 / 31 + 2e-3,
              7: 1 / 127 + 1e-3}

    def round_trip(self, ftype):
        hp = tiny_hparams(ftype)
        tensors = random_tensors(hp)
        filters = triangular_bank(8, 201)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "m.bin")
            ref.write_model(path, hp, filters, VOCAB, dict(reversed(list(tensors.items()))))
            model = ref.read_model(path)
        return hp, tensors, filters, model

    def test_round_trip_every_type(self):
        for ftype, bound in self.BOUNDS.items():
            with self.subTest(ftype=ftype):
                hp, tensors, filters, model = self.round_trip(ftype)
                self.assertEqual(model.hparams, hp)
                self.assertEqual(model.qntvr, 1)
                self.assertTrue(np.array_equal(model.filters, filters))
                self.assertEqual(model.vocab, VOCAB)
                self.assertEqual(set(model.tensors), set(tensors))
                weight_type = ref.FTYPE_TO_TYPE[ftype]
                for name, x in tensors.items():
                    y = model.tensors[name]
                    self.assertEqual(y.shape, x.shape, name)
                    stored = model.types[name]
                    if stored in (ref.T_F32,):
                        self.assertTrue(np.array_equal(x, y), name)
                        continue
                    self.assertIn(stored, (weight_type, ref.T_F16), name)
                    blocks_x, blocks_y = x.reshape(-1, 32), y.reshape(-1, 32)
                    span = np.ptp(blocks_x, axis=1) + np.abs(blocks_x).max(axis=1)
                    b = self.BOUNDS[1] if stored == ref.T_F16 else bound
                    err = np.abs(blocks_x - blocks_y).max(axis=1)
                    self.assertTrue(np.all(err <= b * span + 1e-7), name)

    def test_rejects_bad_files(self):
        hp = tiny_hparams(1)
        tensors = random_tensors(hp)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "m.bin")
            ref.write_model(path, hp, triangular_bank(8), VOCAB, tensors)
            with open(path, "rb") as f:
                data = f.read()
        bad_magic = b"XXXX" + bytes(data[4:])
        with self.assertRaisesRegex(ValueError, "magic"):
            ref.read_model(bad_magic)
        bad_ftype = bytes(data[:44]) + struct.pack("<i", 4) + bytes(data[48:])
        with self.assertRaisesRegex(ValueError, "ftype"):
            ref.read_model(bad_ftype)
        name = b"encoder.ln_post.bias"
        renamed = bytes(data).replace(name, b"encoder.ln_post.xxxx")
        with self.assertRaisesRegex(ValueError, "unknown tensor"):
            ref.read_model(renamed)
        with self.assertRaisesRegex(ValueError, "ends early|missing"):
            ref.read_model(bytes(data[:-10]))

    def test_random_model_parts(self):
        bank = ref.triangular_mel_bank()
        self.assertEqual(bank.shape, (80, 201))
        self.assertTrue(np.all(bank >= 0) and np.all(bank.max(axis=1) > 0))
        hp = tiny_hparams(7)
        tensors = ref.random_model_tensors(hp, seed=1)
        shapes = ref.tensor_shapes(hp)
        self.assertEqual(set(tensors), set(shapes))
        for name, x in tensors.items():
            self.assertEqual(list(x.shape), list(reversed(shapes[name][0])), name)
        self.assertAlmostEqual(float(tensors["encoder.blocks.0.mlp.0.weight"].std()), 1 / 8, delta=0.01)

    def test_header_only_file_keeps_the_filter_bank(self):
        hp = tiny_hparams(0)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "m.bin")
            ref.write_model(path, hp, triangular_bank(8), [], {})
            model = ref.read_model(path)
        self.assertEqual(model.tensors, {})
        self.assertEqual(model.filters.shape, (8, 201))


class Network(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        hp = tiny_hparams(0)
        cls.model = ref.Model(hp, 0, triangular_bank(8), VOCAB, random_tensors(hp, seed=3))
        cls.net = ref.Reference(cls.model)
        rng = np.random.default_rng(4)
        cls.mel = rng.standard_normal((8, 40)).astype(np.float32)

    def test_encoder_shapes_and_window(self):
        with torch.no_grad():
            enc = self.net.encode(self.mel)
            self.assertEqual(tuple(enc.shape), (8, 64))
            self.assertEqual(tuple(self.net.encode(self.mel, audio_ctx=4).shape), (4, 64))
            # Frames past the end of the spectrogram are zeros.
            tail = self.net.encode(self.mel, offset=36)
            padded = np.concatenate([self.mel[:, 36:], np.zeros((8, 12), np.float32)], axis=1)
            self.assertTrue(torch.allclose(tail, self.net.encode(padded), atol=1e-12))
            # Layer norm leaves each position with zero mean before its affine part.
            self.assertTrue(torch.isfinite(enc).all())

    def test_conv_front_end_matches_explicit_sums(self):
        w = self.model.tensors
        x = self.net.encoder_input(self.mel, 0, 8).numpy()
        padded = np.pad(x, ((0, 0), (1, 1)))
        conv = np.einsum("oik,itk->ot", w["encoder.conv1.weight"],
                         np.stack([padded[:, k:k + 16] for k in range(3)], axis=2).transpose(0, 1, 2))
        conv += w["encoder.conv1.bias"].reshape(-1, 1)
        want = 0.5 * conv * (1 + np.tanh(np.sqrt(2 / np.pi) * (conv + 0.044715 * conv ** 3)))
        got = ref.gelu(torch.nn.functional.conv1d(torch.from_numpy(x)[None], self.net.w["encoder.conv1.weight"],
                                                  self.net.w["encoder.conv1.bias"].reshape(-1), padding=1), False)
        self.assertLessEqual(np.abs(got[0].numpy() - want).max(), 1e-9)

    def test_incremental_decoding_matches_one_pass(self):
        tokens = [50, 7, 9, 31, 2, 60]
        with torch.no_grad():
            enc = self.net.encode(self.mel)
            whole = ref.Sequence(self.net, enc).decode(tokens)
            seq = ref.Sequence(self.net, enc)
            steps = torch.cat([seq.decode(tokens[:3])] + [seq.decode([t]) for t in tokens[3:]])
            self.assertLessEqual(float((whole - steps).abs().max()), 1e-10)
            # Rewinding to position 4 replaces the cached tail.
            again = seq.decode(tokens[4:], n_past=4)
            self.assertLessEqual(float((again - whole[4:]).abs().max()), 1e-10)
            # A later token never changes an earlier token's logits.
            other = ref.Sequence(self.net, enc).decode(tokens[:5] + [11])
            self.assertLessEqual(float((other[:5] - whole[:5]).abs().max()), 1e-10)
            self.assertGreater(float((other[5] - whole[5]).abs().max()), 1e-3)

    def test_batch_step_matches_single_sequences(self):
        with torch.no_grad():
            for flash in (False, True):
                enc = self.net.encode(self.mel, flash=flash)
                base = ref.Sequence(self.net, enc, flash)
                base.decode([50, 7, 9])
                seqs = [base.copy() for _ in range(3)]
                for s, token in zip(seqs, (14, 12, 13)):
                    s.decode([token])
                batch = ref.decode_batch(seqs, [20, 21, 22])
                for b, (prefix, token) in enumerate(zip(([14], [12], [13]), (20, 21, 22))):
                    alone = ref.Sequence(self.net, enc, flash).decode([50, 7, 9] + prefix + [token])[-1]
                    self.assertLessEqual(float((batch[b] - alone).abs().max()), 1e-10, (flash, b))

    def test_attention_matches_per_head_loops(self):
        rng = np.random.default_rng(8)
        q, k, v = rng.standard_normal((3, 64)), rng.standard_normal((5, 64)), rng.standard_normal((5, 64))
        mask = np.where(rng.random((3, 5)) < 0.3, -np.inf, 0.0)
        mask[:, 0] = 0
        want = np.zeros((3, 64))
        for h in range(2):
            cols = slice(32 * h, 32 * h + 32)
            for i in range(3):
                scores = [0.2 * float(q[i, cols] @ k[j, cols]) + mask[i, j] for j in range(5)]
                e = np.exp(np.array(scores) - max(scores))
                want[i, cols] = (e / e.sum()) @ v[:, cols]
        got = self.net.attention(*(torch.from_numpy(t) for t in (q, k, v)), 2, 0.2, torch.from_numpy(mask))
        self.assertLessEqual(np.abs(got.numpy() - want).max(), 1e-12)

    def test_flash_padding_adds_zero_cells(self):
        with torch.no_grad():
            q = torch.randn(3, 64, dtype=torch.float64)
            k = torch.randn(5, 64, dtype=torch.float64)
            v = torch.randn(5, 64, dtype=torch.float64)
            # Zero keys score 0 and zero values add nothing: same as explicit zero rows.
            a = self.net.attention(q, k, v, 2, 0.125, zero_cells=3)
            b = self.net.attention(q, torch.cat([k, torch.zeros(3, 64, dtype=torch.float64)]),
                                   torch.cat([v, torch.zeros(3, 64, dtype=torch.float64)]), 2, 0.125)
            self.assertLessEqual(float((a - b).abs().max()), 1e-12)


def demo_model():
    """The trained demo model the repository ships."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = os.path.join(root, "models", "demo-en-q8_0.bin")
    return path if os.path.exists(path) else None


@unittest.skipUnless(demo_model(), "models/demo-en-q8_0.bin not found")
class TrainedModel(unittest.TestCase):
    def test_loads_encodes_and_decodes(self):
        model = ref.read_model(demo_model())
        hp = model.hparams
        self.assertEqual(len(model.tensors), 11 + 15 * hp["n_audio_layer"] + 24 * hp["n_text_layer"])
        self.assertEqual(model.filters.shape, (hp["n_mels"], 201))
        net = ref.Reference(model, torch.float32)
        t = np.arange(16000 * 2) / 16000
        speech_like = (0.3 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 3 * t) > 0)).astype(np.float32)
        mel, n_len = ref.log_mel(speech_like, model.filters)
        self.assertEqual(n_len, 199)
        with torch.no_grad():
            enc = net.encode(mel)
            self.assertEqual(tuple(enc.shape), (hp["n_audio_ctx"], hp["n_audio_state"]))
            self.assertTrue(torch.isfinite(enc).all())
            logits = ref.Sequence(net, enc).decode([50258, 50259, 50359, 50363])
        # Logits of a trained model: finite, spread over a few units to tens.
        self.assertTrue(torch.isfinite(logits).all())
        self.assertGreater(float(logits.std()), 0.5)
        self.assertLess(float(logits.abs().max()), 1e3)


class EnginePrecision(unittest.TestCase):
    def test_q8_round_matches_block_quantizer(self):
        x = np.random.default_rng(9).standard_normal((4, 96)).astype(np.float32)
        want = ref.dequantize(ref.quantize(x, ref.T_Q8_0), ref.T_Q8_0, x.size).reshape(x.shape)
        got = ref.q8_round(torch.from_numpy(x)).numpy()
        self.assertTrue(np.array_equal(got, want))

    def test_rounding_stays_close_to_the_exact_formulas(self):
        # The engine's half-precision and Q8_0 operands move the logits by
        # far less than their spread, but they do move them.
        for ftype, bound in ((0, 0.01), (1, 0.01), (7, 0.1)):
            with self.subTest(ftype=ftype):
                hp = tiny_hparams(ftype)
                with tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "m.bin")
                    ref.write_model(path, hp, triangular_bank(8), VOCAB, ref.random_model_tensors(hp, 2))
                    model = ref.read_model(path)
                mel = np.random.default_rng(10).standard_normal((8, 16)).astype(np.float32)
                out = []
                with torch.no_grad():
                    for ep in (False, True):
                        net = ref.Reference(model, engine_precision=ep)
                        out.append(ref.Sequence(net, net.encode(mel)).decode([5, 6, 7]))
                spread = float(out[0].std())
                diff = float((out[0] - out[1]).abs().max())
                self.assertGreater(diff, 0)
                self.assertLess(diff, bound * spread)


    def test_convolution_rounds_operands_of_half_kernels_only(self):
        # Under engine precision an F32 kernel convolves in full precision
        # (only the activation's table rounds), an F16 kernel convolves
        # binary16 operands.
        x = torch.from_numpy(np.random.default_rng(11).standard_normal((1, 8, 16)))
        for ftype, rounded in ((0, False), (1, True)):
            with self.subTest(ftype=ftype):
                hp = tiny_hparams(ftype)
                with tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "m.bin")
                    ref.write_model(path, hp, triangular_bank(8), VOCAB, ref.random_model_tensors(hp, 2))
                    model = ref.read_model(path)
                net = ref.Reference(model, engine_precision=True)
                got = net.conv(x, "encoder.conv1", 1)
                w, b = net.w["encoder.conv1.weight"], net.w["encoder.conv1.bias"].reshape(-1, 1)
                half = lambda t: t.to(torch.float16).to(t.dtype)
                operands = (half(x), half(w)) if rounded else (x, w)
                want = ref.gelu(torch.nn.functional.conv1d(*operands, padding=1) + b, True)
                self.assertTrue(torch.equal(got, want))
                exact = ref.gelu(torch.nn.functional.conv1d(x, w, padding=1) + b, True)
                self.assertEqual(torch.equal(got, exact), not rounded)


class CommandLine(unittest.TestCase):
    def test_mel_encode_decode(self):
        hp = tiny_hparams(1)
        rng = np.random.default_rng(5)
        with tempfile.TemporaryDirectory() as tmp:
            model = os.path.join(tmp, "m.bin")
            ref.write_model(model, hp, triangular_bank(8), VOCAB, random_tensors(hp))
            audio = os.path.join(tmp, "a.f32")
            (0.1 * rng.standard_normal(2000)).astype("<f4").tofile(audio)
            run = lambda *a: subprocess.run([sys.executable, SCRIPT] + list(a) + ["--model", model],
                                            check=True, capture_output=True, text=True).stdout
            out = run("mel", "--audio", audio, "--out", os.path.join(tmp, "mel.f32"))
            self.assertEqual(out.split(), ["n_len_padded", "3012", "n_len", "12", "n_bands", "8"])
            mel = np.fromfile(os.path.join(tmp, "mel.f32"), "<f4").reshape(8, 3012)
            self.assertLessEqual(np.abs(mel - ref.log_mel(np.fromfile(audio, "<f4"), triangular_bank(8))[0]).max(), 0)
            run("encode", "--audio", audio, "--out", os.path.join(tmp, "enc.npy"),
                "--cross-k", os.path.join(tmp, "k.npy"), "--cross-v", os.path.join(tmp, "v.f32"))
            self.assertEqual(np.load(os.path.join(tmp, "enc.npy")).shape, (8, 64))
            self.assertEqual(np.load(os.path.join(tmp, "k.npy")).shape, (2, 8, 64))
            run("decode", "--audio", audio, "--tokens", "1,2,3;4;@2:3,4", "--out", os.path.join(tmp, "l.npy"))
            logits = np.load(os.path.join(tmp, "l.npy"))
            self.assertEqual(logits.shape, (6, 96))
            self.assertLessEqual(np.abs(logits[2:4] - logits[4:6]).max(), 1e-9)
            times = run("time", "--batch", "2", "--context", "3", "--repeat", "1").split()
            self.assertEqual(times[0::2], ["encode_ms", "decode_step_ms"])
            self.assertTrue(all(float(t) > 0 for t in times[1::2]))


if __name__ == "__main__":
    unittest.main()
