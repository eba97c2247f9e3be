"""Plain PyTorch versions of the diarizer's two networks with the module and tensor names of NeMo's
checkpoints, written from the published architectures: a frame VAD (separable Jasper blocks and a
multi-layer perceptron head, MarbleNet-shaped) and a speaker embedder (Jasper blocks with
squeeze-excitation, attentive statistics pooling, BatchNorm and a 1x1 convolution, TitaNet-shaped).
Used for the parity references of the C++ engine and by the benchmark.

Run with Debian's own interpreter (/usr/bin/python3), which has python3-torch.
"""
import os
import sys

import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "parakeet"))
import parakeet_reference as pref  # noqa: E402  (the NeMo front end)


def padding(kernel, dilation, future_context):
    """(left, right) zero frames: "same" padding, or with future_context >= 0 that many frames on the
    right (NeMo's get_asymtric_padding, its formula with a dilation included)."""
    same = dilation * (kernel - 1) // 2
    if future_context < 0 or kernel <= future_context:
        return same, same
    if dilation > 1:
        return dilation * kernel - 1 - dilation * future_context, dilation * future_context
    return kernel - 1 - future_context, future_context


class MaskedConv1d(nn.Module):
    def __init__(self, cin, cout, kernel, stride=1, dilation=1, groups=1, bias=False, future_context=-1):
        super().__init__()
        self.pad = padding(kernel, dilation, future_context)
        self.conv = nn.Conv1d(cin, cout, kernel, stride=stride, dilation=dilation, padding=0, groups=groups,
                              bias=bias)

    def forward(self, x):
        return self.conv(F.pad(x, self.pad))


class SqueezeExcite(nn.Module):
    def __init__(self, channels, ratio):
        super().__init__()
        self.fc = nn.Sequential(nn.Linear(channels, channels // ratio, bias=False), nn.ReLU(),
                                nn.Linear(channels // ratio, channels, bias=False))

    def forward(self, x):
        y = self.fc(x.mean(dim=-1))
        return x * torch.sigmoid(y).unsqueeze(-1)


def conv_bn(cin, cout, kernel, stride, dilation, separable, future_context=-1):
    if separable:
        layers = [MaskedConv1d(cin, cin, kernel, stride, dilation, groups=cin, future_context=future_context),
                  MaskedConv1d(cin, cout, 1)]
    else:
        layers = [MaskedConv1d(cin, cout, kernel, stride, dilation, future_context=future_context)]
    return layers + [nn.BatchNorm1d(cout, eps=1e-3)]


class JasperBlock(nn.Module):
    """residual_mode "add" and "stride_add" add the residual branch (the latter with the block's stride
    on it); any other mode takes the larger of the two, as NeMo's JasperBlock."""

    def __init__(self, cin, b, residual_mode="add"):
        super().__init__()
        k, s, d = b["kernel"][0], b["stride"][0], b["dilation"][0]
        future = b.get("future_context", -1)
        layers = []
        c = cin
        for _ in range(b["repeat"] - 1):
            layers += conv_bn(c, b["filters"], k, s, d, b["separable"], future) + [nn.ReLU(), nn.Dropout(0.0)]
            c = b["filters"]
        layers += conv_bn(c, b["filters"], k, s, d, b["separable"], future)
        if b.get("se", False):
            layers.append(SqueezeExcite(b["filters"], b.get("se_reduction_ratio", 8)))
        self.mconv = nn.ModuleList(layers)
        self.residual_mode = residual_mode
        self.res = None
        if b["residual"]:
            stride = s if residual_mode == "stride_add" else 1
            self.res = nn.ModuleList([nn.ModuleList([MaskedConv1d(cin, b["filters"], 1, stride=stride),
                                                     nn.BatchNorm1d(b["filters"], eps=1e-3)])])
        self.mout = nn.Sequential(nn.ReLU(), nn.Dropout(0.0))

    def forward(self, x):
        out = x
        for layer in self.mconv:
            out = layer(out)
        if self.res is not None:
            r = x
            for layer in self.res[0]:
                r = layer(r)
            out = out + r if self.residual_mode in ("add", "stride_add") else torch.max(out, r)
        return self.mout(out)


class ConvEncoder(nn.Module):
    def __init__(self, c):
        super().__init__()
        blocks = []
        cin = c["feat_in"]
        # A block without its own residual_mode keeps the one in force (the encoder's, or the last
        # block's that named one).
        mode = c.get("residual_mode", "add")
        for b in c["jasper"]:
            mode = b.get("residual_mode", mode)
            blocks.append(JasperBlock(cin, b, mode))
            cin = b["filters"]
        self.encoder = nn.Sequential(*blocks)

    def forward(self, x):
        return self.encoder(x)


class Featurizer(nn.Module):
    def __init__(self, n_mels, n_fft, win_length):
        super().__init__()
        self.register_buffer("window", torch.hann_window(win_length, periodic=False))
        self.register_buffer("fb", torch.zeros(1, n_mels, n_fft // 2 + 1))


class Preprocessor(nn.Module):
    def __init__(self, p):
        super().__init__()
        self.p = p
        self.featurizer = Featurizer(p["features"], p["n_fft"], int(p["window_size"] * 16000))

    def forward(self, samples):
        mel = pref.raw_log_mel(samples, self.featurizer.fb[0], self.featurizer.window, self.p["n_fft"],
                               int(self.p["window_stride"] * 16000))
        if self.p["normalize"] == "per_feature":
            mel = pref.normalize_per_feature(mel)
        return mel


class MultiLayerPerceptron(nn.Module):
    def __init__(self, hidden, classes, layers, activation="relu"):
        super().__init__()
        self.activation = getattr(torch, activation)
        self.count = 0
        for _ in range(layers - 1):
            setattr(self, f"layer{self.count}", nn.Linear(hidden, hidden))
            self.count += 2
        setattr(self, f"layer{self.count}", nn.Linear(hidden, classes))
        self.count += 1

    def forward(self, x):
        for i in range(self.count):
            layer = getattr(self, f"layer{i}", None)
            x = self.activation(x) if layer is None else layer(x)
        return x


class FrameVad(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.preprocessor = Preprocessor(c["preprocessor"])
        self.encoder = ConvEncoder(c["encoder"])
        d = c["decoder"]
        self.decoder = MultiLayerPerceptron(d["hidden_size"], d["num_classes"], d["num_layers"],
                                            d.get("activation", "relu"))

    def probabilities(self, samples):
        mel = self.preprocessor(samples)
        enc = self.encoder(mel[None].to(self.decoder.layer0.weight.dtype))[0]
        logits = self.decoder(enc.t())
        return mel, enc, torch.softmax(logits, dim=-1)[:, 1]


def statistics(x, weights):
    mean = (weights * x).sum(dim=-1)
    std = torch.sqrt((weights * (x - mean.unsqueeze(-1)) ** 2).sum(dim=-1).clamp(min=1e-10))
    return mean, std


class TDNNModule(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.conv_layer = nn.Conv1d(cin, cout, 1)
        self.bn = nn.BatchNorm1d(cout)

    def forward(self, x):
        return self.bn(torch.relu(self.conv_layer(x)))


class AttentivePoolLayer(nn.Module):
    def __init__(self, channels, attention):
        super().__init__()
        self.attention_layer = nn.Sequential(TDNNModule(3 * channels, attention), nn.Tanh(),
                                             nn.Conv1d(attention, channels, 1))

    def forward(self, x):
        t = x.shape[-1]
        mean, std = statistics(x, torch.full_like(x, 1.0 / t))
        attn = torch.cat([x, mean.unsqueeze(-1).expand(-1, -1, t), std.unsqueeze(-1).expand(-1, -1, t)], dim=1)
        alpha = torch.softmax(self.attention_layer(attn), dim=-1)
        mu, sg = statistics(x, alpha)
        return torch.cat([mu, sg], dim=1).unsqueeze(-1)


class SpeakerDecoder(nn.Module):
    def __init__(self, d):
        super().__init__()
        sizes = d["emb_sizes"] if isinstance(d["emb_sizes"], list) else [d["emb_sizes"]]
        self._pooling = AttentivePoolLayer(d["feat_in"], d["attention_channels"])
        shapes = [2 * d["feat_in"]] + sizes
        self.emb_layers = nn.ModuleList([nn.Sequential(nn.BatchNorm1d(a), nn.Conv1d(a, b, 1))
                                         for a, b in zip(shapes[:-1], shapes[1:])])
        self.final = nn.Linear(shapes[-1], d["num_classes"], bias=False)

    def forward(self, x):
        # The embedding layers one after the other; the embedding is the last one's output.
        out = self._pooling(x)
        for layer in self.emb_layers:
            out = layer(out)
        return out.squeeze(-1)


class SpeakerEmbedder(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.preprocessor = Preprocessor(c["preprocessor"])
        self.encoder = ConvEncoder(c["encoder"])
        self.decoder = SpeakerDecoder(c["decoder"])

    def embed(self, samples, raw=False):
        """One window: (normalised mel, encoder output, L2-normalised embedding, or the raw one)."""
        mel = self.preprocessor(samples)
        dtype = self.decoder.final.weight.dtype
        enc = self.encoder(mel[None].to(dtype))
        emb = self.decoder(enc)[0]
        return mel, enc[0], emb if raw else emb / emb.norm()
