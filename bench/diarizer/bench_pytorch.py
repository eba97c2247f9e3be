#!/usr/bin/python3
"""Writes random-weight diarizer networks at the real sizes (TitaNet-L and a MarbleNet frame VAD)
into a folder, and times the PyTorch speaker embedder on a batch of equal windows.

    bench_pytorch.py <folder> <threads> <windows> [speech_logit]

Prints one line of JSON: {"embedding_seconds": fastest of five runs after one untimed warm-up,
"median_seconds": their median, "threads": the threads PyTorch runs}. The windows are
speech_like(1.5, seed=1 ... windows), as the C++ side computes them. The timed part is the encoder
and the decoder in float32 from precomputed features (the C++ figure also includes its features,
which cost little beside the network).

With speech_logit, the VAD's output layer favours speech by that much (added to the speech class's
bias, taken from the other's): a random VAD then hears speech throughout, the costliest case for
the diarizer and close to a meeting's, for a benchmark that runs the diarizer with its VAD.
"""
import json
import os
import statistics
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "platform", "diarizer"))
import generate_fixtures as gen  # noqa: E402
import diarizer_reference as ref  # noqa: E402
from diarizer_reference import pref  # noqa: E402


# Timed runs after the warm-up; the C++ side runs as many.
REPETITIONS = 5


def titanet_large():
    blocks = [gen.block(1024, 1, 3, False, se=True)]
    blocks += [gen.block(1024, 3, k, True, se=True) for k in (7, 11, 15)]
    blocks.append(gen.block(3072, 1, 1, False, se=True))
    for b in blocks:
        b["se_reduction_ratio"] = 8
    return {"sample_rate": 16000, "labels": [f"spk{i}" for i in range(16)],
            "preprocessor": gen.preprocessor("per_feature"),
            "encoder": {"_target_": "nemo.collections.asr.modules.ConvASREncoder", "feat_in": 80,
                        "activation": "relu", "conv_mask": True, "jasper": blocks},
            "decoder": {"_target_": "nemo.collections.asr.modules.SpeakerDecoder", "feat_in": 3072,
                        "num_classes": 16, "pool_mode": "attention", "emb_sizes": 192, "attention_channels": 128,
                        "angular": True}}


def marblenet():
    c = gen.vad_config()
    c["encoder"]["jasper"] = [gen.block(128, 1, 11, False, stride=2), gen.block(64, 2, 13, True),
                              gen.block(64, 2, 15, True), gen.block(64, 2, 17, True),
                              gen.block(128, 1, 29, False, dilation=2), gen.block(128, 1, 1, False)]
    c["decoder"]["hidden_size"] = 128
    return c


def main():
    folder, threads, windows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    speech_logit = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    torch.set_num_threads(threads)
    vad = gen.randomise(ref.FrameVad(marblenet()), 1).eval()
    if speech_logit:
        last = getattr(vad.decoder, f"layer{vad.decoder.count - 1}")
        with torch.no_grad():
            last.bias[1] += speech_logit / 2
            last.bias[0] -= speech_logit / 2
    gen.write_archive(os.path.join(folder, "vad.nemo"), marblenet(), vad.state_dict(), False)
    model = gen.randomise(ref.SpeakerEmbedder(titanet_large()), 2).eval()
    gen.write_archive(os.path.join(folder, "titanet.nemo"), titanet_large(), model.state_dict(), False)
    feats = torch.stack([model.preprocessor(pref.speech_like(1.5, seed=i + 1)).float() for i in range(windows)])
    times = []
    with torch.no_grad():
        for run in range(1 + REPETITIONS):
            start = time.perf_counter()
            enc = model.encoder(feats)
            model.decoder(enc)
            elapsed = time.perf_counter() - start
            if run > 0:  # the first run is the warm-up
                times.append(elapsed)
    print(json.dumps({"embedding_seconds": min(times), "median_seconds": statistics.median(times),
                      "threads": torch.get_num_threads()}))


if __name__ == "__main__":
    main()
