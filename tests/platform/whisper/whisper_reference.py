"""A plain PyTorch forward pass of the Whisper model over the weight names of the public
Transformers checkpoints, used to make the reference outputs of the C++ engine's parity tests and
as the comparison point of the benchmark.

Run with Debian's own interpreter (/usr/bin/python3), which has python3-torch and python3-numpy.
"""
import json
import struct

import numpy as np
import torch
import torch.nn.functional as F

# ---------------------------------------------------------------------------------------------
# safetensors, written by hand (the format is an 8-byte header length, a JSON header and
# the raw little-endian tensor bytes).

_DTYPES = {torch.float32: "F32", torch.float16: "F16", torch.bfloat16: "BF16", torch.int64: "I64",
           torch.int32: "I32"}


def save_safetensors(path, tensors, metadata=None):
    header = {}
    blobs = []
    offset = 0
    for name, t in tensors.items():
        t = t.detach().contiguous().cpu()
        data = t.numpy().tobytes() if t.dtype != torch.bfloat16 else t.view(torch.int16).numpy().tobytes()
        header[name] = {"dtype": _DTYPES[t.dtype], "shape": list(t.shape),
                        "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    if metadata is not None:
        header["__metadata__"] = metadata
    raw = json.dumps(header, separators=(",", ":")).encode()
    raw += b" " * ((8 - len(raw) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(raw)))
        f.write(raw)
        for b in blobs:
            f.write(b)


# ---------------------------------------------------------------------------------------------
# Log-mel front end, as the reference feature extractor computes it (float64, Slaney mel scale and
# normalisation, periodic Hann window, centred frames with reflect padding, last frame dropped).

def hertz_to_mel(freq):
    min_log_hertz = 1000.0
    min_log_mel = 15.0
    logstep = 27.0 / np.log(6.4)
    freq = np.atleast_1d(np.asarray(freq, dtype=np.float64))
    mels = 3.0 * freq / 200.0
    log_region = freq >= min_log_hertz
    mels[log_region] = min_log_mel + np.log(freq[log_region] / min_log_hertz) * logstep
    return mels


def mel_to_hertz(mels):
    min_log_hertz = 1000.0
    min_log_mel = 15.0
    logstep = np.log(6.4) / 27.0
    mels = np.asarray(mels, dtype=np.float64)
    freq = 200.0 * mels / 3.0
    log_region = mels >= min_log_mel
    freq[log_region] = min_log_hertz * np.exp(logstep * (mels[log_region] - min_log_mel))
    return freq


def mel_filters(n_mels, n_fft=400, sampling_rate=16000, f_min=0.0, f_max=8000.0):
    n_freqs = 1 + n_fft // 2
    fft_freqs = np.linspace(0, sampling_rate // 2, n_freqs)
    mel_min = hertz_to_mel(f_min)[0]
    mel_max = hertz_to_mel(f_max)[0]
    mel_freqs = np.linspace(mel_min, mel_max, n_mels + 2)
    filter_freqs = mel_to_hertz(mel_freqs)
    filter_diff = np.diff(filter_freqs)
    slopes = np.expand_dims(filter_freqs, 0) - np.expand_dims(fft_freqs, 1)
    down = -slopes[:, :-2] / filter_diff[:-1]
    up = slopes[:, 2:] / filter_diff[1:]
    fb = np.maximum(np.zeros(1), np.minimum(down, up))  # [n_freqs, n_mels]
    enorm = 2.0 / (filter_freqs[2:n_mels + 2] - filter_freqs[:n_mels])
    fb *= np.expand_dims(enorm, 0)
    return fb.T  # [n_mels, n_freqs]


def log_mel(window_samples, n_mels, n_fft=400, hop=160):
    """window_samples: exactly one 30-second window (already zero-padded)."""
    audio = torch.from_numpy(np.asarray(window_samples, dtype=np.float64))
    window = torch.hann_window(n_fft, periodic=True, dtype=torch.float64)
    stft = torch.stft(audio, n_fft, hop, window=window, center=True, pad_mode="reflect",
                      return_complex=True)
    power = stft[..., :-1].abs() ** 2
    mel = torch.from_numpy(mel_filters(n_mels, n_fft)) @ power
    log_spec = torch.clamp(mel, min=1e-10).log10()
    log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
    return ((log_spec + 4.0) / 4.0).float()


# ---------------------------------------------------------------------------------------------
# The model.

class Whisper:
    def __init__(self, config, weights):
        self.c = config
        self.w = {k[len("model."):] if k.startswith("model.") else k: v.float() for k, v in weights.items()}
        if "proj_out.weight" not in self.w:
            self.w["proj_out.weight"] = self.w["decoder.embed_tokens.weight"]

    def _lin(self, x, name, bias=True):
        b = self.w.get(name + ".bias") if bias else None
        return F.linear(x, self.w[name + ".weight"], b)

    def _ln(self, x, name):
        return F.layer_norm(x, (x.shape[-1],), self.w[name + ".weight"], self.w[name + ".bias"], 1e-5)

    def _attention(self, prefix, x, kv_states=None, cache=None, causal=False, record=None):
        heads = self.c["heads"]
        bsz, t, d = x.shape
        hd = d // heads
        q = self._lin(x, prefix + ".q_proj") * (hd ** -0.5)
        if cache is not None and "k" in cache and kv_states is not None:
            k, v = cache["k"], cache["v"]  # cross attention: computed once
        else:
            src = x if kv_states is None else kv_states
            k = self._lin(src, prefix + ".k_proj", bias=False)
            v = self._lin(src, prefix + ".v_proj")
            if cache is not None:
                if kv_states is None and "k" in cache:
                    k = torch.cat([cache["k"], k], dim=1)
                    v = torch.cat([cache["v"], v], dim=1)
                cache["k"], cache["v"] = k, v
        s = k.shape[1]
        q = q.view(bsz, t, heads, hd).transpose(1, 2)
        k = k.view(bsz, s, heads, hd).transpose(1, 2)
        v = v.view(bsz, s, heads, hd).transpose(1, 2)
        scores = q @ k.transpose(-1, -2)
        if causal and t > 1:
            mask = torch.full((t, s), float("-inf")).triu(s - t + 1)
            scores = scores + mask
        probs = scores.softmax(dim=-1)
        if record is not None:
            record.append(probs)
        out = (probs @ v).transpose(1, 2).reshape(bsz, t, d)
        return self._lin(out, prefix + ".out_proj")

    def encode(self, mel):
        """mel: [n_mels, 3000] -> [1500, d_model]"""
        self.c["heads"] = self.c["encoder_attention_heads"]
        x = mel.unsqueeze(0)
        x = F.gelu(F.conv1d(x, self.w["encoder.conv1.weight"], self.w["encoder.conv1.bias"], padding=1))
        x = F.gelu(F.conv1d(x, self.w["encoder.conv2.weight"], self.w["encoder.conv2.bias"], stride=2, padding=1))
        x = x.permute(0, 2, 1)
        x = x + self.w["encoder.embed_positions.weight"][: x.shape[1]]
        for i in range(self.c["encoder_layers"]):
            p = f"encoder.layers.{i}"
            x = x + self._attention(p + ".self_attn", self._ln(x, p + ".self_attn_layer_norm"))
            h = self._ln(x, p + ".final_layer_norm")
            x = x + self._lin(F.gelu(self._lin(h, p + ".fc1")), p + ".fc2")
        return self._ln(x, "encoder.layer_norm")[0]

    def new_cache(self):
        return [{"self": {}, "cross": {}} for _ in range(self.c["decoder_layers"])]

    def decode(self, tokens, encoder_out, cache, past=0, record=None):
        """tokens: list of ids fed after `past` cached positions -> logits [len(tokens), vocab]"""
        self.c["heads"] = self.c["decoder_attention_heads"]
        ids = torch.tensor([tokens])
        x = self.w["decoder.embed_tokens.weight"][ids] + self.w["decoder.embed_positions.weight"][past: past + len(tokens)]
        enc = encoder_out.unsqueeze(0)
        for i in range(self.c["decoder_layers"]):
            p = f"decoder.layers.{i}"
            x = x + self._attention(p + ".self_attn", self._ln(x, p + ".self_attn_layer_norm"),
                                    cache=cache[i]["self"], causal=True)
            x = x + self._attention(p + ".encoder_attn", self._ln(x, p + ".encoder_attn_layer_norm"),
                                    kv_states=enc, cache=cache[i]["cross"], record=record)
            h = self._ln(x, p + ".final_layer_norm")
            x = x + self._lin(F.gelu(self._lin(h, p + ".fc1")), p + ".fc2")
        x = self._ln(x, "decoder.layer_norm")
        return F.linear(x, self.w["proj_out.weight"])[0]


# ---------------------------------------------------------------------------------------------
# Random weights at a given size, named as in the public checkpoints.

def random_weights(c, seed=0, scale=0.02, tied=True):
    g = torch.Generator().manual_seed(seed)

    def r(*shape, s=scale):
        return torch.randn(*shape, generator=g) * s

    d, dm = c["d_model"], c["num_mel_bins"]
    w = {}
    w["model.encoder.conv1.weight"] = r(d, dm, 3, s=0.1)
    w["model.encoder.conv1.bias"] = r(d)
    w["model.encoder.conv2.weight"] = r(d, d, 3, s=0.05)
    w["model.encoder.conv2.bias"] = r(d)
    w["model.encoder.embed_positions.weight"] = r(c["max_source_positions"], d, s=0.2)

    def ln(name):
        w[name + ".weight"] = 1.0 + r(d, s=0.1)
        w[name + ".bias"] = r(d, s=0.1)

    def attn(p):
        w[p + ".k_proj.weight"] = r(d, d, s=0.1)
        for n in ("v_proj", "q_proj", "out_proj"):
            w[p + f".{n}.weight"] = r(d, d, s=0.1)
            w[p + f".{n}.bias"] = r(d)

    def ffn(p, f):
        w[p + ".fc1.weight"] = r(f, d, s=0.1)
        w[p + ".fc1.bias"] = r(f)
        w[p + ".fc2.weight"] = r(d, f, s=0.05)
        w[p + ".fc2.bias"] = r(d)

    for i in range(c["encoder_layers"]):
        p = f"model.encoder.layers.{i}"
        attn(p + ".self_attn")
        ln(p + ".self_attn_layer_norm")
        ffn(p, c["encoder_ffn_dim"])
        ln(p + ".final_layer_norm")
    ln("model.encoder.layer_norm")
    w["model.decoder.embed_tokens.weight"] = r(c["vocab_size"], d, s=0.5)
    w["model.decoder.embed_positions.weight"] = r(c["max_target_positions"], d, s=0.2)
    for i in range(c["decoder_layers"]):
        p = f"model.decoder.layers.{i}"
        attn(p + ".self_attn")
        ln(p + ".self_attn_layer_norm")
        attn(p + ".encoder_attn")
        ln(p + ".encoder_attn_layer_norm")
        ffn(p, c["decoder_ffn_dim"])
        ln(p + ".final_layer_norm")
    ln("model.decoder.layer_norm")
    if not tied:
        w["proj_out.weight"] = w["model.decoder.embed_tokens.weight"].clone()
    return w


def model_config(vocab_size, d_model, enc_layers, dec_layers, heads, n_mels, ffn=None):
    ffn = ffn or 4 * d_model
    return {
        "architectures": ["WhisperForConditionalGeneration"],
        "model_type": "whisper",
        "activation_function": "gelu",
        "vocab_size": vocab_size,
        "num_mel_bins": n_mels,
        "d_model": d_model,
        "encoder_layers": enc_layers,
        "encoder_attention_heads": heads,
        "encoder_ffn_dim": ffn,
        "decoder_layers": dec_layers,
        "decoder_attention_heads": heads,
        "decoder_ffn_dim": ffn,
        "max_source_positions": 1500,
        "max_target_positions": 448,
        "scale_embedding": False,
        "torch_dtype": "float32",
        "use_cache": True,
    }
