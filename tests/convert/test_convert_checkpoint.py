"""tools/convert-checkpoint on bad input: one clear message, status 1, and never an output file
(an existing one stays as it was); plus the layouts' readers on their variants (shards, F32 and
BF16 safetensors) and the filter bank it computes.

Run by CTest: /usr/bin/python3 -m unittest discover -s tests/convert.
The engine-side checks (logits, tokenizer) are in tests/sorvan/convert-checkpoint-test.cpp.
"""

import base64
import contextlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CONVERTER = os.path.join(ROOT, "tools", "convert-checkpoint")
MAKER = os.path.join(HERE, "make_checkpoint.py")
PYTHON = "/usr/bin/python3"
convert = SourceFileLoader("convert_checkpoint", CONVERTER).load_module()
sys.path.insert(0, os.path.join(ROOT, "tools", "reference"))
import sorvan_ref  # noqa: E402


class Evil:
    """Unpickling this would run a shell command."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, ("touch '%s'" % self.marker,))


def slaney_bank(n_mels):
    """The bank written another way: mel points from Slaney's piecewise scale one by one, the
    triangles as ramps between neighbouring points, each scaled by 2 / its width in Hz."""
    def to_mel(hz):
        return hz / (200.0 / 3) if hz < 1000.0 else 15.0 + np.log(hz / 1000.0) * 27.0 / np.log(6.4)

    def to_hz(mel):
        return mel * (200.0 / 3) if mel < 15.0 else 1000.0 * np.exp((mel - 15.0) * np.log(6.4) / 27.0)

    top = to_mel(8000.0)
    points = np.array([to_hz(top * i / (n_mels + 1)) for i in range(n_mels + 2)])
    freqs = np.linspace(0.0, 8000.0, 201)
    ramps = points[:, None] - freqs[None, :]
    widths = np.diff(points)
    bank = np.zeros((n_mels, 201))
    for i in range(n_mels):
        lower = -ramps[i] / widths[i]
        upper = ramps[i + 2] / widths[i + 1]
        bank[i] = np.maximum(0.0, np.minimum(lower, upper)) * 2.0 / (points[i + 2] - points[i])
    return bank


def run_in_process(args):
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        status = convert.main(args)
    return status, err.getvalue()


class ConverterInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="sorvan-convert-")
        subprocess.run([PYTHON, MAKER, cls.base], check=True)
        cls.ckpt = torch.load(os.path.join(cls.base, "model.pt"), weights_only=True)
        cls.good = os.path.join(cls.base, "good.bin")
        status, err = run_in_process([os.path.join(cls.base, "model.pt"), cls.good, "--vocab",
                                      os.path.join(cls.base, "ranks.tiktoken")])
        assert status == 0, err

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=self.base)

    def tearDown(self):
        shutil.rmtree(self.dir)

    # ---- input makers ----

    def pytorch(self, dims=None, state=None, extra=None):
        path = os.path.join(self.dir, "model.pt")
        ckpt = {"dims": dict(self.ckpt["dims"]) if dims is None else dims,
                "model_state_dict": dict(self.ckpt["model_state_dict"]) if state is None else state}
        if extra:
            ckpt.update(extra)
        torch.save(ckpt, path)
        return path

    def state_with(self, change):
        state = dict(self.ckpt["model_state_dict"])
        change(state)
        return state

    def dims_with(self, change):
        dims = dict(self.ckpt["dims"])
        change(dims)
        return dims

    def ranks(self, drop_last=False, bad_line=False):
        with open(os.path.join(self.base, "ranks.tiktoken"), "rb") as f:
            lines = f.read().splitlines()
        if drop_last:
            lines = lines[:-1]
        if bad_line:
            lines[10] = b"!!notbase64!! 10"
        path = os.path.join(self.dir, "ranks.tiktoken")
        with open(path, "wb") as f:
            f.write(b"\n".join(lines) + b"\n")
        return path

    def transformers(self, edit=None):
        folder = os.path.join(self.dir, "hf")
        shutil.copytree(os.path.join(self.base, "hf"), folder)
        if edit:
            edit(folder)
        return folder

    # ---- the check every bad case shares ----

    def assert_refused(self, args, fragment):
        out = os.path.join(self.dir, "out.bin")
        with open(out, "wb") as f:
            f.write(b"previous contents")
        status, err = run_in_process(args[:1] + [out] + args[1:])
        self.assertEqual(status, 1, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("convert-checkpoint: "), err)
        self.assertIn(fragment, err)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"previous contents")
        leftovers = [n for n in os.listdir(self.dir) if n.startswith(".convert-checkpoint-")]
        self.assertEqual(leftovers, [])

    def test_malformed_inputs(self):
        s = 64
        cases = [
            ("missing tensor", lambda: [self.pytorch(state=self.state_with(lambda d: d.pop("decoder.ln.bias"))),
                                        "--vocab", self.ranks()], "missing tensor in checkpoint: decoder.ln.bias"),
            ("extra tensor", lambda: [self.pytorch(state=self.state_with(
                lambda d: d.__setitem__("decoder.extra.weight", torch.zeros(3)))), "--vocab", self.ranks()],
             "unexpected tensor in checkpoint: decoder.extra.weight"),
            ("wrong shape", lambda: [self.pytorch(state=self.state_with(
                lambda d: d.__setitem__("encoder.blocks.0.mlp.0.weight", d["encoder.blocks.0.mlp.0.weight"].T))),
                "--vocab", self.ranks()], "'encoder.blocks.0.mlp.0.weight' has shape (%d, %d), expected (%d, %d)"
             % (s, 4 * s, 4 * s, s)),
            ("unknown dims", lambda: [self.pytorch(dims=self.dims_with(lambda d: d.__setitem__("n_extra", 3))),
                                      "--vocab", self.ranks()], "unknown dims: n_extra"),
            ("missing dims", lambda: [self.pytorch(dims=self.dims_with(lambda d: d.pop("n_text_head"))),
                                      "--vocab", self.ranks()], "missing dims: n_text_head"),
            ("unsupported bands", lambda: [self.pytorch(dims=self.dims_with(lambda d: d.__setitem__("n_mels", 96))),
                                           "--vocab", self.ranks()], "n_mels 96 is not supported"),
            ("not a checkpoint", lambda: [self.write("junk.pt", os.urandom(4096)), "--vocab", self.ranks()],
             "is not a PyTorch checkpoint (a torch.save zip file)"),
            ("no dims", lambda: [self.pytorch_raw({"model_state_dict": {}}), "--vocab", self.ranks()],
             "holds no 'dims' and 'model_state_dict'"),
            ("no rank file", lambda: [self.pytorch()], "carries no vocabulary: give --vocab"),
            ("short rank file", lambda: [self.pytorch(), "--vocab", self.ranks(drop_last=True)],
             "holds 50256 text tokens (ids up to 50255); n_vocab 51865 needs ids 0 to 50256"),
            ("rank file of the other layout", lambda: [self.pytorch(dims=self.dims_with(
                lambda d: d.__setitem__("n_vocab", 51864))), "--vocab", self.ranks()],
             "has rank 50256; n_vocab 51864 has text tokens 0 to 50255 only"),
            ("vocabulary of the other layout", lambda: [self.transformers(lambda f: self.edit_json(
                f, "config.json", lambda c: c.__setitem__("vocab_size", 51864)))],
             "has id 50256; n_vocab 51864 has text tokens 0 to 50255 only"),
            ("end of text elsewhere", lambda: [self.transformers(lambda f: self.edit_json(
                f, "added_tokens.json", lambda t: t.__setitem__("<|endoftext|>", 50300)))],
             "<|endoftext|> has id 50300 in added_tokens.json"),
            ("malformed rank line", lambda: [self.pytorch(), "--vocab", self.ranks(bad_line=True)],
             "line 11 is not 'BASE64 RANK'"),
            ("vocabulary mismatch", lambda: [self.transformers(self.drop_vocab_entry)],
             "needs ids 0 to 50256"),
            ("config lacks a key", lambda: [self.transformers(lambda f: self.edit_json(
                f, "config.json", lambda c: c.pop("d_model")))], "config.json lacks d_model"),
            ("truncated safetensors", lambda: [self.transformers(lambda f: self.truncate(f, 0.5))],
             "do not fit its shape"),
            ("safetensors shorter than its header", lambda: [self.transformers(lambda f: self.truncate(f, None))],
             "runs past the end of the file"),
            ("lying header length", lambda: [self.transformers(lambda f: self.set_header_length(f, 1 << 40))],
             "header length 1099511627776 runs past the end of the file"),
            ("lying data offsets", lambda: [self.transformers(lambda f: self.edit_header(
                f, lambda h: h["model.decoder.layer_norm.bias"].__setitem__("data_offsets", [0, 1 << 30])))],
             "'model.decoder.layer_norm.bias' data_offsets [0, 1073741824] do not fit"),
            ("unsupported dtype", lambda: [self.transformers(lambda f: self.edit_header(
                f, lambda h: h["model.decoder.layer_norm.bias"].__setitem__("dtype", "I64")))],
             "unsupported dtype 'I64'"),
            ("extra transformers tensor", lambda: [self.transformers(lambda f: self.edit_header(
                f, lambda h: h.__setitem__("model.encoder.extra.weight", dict(h["model.decoder.layer_norm.bias"]))))],
             "unexpected tensor in checkpoint: model.encoder.extra.weight"),
            ("untied output projection", lambda: [self.transformers(lambda f: self.edit_header(
                f, lambda h: h.__setitem__("proj_out.weight", dict(h["model.encoder.conv1.weight"]))))],
             "proj_out.weight differs from the token embedding"),
            ("shard outside the folder", lambda: [self.transformers(self.index_outside)], "outside the folder"),
            ("rank file for a transformers folder", lambda: [self.transformers(), "--vocab", self.ranks()],
             "--vocab is for PyTorch checkpoints"),
            ("no input", lambda: [os.path.join(self.dir, "absent.pt")], "no such file or folder"),
            ("quantizer fails", lambda: [self.transformers(), "--type", "q8_0", "--quantize-tool", "/bin/false"],
             "quantizing to q8_0 failed"),
        ]
        for name, make, fragment in cases:
            with self.subTest(name):
                self.assert_refused(make(), fragment)
                for entry in os.listdir(self.dir):
                    path = os.path.join(self.dir, entry)
                    shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)

    def test_output_folder_must_exist(self):
        status, err = run_in_process([os.path.join(self.base, "hf"), os.path.join(self.dir, "no", "out.bin")])
        self.assertEqual(status, 1)
        self.assertIn("output folder", err)

    def test_a_pickle_that_asks_for_code_is_refused_without_running_it(self):
        marker = os.path.join(self.dir, "ran")
        path = self.pytorch(extra={"hook": Evil(marker)})
        out = os.path.join(self.dir, "out.bin")
        done = subprocess.run([PYTHON, CONVERTER, path, out, "--vocab", self.ranks()], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("refused by weights-only unpickling", done.stderr)
        self.assertNotIn("weights_only` set to `False", done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        self.assertFalse(os.path.exists(marker), "the checkpoint ran a command")
        self.assertFalse(os.path.exists(out))

    def test_sharded_f32_and_bf16_safetensors(self):
        sharded = os.path.join(self.dir, "sharded")
        subprocess.run([PYTHON, MAKER, sharded, "--shards", "3", "--safetensors-dtype", "F32"], check=True)
        out = os.path.join(self.dir, "sharded.bin")
        status, err = run_in_process([os.path.join(sharded, "hf"), out])
        self.assertEqual(status, 0, err)
        with open(out, "rb") as a, open(self.good, "rb") as b:
            self.assertTrue(a.read() == b.read(), "F32 shards of the same weights give another file")
        # BF16 keeps the upper half of each f32.
        values = np.array([[1.0, -2.5, 3.140625], [1e-3, 65504.0, -0.0]], dtype=np.float32)
        path = os.path.join(self.dir, "bf16.safetensors")
        raw = (values.view(np.uint32) >> 16).astype("<u2").tobytes()
        head = json.dumps({"__metadata__": {"format": "pt"},
                           "t": {"dtype": "BF16", "shape": [2, 3], "data_offsets": [0, len(raw)]}}).encode()
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(head)) + head + raw)
        got = convert.read_safetensors(path)["t"]
        want = (values.view(np.uint32) & 0xFFFF0000).view(np.float32)
        np.testing.assert_array_equal(got, want)

    def test_filter_bank(self):
        # The demo model's bank was computed by its training code's own Slaney formulas.
        demo = sorvan_ref.read_model(os.path.join(ROOT, "models", "demo-en-q8_0.bin"), load_tensors=False)
        np.testing.assert_array_equal(convert.mel_filters(80), demo.filters)
        for n_mels in (80, 128):
            np.testing.assert_allclose(convert.mel_filters(n_mels), slaney_bank(n_mels), rtol=1e-6, atol=1e-10)

    # ---- edits of the inputs ----

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def pytorch_raw(self, obj):
        path = os.path.join(self.dir, "raw.pt")
        torch.save(obj, path)
        return path

    @staticmethod
    def edit_json(folder, name, change):
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        change(data)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False)

    def drop_vocab_entry(self, folder):
        self.edit_json(folder, "vocab.json", lambda v: v.pop(next(t for t, i in v.items() if i == 50256)))

    @staticmethod
    def truncate(folder, fraction):
        path = os.path.join(folder, "model.safetensors")
        with open(path, "rb") as f:
            data = f.read()
        (n,) = struct.unpack_from("<Q", data)
        keep = int(len(data) * fraction) if fraction else 8 + n // 2
        with open(path, "wb") as f:
            f.write(data[:keep])

    @staticmethod
    def set_header_length(folder, n):
        path = os.path.join(folder, "model.safetensors")
        with open(path, "r+b") as f:
            f.write(struct.pack("<Q", n))

    @staticmethod
    def edit_header(folder, change):
        path = os.path.join(folder, "model.safetensors")
        with open(path, "rb") as f:
            data = f.read()
        (n,) = struct.unpack_from("<Q", data)
        header = json.loads(data[8:8 + n])
        change(header)
        head = json.dumps(header).encode()
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(head)) + head + data[8 + n:])

    @staticmethod
    def index_outside(folder):
        single = os.path.join(folder, "model.safetensors")
        os.rename(single, os.path.join(folder, "part.safetensors"))
        with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
            json.dump({"weight_map": {"model.decoder.layer_norm.bias": "../part.safetensors"}}, f)


if __name__ == "__main__":
    unittest.main()
