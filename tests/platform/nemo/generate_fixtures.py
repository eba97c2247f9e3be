#!/usr/bin/python3
"""Writes the small .nemo archives and front-end references that the NeMo reader tests use.

Run with Debian's interpreter (python3-torch, python3-sentencepiece, python3-yaml):
    /usr/bin/python3 generate_fixtures.py
Outputs go to fixtures/ beside this script and are committed.

Two archives laid out as NeMo saves them (tar of ".", members ./model_config.yaml,
./model_weights.ckpt, ./<uuid>_tokenizer.model, ./<uuid>_vocab.txt):
- plain.nemo: a plain tar; 80 mels, 25 ms window, n_fft 512, per_feature normalisation.
- gzip.nemo: gzip-compressed; 128 mels, 20 ms window, n_fft left to its default,
  normalize "NA", log guard given explicitly.
- odd-fft.nemo: a plain tar; 64 mels, n_fft 400 (not a power of two).
The weights hold NeMo's stored front-end buffers (`preprocessor.featurizer.fb` [1, mels, 257],
a slaney mel bank, and `preprocessor.featurizer.window`, a symmetric Hann window) plus a tensor.

audio.f32 is a speech-like test input (raw float32). For each archive, <name>.logmel.f32 is the raw
log-mel of the valid frames and <name>.features.f32 the normalised features ([mels, frames],
float32), computed the way NeMo's FilterbankFeatures computes them at inference, in PyTorch.
"""
import io
import math
import os
import shutil
import tarfile
import tempfile

import numpy as np
import sentencepiece as spm
import torch
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fixtures")
SAMPLE_RATE = 16000

VARIANTS = {
    "plain": dict(compress=False, features=80, window_size=0.025, window_stride=0.01, n_fft=512,
                  normalize="per_feature", extra={}),
    "gzip": dict(compress=True, features=128, window_size=0.02, window_stride=0.01, n_fft=None,
                 normalize="NA", extra={"log_zero_guard_value": 1.0e-06, "log_zero_guard_type": "add"}),
    "odd-fft": dict(compress=False, features=64, window_size=0.025, window_stride=0.01, n_fft=400,
                    normalize="per_feature", extra={}),
}
UUIDS = {"plain": "0d6f3c1e9a8b4c2d8e7f6a5b4c3d2e1f", "gzip": "7a1b2c3d4e5f60718293a4b5c6d7e8f9",
         "odd-fft": "5c4b3a29180706f5e4d3c2b1a0998877"}


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def slaney_mel_bank(n_mels, n_fft, sr):
    fftfreqs = np.linspace(0, sr / 2, 1 + n_fft // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fftfreqs[None, :]
    weights = np.zeros((n_mels, 1 + n_fft // 2))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return weights.astype(np.float32)


def speech_like(seconds, seed=3):
    """Voiced sound with a wandering pitch, formant-like harmonics, syllable envelope and noise."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SAMPLE_RATE)
    t = np.arange(n) / SAMPLE_RATE
    f0 = 140 + 30 * np.sin(2 * np.pi * 1.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / SAMPLE_RATE
    voiced = sum((1.0 / k) * np.sin(k * phase) * (1 + 0.8 * np.cos(2 * np.pi * (k * 150) / 2400)) for k in range(1, 25))
    envelope = 0.5 * (1 - np.cos(2 * np.pi * 3.1 * t)) ** 1.5
    noise = rng.normal(0, 1, n)
    x = 0.08 * voiced * envelope + 0.01 * noise
    return x.astype(np.float32)


def reference(audio, fb, window, n_fft, hop, win, normalize, guard, preemph=0.97):
    """NeMo FilterbankFeatures.forward at inference (no dither, constant padding, valid frames)."""
    x = torch.from_numpy(audio)[None]
    seq_len = torch.tensor([x.shape[1]])
    valid = int(torch.div(seq_len + n_fft // 2 * 2 - n_fft, hop, rounding_mode="floor"))
    x = torch.cat((x[:, :1], x[:, 1:] - preemph * x[:, :-1]), dim=1)
    spec = torch.stft(x, n_fft=n_fft, hop_length=hop, win_length=win, center=True, window=window,
                      return_complex=True, pad_mode="constant")
    mag = torch.sqrt(torch.view_as_real(spec).pow(2).sum(-1))
    power = mag.pow(2.0)
    mel = torch.matmul(fb, power)
    logmel = torch.log(mel + guard)[0, :, :valid]
    if normalize == "per_feature":
        mean = logmel.mean(dim=1, keepdim=True)
        std = torch.sqrt(((logmel - mean) ** 2).sum(dim=1, keepdim=True) / (valid - 1)) + 1e-5
        features = (logmel - mean) / std
    else:
        features = logmel
    return logmel.contiguous(), features.contiguous()


def train_tokenizer(folder):
    text = os.path.join(folder, "text.txt")
    with open(text, "w") as f:
        for line in ["the quick brown fox jumps over the lazy dog.",
                     "a meeting recorder writes what was said, and who said it!",
                     "speech models turn sound into words; words into notes?",
                     "hello world, hello again, good morning and good night."] * 20:
            f.write(line + "\n")
    prefix = os.path.join(folder, "tokenizer")
    spm.SentencePieceTrainer.train(input=text, model_prefix=prefix, vocab_size=48, model_type="bpe",
                                   character_coverage=1.0, bos_id=-1, eos_id=-1, seed_sentencepiece_size=1000,
                                   num_threads=1, normalization_rule_name="identity")
    return prefix + ".model", prefix + ".vocab"


def build(name, spec, audio, tokenizer_model, tokenizer_vocab):
    win = int(spec["window_size"] * SAMPLE_RATE)
    hop = int(spec["window_stride"] * SAMPLE_RATE)
    n_fft = spec["n_fft"] or 2 ** math.ceil(math.log2(win))
    uuid = UUIDS[name]
    fb = torch.from_numpy(slaney_mel_bank(spec["features"], n_fft, SAMPLE_RATE))[None]
    window = torch.hann_window(win, periodic=False)
    preprocessor = {
        "_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
        "sample_rate": SAMPLE_RATE, "normalize": spec["normalize"], "window_size": spec["window_size"],
        "window_stride": spec["window_stride"], "window": "hann", "features": spec["features"],
        "n_fft": spec["n_fft"], "log": True, "frame_splicing": 1, "dither": 1.0e-05, "pad_to": 0,
        "pad_value": 0.0,
    }
    preprocessor.update(spec["extra"])
    config = {
        "sample_rate": SAMPLE_RATE,
        "preprocessor": preprocessor,
        "encoder": {"feat_in": spec["features"], "d_model": 16, "n_layers": 1, "use_bias": True,
                    "att_context_size": [-1, -1]},
        "tokenizer": {"dir": None, "type": "bpe", "model_path": f"nemo:{uuid}_tokenizer.model",
                      "vocab_path": f"nemo:{uuid}_vocab.txt"},
        "labels": ["a", "b"],
    }
    folder = tempfile.mkdtemp()
    try:
        with open(os.path.join(folder, "model_config.yaml"), "w") as f:
            yaml.safe_dump(config, f, sort_keys=False)
        torch.manual_seed(5)
        weights = {"preprocessor.featurizer.window": window, "preprocessor.featurizer.fb": fb,
                   "encoder.pre_encode.out.weight": torch.randn(16, 8)}
        torch.save(weights, os.path.join(folder, "model_weights.ckpt"))
        shutil.copy(tokenizer_model, os.path.join(folder, f"{uuid}_tokenizer.model"))
        shutil.copy(tokenizer_vocab, os.path.join(folder, f"{uuid}_vocab.txt"))
        path = os.path.join(OUT, f"{name}.nemo")
        with tarfile.open(path, "w:gz" if spec["compress"] else "w:") as tar:
            tar.add(folder, arcname=".")
    finally:
        shutil.rmtree(folder)

    guard = spec["extra"].get("log_zero_guard_value", 2 ** -24)
    logmel, features = reference(audio, fb, window, n_fft, hop, win, spec["normalize"], guard)
    logmel.numpy().astype("<f4").tofile(os.path.join(OUT, f"{name}.logmel.f32"))
    features.numpy().astype("<f4").tofile(os.path.join(OUT, f"{name}.features.f32"))


def main():
    os.makedirs(OUT, exist_ok=True)
    audio = speech_like(0.8)
    audio.astype("<f4").tofile(os.path.join(OUT, "audio.f32"))
    work = tempfile.mkdtemp()
    try:
        model, vocab = train_tokenizer(work)
        for name, spec in VARIANTS.items():
            build(name, spec, audio, model, vocab)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
