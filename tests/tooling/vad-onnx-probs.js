// Speech probabilities of an ONNX voice activity model under ONNX Runtime (CPU), one per window
// of 512 samples with the LSTM state carried over, as the peer the engine's detection is checked
// against.
//   node vad-onnx-probs.js MODEL.onnx AUDIO.f32 OUT.f32
// AUDIO and OUT are raw little-endian float32. The engine reflects 64 samples of each window
// itself in front of it (the graph reflects the other side), so each window is handed to the
// model with that reflection prepended; a shorter last window is zero-filled first.
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

const WINDOW = 512;
const PAD = 64;

function windowInput(samples, start) {
  const w = new Float32Array(WINDOW);
  w.set(samples.subarray(start, Math.min(start + WINDOW, samples.length)));
  const input = new Float32Array(PAD + WINDOW);
  for (let j = 0; j < PAD; ++j) input[j] = w[PAD - j];
  input.set(w, PAD);
  return input;
}

async function main() {
  const [modelPath, audioPath, outPath] = process.argv.slice(2);
  if (!outPath) {
    console.error('usage: node vad-onnx-probs.js MODEL.onnx AUDIO.f32 OUT.f32');
    process.exit(2);
  }
  const buf = fs.readFileSync(audioPath);
  const samples = new Float32Array(buf.buffer, buf.byteOffset, buf.length / 4);
  const session = await ort.InferenceSession.create(modelPath, {executionProviders: ['cpu']});
  let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
  const n = Math.ceil(samples.length / WINDOW);
  const probs = new Float32Array(n);
  for (let i = 0; i < n; ++i) {
    const input = new ort.Tensor('float32', windowInput(samples, i * WINDOW), [1, PAD + WINDOW]);
    const out = await session.run({input, state, sr});
    probs[i] = out.output.data[0];
    state = out.stateN;
  }
  fs.writeFileSync(outPath, Buffer.from(probs.buffer));
}

main().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
