#!/usr/bin/python3
"""Writes tiny random-weight diarizer networks as .nemo archives in the real layout, with the
reference outputs of a plain PyTorch forward pass, into tests/platform/diarizer/fixtures/.

    /usr/bin/python3 tests/platform/diarizer/generate_fixtures.py [random] [options] [trained]

Models:
- "tiny-vad": frame VAD, a stride-2 first block, two residual blocks of two repeats, a dilated
  block, a 1x1 block, a two-layer perceptron head; mel without normalisation;
- "tiny-vad-speech": the same with its head biased to speech (for whole runs);
- "tiny-vad-normalised": the same weights on a mel normalised per feature, gzip-compressed;
- "tiny-titanet-a": speaker embedder, blocks with squeeze-excitation, three residual blocks of three
  repeats, attentive pooling, 24-d embeddings (emb_sizes given as a number);
- "tiny-titanet-b": two residual blocks of two repeats, 16-d embeddings (emb_sizes as a list),
  gzip-compressed.
- "damaged-*": a small valid VAD ("damaged-base", 8 mel bins) and configurations of it the loader must
  refuse: no input channels with a block claiming 10^9 filters over an empty weight tensor, strides
  and dilations whose products overflow.
With "options", networks using options of NeMo's archives that the published models do not use,
each with its reference ("options-*"): a VAD whose head activation is tanh; a VAD with
squeeze-excitation (which averages over the whole input, so chunks cannot be used); a VAD with
future_context (asymmetric padding, the dilated block's output growing by NeMo's formula); a
VAD with a residual block of residual_mode stride_add; a speaker embedder whose encoder-level
residual_mode "max" its blocks inherit until one names "add"; a speaker embedder with two embedding
layers (and one squeeze-excitation with a context size, which only training uses).
    /usr/bin/python3 tests/platform/diarizer/generate_fixtures.py trained-like <folder> <seed>...

writes TitaNet-L-sized embedders with trained-like channels into <folder> (titanet-trained-like-<seed>.nemo,
about 100 MB each: made when needed, not kept; the low-precision tests and the benchmark use them).
With "trained" (minutes on the CPU; espeak-ng speaks), trained_fixtures.py also writes networks
trained on espeak-ng voices and a meeting of three voices to diarize with them ("voices-*").
Beside each random-weight archive, <name>.reference.safetensors holds the mel, the encoder output
and the VAD probabilities (VAD) or the normalised embeddings of three windows (embedders).
"""
import copy
import math
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
sys.path.insert(0, os.path.join(HERE, "..", "nemo"))
import diarizer_reference as ref  # noqa: E402
from diarizer_reference import pref  # noqa: E402
from whisper_reference import save_safetensors  # noqa: E402
from nemo_archive_writer import write_nemo_archive  # noqa: E402

OUT = os.path.join(HERE, "fixtures")


def preprocessor(normalize):
    return {"_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor", "sample_rate": 16000,
            "normalize": normalize, "window_size": 0.025, "window_stride": 0.01, "window": "hann",
            "features": 80, "n_fft": 512, "log": True, "frame_splicing": 1, "dither": 1.0e-05, "pad_to": 0,
            "pad_value": 0.0}


def block(filters, repeat, kernel, residual, stride=1, dilation=1, se=False):
    b = {"filters": filters, "repeat": repeat, "kernel": [kernel], "stride": [stride], "dilation": [dilation],
         "dropout": 0.0, "residual": residual, "separable": True}
    if se:
        b.update({"se": True, "se_context_size": -1, "se_interpolation_mode": "nearest", "se_reduction_ratio": 4})
    return b


def vad_config():
    return {"sample_rate": 16000, "labels": ["0", "1"], "preprocessor": preprocessor("None"),
            "encoder": {"_target_": "nemo.collections.asr.modules.ConvASREncoder", "feat_in": 80,
                        "activation": "relu", "conv_mask": True,
                        "jasper": [block(16, 1, 11, False, stride=2), block(12, 2, 13, True), block(12, 2, 15, True),
                                   block(16, 1, 29, False, dilation=2), block(16, 1, 1, False)]},
            "decoder": {"_target_": "nemo.collections.common.parts.MultiLayerPerceptron", "hidden_size": 16,
                        "num_classes": 2, "num_layers": 2, "activation": "relu", "log_softmax": False}}


def titanet_config(middle, repeat, emb_sizes):
    blocks = [block(32, 1, 3, False, se=True)]
    blocks += [block(32, repeat, k, True, se=True) for k in (7, 11, 15)[:middle]]
    blocks.append(block(96, 1, 1, False, se=True))
    return {"sample_rate": 16000, "labels": [f"spk{i}" for i in range(10)],
            "preprocessor": preprocessor("per_feature"),
            "encoder": {"_target_": "nemo.collections.asr.modules.ConvASREncoder", "feat_in": 80,
                        "activation": "relu", "conv_mask": True, "jasper": blocks},
            "decoder": {"_target_": "nemo.collections.asr.modules.SpeakerDecoder", "feat_in": 96, "num_classes": 10,
                        "pool_mode": "attention", "emb_sizes": emb_sizes, "attention_channels": 16,
                        "angular": True}}


def titanet_large():
    """TitaNet-L's configuration (the published speaker embedder's sizes)."""
    blocks = [block(1024, 1, 3, False, se=True)]
    blocks += [block(1024, 3, k, True, se=True) for k in (7, 11, 15)]
    blocks.append(block(3072, 1, 1, False, se=True))
    for b in blocks:
        b["se_reduction_ratio"] = 8
    return {"sample_rate": 16000, "labels": [f"spk{i}" for i in range(16)],
            "preprocessor": preprocessor("per_feature"),
            "encoder": {"_target_": "nemo.collections.asr.modules.ConvASREncoder", "feat_in": 80,
                        "activation": "relu", "conv_mask": True, "jasper": blocks},
            "decoder": {"_target_": "nemo.collections.asr.modules.SpeakerDecoder", "feat_in": 3072,
                        "num_classes": 16, "pool_mode": "attention", "emb_sizes": 192, "attention_channels": 128,
                        "angular": True}}


def write_trained_like_titanet(path, seed):
    """A TitaNet-L-sized embedder whose channels differ as a trained network's do (see randomise)."""
    model = randomise(ref.SpeakerEmbedder(titanet_large()), seed, trained_like=True).eval()
    write_archive(path, titanet_large(), model.state_dict(), False)
    return model


def randomise(model, seed, trained_like=False):
    """Random weights. By default every channel is alike: BatchNorm scales near 1, running variances in
    [0.5, 1.5], weights of one spread. With `trained_like`, channels differ as in a trained network:
    each output channel's weights have a scale of its own (log-normal, a factor of about 2.7 either
    way), BatchNorm scales and shifts differ per channel, and the running statistics are those of the
    channel's own input (measured on speech-like windows, as training leaves them), so that the running
    variances spread over more than an order of magnitude while each layer's output stays normalised."""
    g = torch.Generator().manual_seed(seed)
    fb = torch.from_numpy(pref.slaney_mel_bank(16000, 512, 80))
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.dim() == 1 and name.endswith("weight"):  # BatchNorm scale
                if trained_like:
                    p.copy_(torch.exp(0.5 * torch.randn(p.shape, generator=g)))
                else:
                    p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=g))
            elif name.endswith("bias"):
                p.copy_((0.3 if trained_like else 0.1) * torch.randn(p.shape, generator=g))
            else:
                fan_in = p[0].numel()
                w = torch.randn(p.shape, generator=g) / math.sqrt(fan_in)
                if trained_like:
                    w *= torch.exp(0.5 * torch.randn((p.shape[0],) + (1,) * (p.dim() - 1), generator=g))
                p.copy_(w)
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm1d):
                m.running_mean.copy_(0.1 * torch.randn(m.running_mean.shape, generator=g))
                m.running_var.copy_(0.5 + torch.rand(m.running_var.shape, generator=g))
                m.num_batches_tracked.fill_(1234)
        model.preprocessor.featurizer.fb.copy_(fb[None].float())
    if trained_like:
        calibrate(model)
    return model


def calibrate(model, windows=8):
    """Sets every BatchNorm's running statistics to those of its input over speech-like windows, as
    training leaves them: in one pass, each from its input as the layers before it (already set)
    give it."""
    def measure(norm, args):
        x = args[0]
        dims = [0] + list(range(2, x.dim()))
        norm.running_mean.copy_(x.mean(dim=dims))
        norm.running_var.copy_(x.var(dim=dims).clamp(min=1e-6))

    hooks = [m.register_forward_pre_hook(measure) for m in model.modules() if isinstance(m, torch.nn.BatchNorm1d)]
    feats = torch.stack([model.preprocessor(pref.speech_like(1.5, seed=1000 + i)).float() for i in range(windows)])
    try:
        with torch.no_grad():
            model.eval()
            out = model.encoder(feats)
            if isinstance(model, ref.SpeakerEmbedder):
                model.decoder(out)
    finally:
        for h in hooks:
            h.remove()
    return model


def write_archive(path, config, state_dict, compress):
    write_nemo_archive(path, config, state_dict, compress)


def make_vad():
    c = vad_config()
    torch.manual_seed(11)
    model = randomise(ref.FrameVad(c), 11).eval()
    write_archive(os.path.join(OUT, "tiny-vad.nemo"), c, model.state_dict(), False)
    # The same network with its head biased to speech: above the default onset nearly everywhere,
    # so whole runs with random weights have speech to diarize.
    eager = randomise(ref.FrameVad(c), 11).eval()
    with torch.no_grad():
        eager.decoder.layer2.bias[1] += 8.0
    write_archive(os.path.join(OUT, "tiny-vad-speech.nemo"), c, eager.state_dict(), False)
    # The same weights on a mel normalised per feature (statistics over the whole recording).
    normalised = vad_config()
    normalised["preprocessor"] = preprocessor("per_feature")
    write_archive(os.path.join(OUT, "tiny-vad-normalised.nemo"), normalised, model.state_dict(), True)
    model = model.double()
    audio = pref.speech_like(3.0, seed=5)
    with torch.no_grad():
        mel, enc, prob = model.probabilities(audio)
        model.preprocessor.p = normalised["preprocessor"]
        _, _, normalised_prob = model.probabilities(audio)
    save_safetensors(os.path.join(OUT, "tiny-vad.reference.safetensors"),
                     {"mel": mel.float(), "encoder": enc.float(), "probabilities": prob.float(),
                      "normalisedProbabilities": normalised_prob.float()})
    print(f"tiny-vad: {prob.numel()} frames, mean probability {prob.mean():.3f}")


def make_titanet(name, seed, middle, repeat, emb_sizes, compress):
    c = titanet_config(middle, repeat, emb_sizes)
    torch.manual_seed(seed)
    model = randomise(ref.SpeakerEmbedder(c), seed).eval()
    write_archive(os.path.join(OUT, f"{name}.nemo"), c, model.state_dict(), compress)
    model = model.double()
    tensors = {}
    with torch.no_grad():
        for i, (seconds, audio_seed) in enumerate(((1.5, 7), (1.5, 8), (0.9, 9))):
            mel, enc, emb = model.embed(pref.speech_like(seconds, seed=audio_seed))
            tensors[f"mel{i}"] = mel.float()
            tensors[f"encoder{i}"] = enc.float()
            tensors[f"embedding{i}"] = emb.float()
    save_safetensors(os.path.join(OUT, f"{name}.reference.safetensors"), tensors)
    print(f"{name}: embedding size {tensors['embedding0'].numel()}")


def make_damaged():
    """Small damaged VADs (8 mel bins) that the loader must refuse without allocating or
    overflowing; each is a configuration change on a valid tiny network."""
    p = preprocessor("None")
    p.update(features=8, n_fft=64, window_size=0.004, window_stride=0.002)
    c = {"sample_rate": 16000, "preprocessor": p,
         "encoder": {"feat_in": 8, "activation": "relu",
                     "jasper": [block(4, 1, 3, False, stride=2), block(4, 1, 3, False), block(4, 1, 1, False)]},
         "decoder": {"hidden_size": 4, "num_classes": 2, "num_layers": 2, "activation": "relu"}}
    g = torch.Generator().manual_seed(31)
    model = ref.FrameVad(c).eval()
    with torch.no_grad():
        for _, parameter in model.named_parameters():
            parameter.copy_(0.3 * torch.randn(parameter.shape, generator=g))
        model.preprocessor.featurizer.fb.copy_(torch.from_numpy(pref.slaney_mel_bank(16000, 64, 8))[None].float())
    state = model.state_dict()
    write_archive(os.path.join(OUT, "damaged-base.nemo"), c, state, False)

    def damaged(name, change, weights=state):
        config = copy.deepcopy(c)
        change(config["encoder"])
        write_archive(os.path.join(OUT, f"damaged-{name}.nemo"), config, weights, False)

    # No input channels and 10^9 filters over an empty weight tensor [10^9, 0, 1].
    def zero_feat_in(e):
        e["feat_in"] = 0
        e["jasper"] = [{"filters": 10 ** 9, "repeat": 1, "kernel": [1], "separable": False}]
    damaged("zero-feat-in", zero_feat_in,
            {k: v for k, v in state.items() if k.startswith("preprocessor.")} |
            {"encoder.encoder.0.mconv.0.conv.weight": torch.zeros(10 ** 9, 0, 1)})
    # Strides and dilations whose products overflow 64 bits.
    damaged("huge-stride", lambda e: (e["jasper"][0].update(stride=[2 ** 62]), e["jasper"][1].update(stride=[4])))
    damaged("huge-dilation", lambda e: e["jasper"][1].update(dilation=[2 ** 62]))
    damaged("many-strides", lambda e: [b.update(stride=[64]) for b in e["jasper"]])


def make_options():
    audio = pref.speech_like(3.0, seed=5)

    def vad(name, change, seed):
        c = vad_config()
        change(c)
        torch.manual_seed(seed)
        model = randomise(ref.FrameVad(c), seed).eval()
        write_archive(os.path.join(OUT, f"{name}.nemo"), c, model.state_dict(), False)
        with torch.no_grad():
            _, _, prob = model.double().probabilities(audio)
        save_safetensors(os.path.join(OUT, f"{name}.reference.safetensors"), {"probabilities": prob.float()})
        print(f"{name}: {prob.numel()} frames, mean probability {prob.mean():.3f}")

    vad("options-vad-tanh", lambda c: c["decoder"].update(activation="tanh"), 41)

    def with_se(c):
        for b in c["encoder"]["jasper"][1:3]:
            b.update({"se": True, "se_context_size": -1, "se_reduction_ratio": 4})
    vad("options-vad-se", with_se, 42)

    def future(c):
        blocks = c["encoder"]["jasper"]
        blocks[1]["future_context"] = 2                        # kernel 13: 10 frames left, 2 right
        blocks[3]["future_context"] = 3                        # dilation 2: NeMo's (2*29-1-6, 6)
    vad("options-vad-future", future, 43)
    vad("options-vad-stride-add",
        lambda c: c["encoder"]["jasper"][2].update(stride=[2], residual_mode="stride_add", repeat=1), 46)

    def embedder(name, config, seed):
        torch.manual_seed(seed)
        model = randomise(ref.SpeakerEmbedder(config), seed).eval()
        write_archive(os.path.join(OUT, f"{name}.nemo"), config, model.state_dict(), False)
        tensors = {}
        with torch.no_grad():
            for i, (seconds, audio_seed) in enumerate(((1.5, 7), (0.9, 9))):
                _, _, emb = model.double().embed(pref.speech_like(seconds, seed=audio_seed), raw=True)
                tensors[f"embedding{i}"] = emb.float()
        save_safetensors(os.path.join(OUT, f"{name}.reference.safetensors"), tensors)
        print(f"{name}: embedding size {tensors['embedding0'].numel()}, norm {tensors['embedding0'].norm():.3f}")

    c = titanet_config(3, 2, 24)
    c["encoder"]["residual_mode"] = "max"
    c["encoder"]["jasper"][2]["residual_mode"] = "add"      # and the block after it inherits "add"
    embedder("options-titanet-residual", c, 44)
    c = titanet_config(2, 2, [24, 16])
    c["encoder"]["jasper"][1]["se_context_size"] = 16       # used in training only
    embedder("options-titanet-layers", c, 45)


if __name__ == "__main__":
    if sys.argv[1:2] == ["trained-like"]:
        for seed in sys.argv[3:]:
            write_trained_like_titanet(os.path.join(sys.argv[2], f"titanet-trained-like-{seed}.nemo"), int(seed))
        sys.exit(0)
    os.makedirs(OUT, exist_ok=True)
    parts = sys.argv[1:] or ["random", "options", "trained"]
    if "random" in parts:
        make_vad()
        make_titanet("tiny-titanet-a", 21, 3, 3, 24, False)
        make_titanet("tiny-titanet-b", 22, 2, 2, [16], True)
        make_damaged()
    if "options" in parts:
        make_options()
    if "trained" in parts:
        import trained_fixtures
        trained_fixtures.make_trained(OUT, write_archive, block, preprocessor)
