// The ONNX Runtime peer of whisper_bench: times the graphs that export_onnx.py wrote, on the CPU
// provider with full graph optimisation, idle and beside two busy processes (each busy on one
// core, started here, bounded in time and ended by their id).
//
//   node bench/whisper/onnxruntime_peer.mjs ORT_FOLDER MODEL_FOLDER THREADS N_MELS D_MODEL LAYERS
//
// Prints "key value" lines: encoder_seconds (fastest of 3), decoder_token_seconds (fastest of 20
// steps after 100 cached positions), decoder_token_median_seconds and
// decoder_token_loaded_median_seconds.
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import path from 'node:path';

const [ortFolder, modelFolder, threadsText, melsText, dText, layersText] = process.argv.slice(2);
const require = createRequire(path.join(ortFolder, 'package.json'));
const ort = require('onnxruntime-node');
const threads = Number(threadsText), mels = Number(melsText), d = Number(dText), layers = Number(layersText);
const options = { executionProviders: ['cpu'], intraOpNumThreads: threads, interOpNumThreads: 1,
                  graphOptimizationLevel: 'all' };

const now = () => Number(process.hrtime.bigint()) / 1e9;
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
function random(n, scale) {
  const a = new Float32Array(n);
  let x = 12345;
  for (let i = 0; i < n; ++i) { x = (x * 1103515245 + 12345) & 0x7fffffff; a[i] = (x / 0x7fffffff - 0.5) * scale; }
  return a;
}

const encoder = await ort.InferenceSession.create(path.join(modelFolder, 'encoder.onnx'), options);
const mel = new ort.Tensor('float32', random(mels * 3000, 1.0), [mels, 3000]);
await encoder.run({ mel });  // warm-up
const encTimes = [];
for (let i = 0; i < 3; ++i) {
  const t0 = now();
  await encoder.run({ mel });
  encTimes.push(now() - t0);
}
console.log(`encoder_seconds ${Math.min(...encTimes).toFixed(6)}`);
await encoder.release();

const decoder = await ort.InferenceSession.create(path.join(modelFolder, 'decoder_step.onnx'), options);
const crossK = new ort.Tensor('float32', random(layers * 1500 * d, 0.5), [layers, 1500, d]);
const crossV = new ort.Tensor('float32', random(layers * 1500 * d, 0.5), [layers, 1500, d]);
async function steps(count) {
  let selfK = new ort.Tensor('float32', random(layers * 100 * d, 0.5), [layers, 100, d]);
  let selfV = new ort.Tensor('float32', random(layers * 100 * d, 0.5), [layers, 100, d]);
  const times = [];
  for (let i = 0; i < count; ++i) {
    const feeds = { token: new ort.Tensor('int64', BigInt64Array.from([BigInt(1000 + i)]), [1]),
                    position: new ort.Tensor('int64', BigInt64Array.from([BigInt(100 + i)]), [1]),
                    self_k: selfK, self_v: selfV, cross_k: crossK, cross_v: crossV };
    const t0 = now();
    const out = await decoder.run(feeds);
    times.push(now() - t0);
    selfK = out.new_self_k;
    selfV = out.new_self_v;
  }
  return times;
}
await steps(3);  // warm-up
const idle = await steps(20);
console.log(`decoder_token_seconds ${Math.min(...idle).toFixed(6)}`);
console.log(`decoder_token_median_seconds ${median(idle).toFixed(6)}`);

const busy = [0, 1].map(() => spawn(process.execPath, ['-e', 'const end = Date.now() + 60000; while (Date.now() < end) {}'],
                                    { stdio: 'ignore' }));
await new Promise((r) => setTimeout(r, 300));
try {
  const loaded = await steps(20);
  console.log(`decoder_token_loaded_median_seconds ${median(loaded).toFixed(6)}`);
} finally {
  for (const child of busy) process.kill(child.pid, 'SIGKILL');
}
