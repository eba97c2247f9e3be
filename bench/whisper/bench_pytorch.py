#!/usr/bin/python3
"""Writes a random-weight Whisper model at a real size into a folder (config.json and
model.safetensors) and times the same forward passes in PyTorch on those weights.

    /usr/bin/python3 bench/whisper/bench_pytorch.py SIZE FOLDER THREADS DTYPE [write-only]

Prints "encoder_seconds X" and "decoder_token_seconds Y": the fastest of several runs, which is
the figure least disturbed by other work on a shared machine.
"""
import json
import os
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "platform", "whisper"))
import whisper_reference as ref  # noqa: E402

SIZES = {
    # vocab, d_model, encoder layers, decoder layers, heads, mel bins
    "small": (51865, 768, 12, 12, 12, 80),
    "large-v3-turbo": (51866, 1280, 32, 4, 20, 128),
}


def main():
    size, folder, threads, dtype = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    torch.set_num_threads(threads)
    vocab, d, enc, dec, heads, mels = SIZES[size]
    config = ref.model_config(vocab, d, enc, dec, heads, mels)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    weights = ref.random_weights(config, seed=7)
    stored = {k: (v.half() if dtype == "f16" else v) for k, v in weights.items()}
    ref.save_safetensors(os.path.join(folder, "model.safetensors"), stored, {"format": "pt"})
    del stored
    if len(sys.argv) > 5 and sys.argv[5] == "write-only":
        return
    model = ref.Whisper(config, weights if dtype == "f32" else {k: v.half().float() for k, v in weights.items()})
    del weights

    mel = torch.randn(mels, 3000, generator=torch.Generator().manual_seed(3)) * 0.5
    with torch.no_grad():
        model.encode(mel)  # warm-up
        times = []
        for _ in range(3):
            t0 = time.perf_counter()
            enc_out = model.encode(mel)
            times.append(time.perf_counter() - t0)
        print(f"encoder_seconds {min(times):.6f}", flush=True)

        tokens = [int(t) for t in torch.randint(0, 50000, (120,), generator=torch.Generator().manual_seed(4))]
        cache = model.new_cache()
        model.decode(tokens[:100], enc_out, cache, past=0)
        steps = []
        for i in range(100, 120):
            t0 = time.perf_counter()
            model.decode([tokens[i]], enc_out, cache, past=i)
            steps.append(time.perf_counter() - t0)
        print(f"decoder_token_seconds {min(steps):.6f}", flush=True)


if __name__ == "__main__":
    main()
