#!/usr/bin/python3
"""Writes random-weight diarizer networks at the real sizes (TitaNet-L and a MarbleNet frame VAD)
into a folder, and times the PyTorch speaker embedder on a batch of equal windows.

    bench_pytorch.py <folder> <threads> <windows> [speech_logit]

Also writes TitaNet-L-sized embedders with trained-like channels (titanet-trained-like-<seed>.nemo)
for the C++ side's precision figures.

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
# The trained-like embedders written beside the random one.
TRAINED_LIKE_SEEDS = (3, 4)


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
    model = gen.randomise(ref.SpeakerEmbedder(gen.titanet_large()), 2).eval()
    gen.write_archive(os.path.join(folder, "titanet.nemo"), gen.titanet_large(), model.state_dict(), False)
    # Embedders whose channels differ as a trained network's do, for the precision figures.
    for seed in TRAINED_LIKE_SEEDS:
        gen.write_trained_like_titanet(os.path.join(folder, f"titanet-trained-like-{seed}.nemo"), seed)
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
