"""The shipped demo model on held-out phrases of its domain, synthesised here with espeak-ng from
the held-out seed and transcribed through sorvan-cli with default settings: its word error rate,
stopping after the speech and segment times must not get worse (a regression anywhere in the
engine shows here)."""
import json
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TRAIN = os.path.join(REPO, "tools", "train")
SHIPPED = os.path.join(REPO, "models", "demo-en-q8_0.bin")
PHRASES = 40
# Measured: 53 errors in 266 words (19.9 %), no trailing segment, 39 of 40 phrases within 0.2 s,
# with the matrix tiles and without. The margin allows a few greedy choices to flip on another
# CPU's kernels (the previous model moved by five errors between the two).
MAX_WER = 23.0
MIN_WITHIN_0_2S = 37


@unittest.skipUnless(os.environ.get("SORVAN_CLI"), "needs SORVAN_CLI (the built sorvan-cli)")
class DemoModelHeldOut(unittest.TestCase):
    def test_heldout_phrases(self):
        with tempfile.TemporaryDirectory() as work:
            subprocess.run(["/usr/bin/python3", os.path.join(TRAIN, "data.py"), "heldout", work, "--count",
                            str(PHRASES)], check=True, stdout=subprocess.DEVNULL)
            done = subprocess.run(["/usr/bin/python3", os.path.join(TRAIN, "evaluate.py"), SHIPPED, "--work", work,
                                   "--cli", os.environ["SORVAN_CLI"], "--show", str(PHRASES)],
                                  check=True, capture_output=True, text=True)
        summary = json.loads(done.stdout.strip().splitlines()[-1])
        shown = done.stdout[-6000:]
        self.assertEqual(summary["phrases"], PHRASES)
        self.assertEqual(summary["phrases_without_segments"], 0, shown)
        self.assertLessEqual(summary["wer"], MAX_WER, shown)
        self.assertEqual(summary["trailing_segments"], 0, shown)
        self.assertGreaterEqual(summary["time_within_0_2s"], MIN_WITHIN_0_2S, shown)


if __name__ == "__main__":
    unittest.main()
