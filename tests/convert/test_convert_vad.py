"""tools/convert-vad: the shipped conversion reproduces itself, and bad input gets one message,
status 1 and no output file. (Its probabilities against ONNX Runtime are checked in
tests/sorvan/vad-real-model-test.cpp.)"""

import os
import shutil
import subprocess
import tempfile
import unittest

import onnx
from onnx import TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CONVERTER = os.path.join(ROOT, "tools", "convert-vad")
ONNX_FILE = os.path.join(ROOT, "models", "silero-vad-v5.onnx")
VAD_FILE = os.path.join(ROOT, "models", "silero-vad-v5.bin")
PYTHON = "/usr/bin/python3"


def required():
    return os.environ.get("CI", "") not in ("", "false")


class ConvertVad(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sorvan-convert-vad-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_converter(self, source):
        out = os.path.join(self.dir, "out.bin")
        done = subprocess.run([PYTHON, CONVERTER, source, out], capture_output=True, text=True)
        return done, out

    def test_shipped_conversion_reproduces(self):
        if not os.path.exists(ONNX_FILE):
            if required():
                self.fail("%s is missing: scripts/setup runs models/fetch-vad" % ONNX_FILE)
            self.skipTest("run models/fetch-vad")
        done, out = self.run_converter(ONNX_FILE)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as a, open(VAD_FILE, "rb") as b:
            self.assertTrue(a.read() == b.read())

    def graph_without_rate_switch(self):
        x = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 512])
        y = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 512])
        graph = helper.make_graph([helper.make_node("Relu", ["input"], ["output"])], "g", [x], [y])
        path = os.path.join(self.dir, "plain.onnx")
        onnx.save(helper.make_model(graph), path)
        return path

    def test_bad_input(self):
        junk = os.path.join(self.dir, "junk.onnx")
        with open(junk, "wb") as f:
            f.write(b"\x08\x07not a model" * 50)
        cases = [
            ("missing file", os.path.join(self.dir, "absent.onnx"), "no such file"),
            ("not ONNX", junk, "cannot read ONNX file"),
            ("no rate switch", self.graph_without_rate_switch(), "no If node on the sample rate"),
        ]
        for name, source, fragment in cases:
            with self.subTest(name):
                done, out = self.run_converter(source)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertIn(fragment, done.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".convert-vad-")], [])


if __name__ == "__main__":
    unittest.main()
