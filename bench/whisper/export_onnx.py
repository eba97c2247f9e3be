#!/usr/bin/python3
"""Exports the random-weight Whisper model of bench_pytorch.py (same size, same seed, so the same
weights) to ONNX for the ONNX Runtime peer of whisper_bench, with torch.onnx.export:

    /usr/bin/python3 bench/whisper/export_onnx.py SIZE DTYPE FOLDER

writes FOLDER/encoder.onnx (mel [n_mels, 3000] -> encoder output [1500, d]) and
FOLDER/decoder_step.onnx (one token after `past` cached positions: token [1], position [1],
self_k/self_v [layers, past, d], cross_k/cross_v [layers, 1500, d] -> logits [vocab],
new self_k/self_v [layers, past + 1, d]). The cross-attention keys and values are inputs because
both engines compute them once per encoder output. Graphs over 2 GB keep their weights in a file
beside them (the external data format).
"""
import os
import sys

import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "platform", "whisper"))
import bench_pytorch  # noqa: E402
import whisper_reference as ref  # noqa: E402


class Weights(torch.nn.Module):
    """The weights as parameters (so that a large graph can store them outside its protobuf)."""

    def __init__(self, weights):
        super().__init__()
        self.names = {}
        for i, (k, v) in enumerate(weights.items()):
            name = f"w{i}"
            self.names[k[len("model."):] if k.startswith("model.") else k] = name
            self.register_parameter(name, torch.nn.Parameter(v, requires_grad=False))

    def __getitem__(self, key):
        return getattr(self, self.names[key])


def lin(w, x, name, bias=True):
    return F.linear(x, w[name + ".weight"], w[name + ".bias"] if bias else None)


def ln(w, x, name):
    return F.layer_norm(x, (x.shape[-1],), w[name + ".weight"], w[name + ".bias"], 1e-5)


def attend(q, k, v, heads):
    t, d = q.shape
    hd = d // heads
    q = q.view(t, heads, hd).transpose(0, 1)
    k = k.view(-1, heads, hd).transpose(0, 1)
    v = v.view(-1, heads, hd).transpose(0, 1)
    probs = (q @ k.transpose(-1, -2)).softmax(dim=-1)
    return (probs @ v).transpose(0, 1).reshape(t, d)


class Encoder(torch.nn.Module):
    def __init__(self, config, weights):
        super().__init__()
        self.c, self.w = config, Weights(weights)

    def forward(self, mel):
        c, w = self.c, self.w
        heads = c["encoder_attention_heads"]
        hd = c["d_model"] // heads
        x = F.gelu(F.conv1d(mel.unsqueeze(0), w["encoder.conv1.weight"], w["encoder.conv1.bias"], padding=1))
        x = F.gelu(F.conv1d(x, w["encoder.conv2.weight"], w["encoder.conv2.bias"], stride=2, padding=1))
        x = x[0].transpose(0, 1) + w["encoder.embed_positions.weight"]
        for i in range(c["encoder_layers"]):
            p = f"encoder.layers.{i}.self_attn"
            h = ln(w, x, f"encoder.layers.{i}.self_attn_layer_norm")
            q = lin(w, h, p + ".q_proj") * (hd ** -0.5)
            a = attend(q, lin(w, h, p + ".k_proj", bias=False), lin(w, h, p + ".v_proj"), heads)
            x = x + lin(w, a, p + ".out_proj")
            h = ln(w, x, f"encoder.layers.{i}.final_layer_norm")
            x = x + lin(w, F.gelu(lin(w, h, f"encoder.layers.{i}.fc1")), f"encoder.layers.{i}.fc2")
        return ln(w, x, "encoder.layer_norm")


class DecoderStep(torch.nn.Module):
    def __init__(self, config, weights):
        super().__init__()
        self.c, self.w = config, Weights(weights)

    def forward(self, token, position, self_k, self_v, cross_k, cross_v):
        c, w = self.c, self.w
        heads = c["decoder_attention_heads"]
        hd = c["d_model"] // heads
        x = w["decoder.embed_tokens.weight"][token] + w["decoder.embed_positions.weight"][position]
        new_k, new_v = [], []
        for i in range(c["decoder_layers"]):
            p = f"decoder.layers.{i}"
            h = ln(w, x, p + ".self_attn_layer_norm")
            q = lin(w, h, p + ".self_attn.q_proj") * (hd ** -0.5)
            k = torch.cat([self_k[i], lin(w, h, p + ".self_attn.k_proj", bias=False)], dim=0)
            v = torch.cat([self_v[i], lin(w, h, p + ".self_attn.v_proj")], dim=0)
            new_k.append(k)
            new_v.append(v)
            x = x + lin(w, attend(q, k, v, heads), p + ".self_attn.out_proj")
            h = ln(w, x, p + ".encoder_attn_layer_norm")
            q = lin(w, h, p + ".encoder_attn.q_proj") * (hd ** -0.5)
            x = x + lin(w, attend(q, cross_k[i], cross_v[i], heads), p + ".encoder_attn.out_proj")
            h = ln(w, x, p + ".final_layer_norm")
            x = x + lin(w, F.gelu(lin(w, h, p + ".fc1")), p + ".fc2")
        x = ln(w, x, "decoder.layer_norm")
        return F.linear(x, w["decoder.embed_tokens.weight"])[0], torch.stack(new_k), torch.stack(new_v)


def main():
    size, dtype, folder = sys.argv[1], sys.argv[2], sys.argv[3]
    vocab, d, enc, dec, heads, mels = bench_pytorch.SIZES[size]
    config = ref.model_config(vocab, d, enc, dec, heads, mels)
    weights = ref.random_weights(config, seed=7)
    if dtype == "f16":  # the engine reads float16 weights and widens them: the same values here
        weights = {k: v.half().float() for k, v in weights.items()}
    os.makedirs(folder, exist_ok=True)
    with torch.no_grad():
        mel = torch.zeros(mels, 3000)
        torch.onnx.export(Encoder(config, weights), (mel,), os.path.join(folder, "encoder.onnx"),
                          input_names=["mel"], output_names=["encoder_out"], opset_version=17)
        past = 4
        example = (torch.tensor([1]), torch.tensor([past]), torch.zeros(dec, past, d), torch.zeros(dec, past, d),
                   torch.zeros(dec, 1500, d), torch.zeros(dec, 1500, d))
        torch.onnx.export(DecoderStep(config, weights), example, os.path.join(folder, "decoder_step.onnx"),
                          input_names=["token", "position", "self_k", "self_v", "cross_k", "cross_v"],
                          output_names=["logits", "new_self_k", "new_self_v"],
                          dynamic_axes={"self_k": {1: "past"}, "self_v": {1: "past"},
                                        "new_self_k": {1: "past1"}, "new_self_v": {1: "past1"}},
                          opset_version=17)
    print("exported", folder, flush=True)


if __name__ == "__main__":
    main()
