#!/usr/bin/python3
"""Writes a random-weight Parakeet TDT model at the 0.6B sizes (v3: 1024 wide, 24 layers, 128 mel
bins, no biases, 2 LSTM layers, 8192 pieces) as FOLDER/model.nemo and times the same encoder in
PyTorch on those weights, in float32 and dynamically quantised to 8 bits
(torch.ao.quantization.quantize_dynamic on its Linear layers).

    OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 bench/parakeet/bench_pytorch.py FOLDER THREADS [--model-only]

The joint is biased against duration 0 and, on its blank output, so that about one decoding step in
four emits a token. Prints
"encoder_seconds X" (the fastest of several runs over a 30-s window, the figure least disturbed by
other work on a shared machine), "float32_encoder_2min_seconds" and "int8_encoder_2min_seconds" (the
fastest runs over the four 30-s windows of a two-minute input, one after the other, in float32 and
quantised), "tokens_per_step Y" and "blank_bias Z".
"""
import os
import random
import sys
import tempfile
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "platform", "parakeet"))
import generate_fixtures as gen  # noqa: E402
import parakeet_reference as ref  # noqa: E402

VOCAB = 8192


def random_text(words, seed=5):
    rng = random.Random(seed)
    syllables = [c + v for c in "bcdfghjklmnprstvwyz" for v in "aeiou"] + ["sh", "th", "ng", "ck"]
    lines = []
    for _ in range(words // 12):
        lines.append(" ".join("".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(12)))
    return "\n".join(lines)


def best_of(runs, work):
    work()  # warm-up
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        work()
        times.append(time.perf_counter() - t0)
    return min(times)


def tokens_per_step(model, f, bias):
    last = model.joint.joint_net[-1]
    saved = float(last.bias[model.blank])
    with torch.no_grad():
        last.bias[model.blank] = bias
        record = []
        tokens = model.greedy(f, 0, f.shape[0], model.new_decoder_state(torch.float32), record)
        last.bias[model.blank] = saved
    return len(tokens) / max(1, len(record))


def main():
    folder, threads = sys.argv[1], int(sys.argv[2])
    # Only the model, untimed: for benches that run the model but compare nothing with PyTorch.
    model_only = "--model-only" in sys.argv[3:]
    torch.set_num_threads(threads)
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        model_file, vocab_file = gen.train_tokenizer(work, VOCAB, random_text(400000))
        import sentencepiece as spm
        sp = spm.SentencePieceProcessor(model_file=model_file)
        vocab = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
        hex_id = "0123456789abcdef0123456789abcdef"
        c = gen.make_config("bench", 128, 1024, 24, 8, False, 8, 256, 2, [0, 1, 2, 3, 4], 0.2, vocab, False, 9,
                            hex_id, pred_hidden=640, joint_hidden=640, ff_expansion=4)
        torch.manual_seed(11)
        model = gen.randomise(ref.ParakeetTDT(c), c, 11, 0.0).eval()
        audio = ref.speech_like(30.0, seed=4)
        with torch.no_grad():
            feats = model.features(audio).float()
            enc = model.encoder(feats)  # the warm-up
            times = []
            for _ in range(0 if model_only else 3):
                t0 = time.perf_counter()
                enc = model.encoder(feats)
                times.append(time.perf_counter() - t0)
            f = model.joint.enc(enc)
        # A random joint easily settles into emitting duration-0 tokens max_symbols times per frame;
        # a bias against duration 0 keeps every token moving on, and the blank's bias is then bisected
        # to about one token per four decoding steps.
        with torch.no_grad():
            model.joint.joint_net[-1].bias[model.blank + 1] -= 50.0
        lo, hi = -20.0, 40.0
        for _ in range(12):
            mid = (lo + hi) / 2
            if tokens_per_step(model, f, mid) > 0.25:
                lo = mid
            else:
                hi = mid
        bias = (lo + hi) / 2
        with torch.no_grad():
            model.joint.joint_net[-1].bias[model.blank] = bias
        rate = tokens_per_step(model, f, bias)
        float32_2min = int8_2min = engine = None
        if not model_only:
            two_minutes = ref.speech_like(120.0, seed=7)
            windows = [two_minutes[i * 480000:(i + 1) * 480000] for i in range(4)]
            with torch.no_grad():
                window_feats = [model.features(w).float() for w in windows]
                float32_2min = best_of(3, lambda: [model.encoder(x) for x in window_feats])
                engines = torch.backends.quantized.supported_engines
                engine = "onednn" if "onednn" in engines else "x86" if "x86" in engines else "qnnpack"
                torch.backends.quantized.engine = engine
                quantised = torch.ao.quantization.quantize_dynamic(model.encoder, {torch.nn.Linear}, dtype=torch.qint8)
                int8_2min = best_of(3, lambda: [quantised(x) for x in window_feats])
                del quantised
        gen.write_archive(os.path.join(folder, "model.nemo"), c, model.state_dict(), model_file, vocab_file, hex_id,
                          False)
    if not model_only:
        print(f"encoder_seconds {min(times):.6f}")
        print(f"float32_encoder_2min_seconds {float32_2min:.6f}")
        print(f"int8_encoder_2min_seconds {int8_2min:.6f}")
        print(f"int8 engine: {engine}")
    print(f"tokens_per_step {rate:.4f}")
    print(f"blank_bias {bias:.4f}")
    print(f"vocabulary {len(vocab)}")


if __name__ == "__main__":
    main()
