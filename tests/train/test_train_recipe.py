"""The demo model's training recipe (tools/train): its features against the reference model's,
the targets it builds for each kind of window, and one tiny run from synthesis to a model file
the engine transcribes with."""
import fcntl
import json
import os
import random
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TRAIN = os.path.join(REPO, "tools", "train")
sys.path.insert(0, TRAIN)
sys.path.insert(0, os.path.join(REPO, "tools", "reference"))

import common  # noqa: E402
import sorvan_ref  # noqa: E402
import train  # noqa: E402
from common import TOK_BEG, TOK_EN, TOK_EOT, TOK_NOSP, TOK_PREV, TOK_SOT, TOK_TRANSCRIBE  # noqa: E402

SHIPPED = os.path.join(REPO, "models", "demo-en-q8_0.bin")
PY = "/usr/bin/python3"


class Features(unittest.TestCase):
    def test_log_mel_matches_reference(self):
        rng = np.random.default_rng(3)
        filters = common.filters().numpy()
        for n in (16000, 3 * 16000 + 77):
            x = (rng.standard_normal(n) * 0.1).astype(np.float32)
            ours = common.log_mel(torch.from_numpy(x)).numpy()
            ref, _ = sorvan_ref.log_mel(x, filters)
            self.assertEqual(ours.shape, ref.shape)
            self.assertLess(np.abs(ours - ref).max(), 2e-3)

    def test_filter_bank_is_the_shipped_models(self):
        shipped = sorvan_ref.read_model(SHIPPED, load_tensors=False).filters
        self.assertLess(np.abs(common.filters().numpy() - shipped).max(), 1e-6)


class FakePool:
    """Utterances of known length: 1.5 s of tone each."""

    def __init__(self, tok):
        self.texts = ["The answer is 7.", "Call me at 3 tonight."]
        self.tokens = [tok.encode(" " + t) for t in self.texts]
        tone = (np.sin(np.arange(24000) * 0.3) * 8000).astype(np.int16)
        self.audio = [tone, tone]

    def __len__(self):
        return len(self.texts)


class Targets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        words = sorvan_ref.read_model(SHIPPED, load_tensors=False).vocab
        cls.tok = common.Tokenizer(words)
        cls.pool = FakePool(cls.tok)

    def windows(self, **kw):
        w = dict(p_silence=0.0, p_single=0.0, p_cut=0.0, p_prompt=0.0)
        w.update(kw)
        return train.Windows(self.pool, random.Random(5), **w)

    def test_window_kinds(self):
        start = [TOK_SOT, TOK_EN, TOK_TRANSCRIBE]
        for name, kw in (("silence", dict(p_silence=1.0)), ("single", dict(p_single=1.0)),
                         ("packed", dict()), ("cut", dict(p_cut=1.0))):
            with self.subTest(name):
                w = self.windows(**kw)
                cuts = 0
                for _ in range(20):
                    mel, seq, p, chars, frames = w.make()
                    self.assertEqual(tuple(mel.shape), (80, 3000))
                    self.assertEqual(seq[:3], start)
                    body = seq[3:]
                    if name == "silence":
                        self.assertEqual(body, [TOK_NOSP])
                        self.assertEqual(chars, [])
                        continue
                    self.assertEqual(body[-1], TOK_EOT)
                    times = [i for i, t in enumerate(body) if t >= TOK_BEG]
                    stamps = [(body[i] - TOK_BEG) * 0.02 for i in times]
                    self.assertEqual(stamps, sorted(stamps))  # never backwards
                    cut = len(times) % 2 == 1
                    if cut:  # the cut utterance leaves its start alone after the last closed one
                        self.assertEqual(name, "cut")
                        self.assertGreaterEqual(body[-3], TOK_BEG)
                        self.assertGreater(mel[:, -5:].max(), mel.min() + 1)  # speech up to the window end
                        # the cut text is not in the window: no CTC targets, none on its frames
                        self.assertEqual(chars, [])
                        cut_frame = round((body[-2] - TOK_BEG) * 0.02 * 50)
                        self.assertTrue((frames[cut_frame:] == -100).all())
                        self.assertGreater((frames[:cut_frame] > 0).sum(), 0)
                    cuts += cut
                    pairs = times[:len(times) - cut]
                    for a, b in zip(pairs[::2], pairs[1::2]):
                        # each utterance: <|start|> its text <|end|>, 1.5 s apart
                        self.assertIn(self.tok.decode(body[a + 1:b]).strip(), self.pool.texts)
                        self.assertAlmostEqual((body[b] - body[a]) * 0.02, 1.5, delta=0.021)
                    if name == "single":
                        self.assertEqual(len(times), 2)
                    if not cut:
                        self.assertGreater(len(chars), 0)
                        self.assertGreater((frames > 0).sum(), 0)
                if name == "cut":
                    self.assertGreater(cuts, 5)

    def test_prompt_and_forced_tokens_are_not_targets(self):
        w = self.windows(p_single=1.0, p_prompt=1.0)
        items = [w.make() for _ in range(3)]
        _, inp, tgt, _, _ = train.collate(items)
        for b, (_, seq, p, _, _) in enumerate(items):
            self.assertGreater(p, 1)
            self.assertEqual(seq[0], TOK_PREV)
            self.assertEqual(seq[p:p + 3], [TOK_SOT, TOK_EN, TOK_TRANSCRIBE])
            self.assertEqual(inp[b, :len(seq) - 1].tolist(), seq[:-1])
            # predicted: the language after start of transcript (language detection reads it) and
            # everything after the transcribe token, ending with end-of-text
            wanted = [-100] * p + [TOK_EN, -100] + seq[p + 3:]
            self.assertEqual(tgt[b, :len(seq) - 1].tolist(), wanted)
            self.assertTrue((tgt[b, len(seq) - 1:] == -100).all())


@unittest.skipUnless(os.environ.get("SORVAN_CLI"), "needs SORVAN_CLI (the built sorvan-cli)")
class TinyRun(unittest.TestCase):
    """Synthesis, two optimiser steps, a resumed third, export, and the engine decoding with it."""

    def run_tool(self, *args):
        done = subprocess.run([PY] + list(args), capture_output=True, text=True,
                              env=dict(os.environ, OMP_NUM_THREADS="2"))
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        return done.stdout

    def check_start_from_model_file(self, model, ckpt, tiny):
        """A run can start from an exported model file: its weights are the checkpoint's in binary16."""
        ck = torch.load(os.path.join(ckpt, "last.pt"))
        weights = common.weights_from_model_file(model, ck["dims"])
        for name, value in ck["model"].items():
            torch.testing.assert_close(weights[name], value.float(), rtol=1e-3, atol=1e-4, msg=name)
        with self.assertRaises(ValueError):
            common.weights_from_model_file(model, common.make_dims(n_state=128))
        fresh = tiny[:tiny.index("--out") + 1] + [ckpt + "-from-model"] + tiny[tiny.index("--out") + 2:]
        out = self.run_tool(os.path.join(TRAIN, "train.py"), *fresh, "--steps", "1", "--init", model)
        self.assertIn("initialised from " + model, out)

    def test_recipe_end_to_end(self):
        with tempfile.TemporaryDirectory() as work:
            ranks = os.path.join(work, "vocab.ranks")
            self.run_tool(os.path.join(TRAIN, "vocab.py"), "--from-model", SHIPPED, ranks)
            self.run_tool(os.path.join(TRAIN, "data.py"), "heldout", work, "--count", "2")
            self.run_tool(os.path.join(TRAIN, "data.py"), "synth", work, "--shards", "1", "--per", "3", "--jobs", "1")
            ckpt = os.path.join(work, "ckpt")
            tiny = ["--work", work, "--out", ckpt, "--vocab", ranks, "--bs", "2", "--valid", "1",
                    "--state", "64", "--head", "2", "--enc", "1", "--dec", "1"]
            self.run_tool(os.path.join(TRAIN, "train.py"), *tiny, "--steps", "3", "--stop-after", "2")
            self.assertEqual(torch.load(os.path.join(ckpt, "last.pt"))["step"], 2)
            with open(os.path.join(ckpt, "train.lock"), "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)  # as a run still going would hold it
                busy = subprocess.run([PY, os.path.join(TRAIN, "train.py")] + tiny + ["--steps", "3"],
                                      capture_output=True, text=True)
            self.assertNotEqual(busy.returncode, 0)
            self.assertIn("another run is using", busy.stderr)
            self.assertEqual(torch.load(os.path.join(ckpt, "last.pt"))["step"], 2)
            out = self.run_tool(os.path.join(TRAIN, "train.py"), *tiny, "--steps", "3")
            self.assertIn("resumed from", out)
            self.assertEqual(torch.load(os.path.join(ckpt, "last.pt"))["step"], 3)
            model = os.path.join(work, "tiny.bin")
            self.run_tool(os.path.join(TRAIN, "export.py"), os.path.join(ckpt, "last.pt"), model, "--vocab", ranks)
            hp = sorvan_ref.read_model(model, load_tensors=False).hparams
            self.assertEqual((hp["n_audio_state"], hp["n_audio_layer"], hp["n_text_layer"]), (64, 1, 1))
            self.check_start_from_model_file(model, ckpt, tiny)
            out = self.run_tool(os.path.join(TRAIN, "evaluate.py"), model, "--work", work,
                                "--cli", os.environ["SORVAN_CLI"], "--show", "0", "--", "-nf")
            summary = json.loads(out.strip().splitlines()[-1])
            self.assertEqual(summary["phrases"], 2)
            self.assertGreater(summary["words"], 0)


if __name__ == "__main__":
    unittest.main()
