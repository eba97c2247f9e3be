#!/usr/bin/python3
"""Writes tiny random-weight Whisper models in the public Transformers layout, with reference
outputs of a PyTorch forward pass, into tests/platform/whisper/fixtures/.

    /usr/bin/python3 tests/platform/whisper/generate_fixtures.py

Three models: "tiny" (80 mel bins, float32, one model.safetensors, tied output projection),
"tiny-sharded-f16" (128 mel bins and one more language like large-v3, float16 weights in two
shards with an index) and "scripted" (like "tiny", with weights built so that greedy decoding says
" Hello world" between <|0.00|> and <|1.00|> whatever it hears; see design_scripted). Each folder holds the files a real model repository holds plus
reference.safetensors with: audio, mel (the first 600 frames of the first window), encoder_out,
tokens, logits (one pass over all tokens), logits_cached (prefill of the start sequence, then one
token at a time through the key/value cache) and cross_attention ([layers, heads, tokens, 1500]).
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whisper_reference as ref  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fixtures")


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


MERGES = [("Ġ", "t"), ("h", "e"), ("Ġt", "he"), ("Ġ", "w"), ("o", "r"), ("Ġw", "or"), ("l", "d"),
          ("Ġwor", "ld"), ("Ġ", "a"), ("i", "n"), ("Ġ", "s"), ("Ġ", "H"), ("e", "l"), ("l", "o"),
          ("Ġ", "c"), ("a", "t"), ("Ġc", "at"), ("Ġs", "at")]


def build_tokenizer(languages):
    b2u = bytes_to_unicode()
    vocab = {}
    for b in range(256):
        vocab[b2u[b]] = len(vocab)
    for a, b in MERGES:
        vocab[a + b] = len(vocab)
    specials = ["<|endoftext|>", "<|startoftranscript|>"] + [f"<|{l}|>" for l in languages] + \
        ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
         "<|notimestamps|>"]
    added = []
    for s in specials:
        added.append({"id": len(vocab) + len(added), "content": s, "single_word": False,
                      "lstrip": False, "rstrip": False, "normalized": False, "special": True})
    for i in range(1501):
        added.append({"id": len(vocab) + len(added), "content": f"<|{i * 0.02:.2f}|>",
                      "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
                      "special": False})
    ids = {a["content"]: a["id"] for a in added}
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False,
                           "use_regex": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                    "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": "", "end_of_word_suffix": "", "fuse_unk": False,
                  "byte_fallback": False, "vocab": vocab,
                  "merges": [f"{a} {b}" for a, b in MERGES]},
    }
    return tokenizer, vocab, ids, len(vocab) + len(added)


def encode_text(text, vocab):
    """Greedy BPE over our few merges, enough to make reference token ids."""
    b2u = bytes_to_unicode()
    out = []
    for word in text.replace(" ", "\0 ").split("\0"):
        if not word:
            continue
        parts = [b2u[b] for b in word.encode()]
        while True:
            best = None
            for i in range(len(parts) - 1):
                if (parts[i], parts[i + 1]) in MERGES:
                    rank = MERGES.index((parts[i], parts[i + 1]))
                    if best is None or rank < best[0]:
                        best = (rank, i)
            if best is None:
                break
            i = best[1]
            parts[i:i + 2] = [parts[i] + parts[i + 1]]
        out += [vocab[p] for p in parts]
    return out


def write_json(folder, name, value):
    with open(os.path.join(folder, name), "w") as f:
        json.dump(value, f, indent=1, ensure_ascii=False)
        f.write("\n")


def make_model(name, n_mels, languages, seed, half, shards, text=" the world sat", design=None):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    tokenizer, vocab, ids, vocab_size = build_tokenizer(languages)
    config = ref.model_config(vocab_size, d_model=64, enc_layers=2, dec_layers=2, heads=4,
                              n_mels=n_mels, ffn=128)
    config.update({"bos_token_id": ids["<|endoftext|>"], "eos_token_id": ids["<|endoftext|>"],
                   "pad_token_id": ids["<|endoftext|>"],
                   "decoder_start_token_id": ids["<|startoftranscript|>"],
                   "torch_dtype": "float16" if half else "float32"})
    generation = {
        "alignment_heads": [[1, 0], [1, 2], [0, 3]],
        "begin_suppress_tokens": [220, ids["<|endoftext|>"]],
        "bos_token_id": ids["<|endoftext|>"],
        "decoder_start_token_id": ids["<|startoftranscript|>"],
        "eos_token_id": ids["<|endoftext|>"],
        "is_multilingual": True,
        "lang_to_id": {f"<|{l}|>": ids[f"<|{l}|>"] for l in languages},
        "max_initial_timestamp_index": 50,
        "max_length": 448,
        "no_timestamps_token_id": ids["<|notimestamps|>"],
        "pad_token_id": ids["<|endoftext|>"],
        "prev_sot_token_id": ids["<|startofprev|>"],
        "return_timestamps": False,
        "suppress_tokens": [],
        "task_to_id": {"transcribe": ids["<|transcribe|>"], "translate": ids["<|translate|>"]},
    }
    preprocessor = {"chunk_length": 30, "feature_extractor_type": "WhisperFeatureExtractor",
                    "feature_size": n_mels, "hop_length": 160, "n_fft": 400, "n_samples": 480000,
                    "nb_max_frames": 3000, "padding_side": "right", "padding_value": 0.0,
                    "processor_class": "WhisperProcessor", "return_attention_mask": False,
                    "sampling_rate": 16000}
    tokenizer_config = {"add_prefix_space": False, "bos_token": "<|endoftext|>",
                        "eos_token": "<|endoftext|>", "unk_token": "<|endoftext|>",
                        "model_max_length": 1024, "tokenizer_class": "WhisperTokenizer",
                        "errors": "replace"}
    write_json(folder, "config.json", config)
    write_json(folder, "generation_config.json", generation)
    write_json(folder, "preprocessor_config.json", preprocessor)
    write_json(folder, "tokenizer.json", tokenizer)
    write_json(folder, "tokenizer_config.json", tokenizer_config)

    weights = ref.random_weights(config, seed=seed)
    if design is not None:
        design(weights, config, ids, vocab)
    if half:
        weights = {k: v.half() for k, v in weights.items()}
    for f in os.listdir(folder):
        if f.startswith("model") and f.endswith((".safetensors", ".json")):
            os.remove(os.path.join(folder, f))
    if shards == 1:
        ref.save_safetensors(os.path.join(folder, "model.safetensors"), weights, {"format": "pt"})
    else:
        names = list(weights)
        per = (len(names) + shards - 1) // shards
        index = {"metadata": {"total_size": sum(v.numel() * v.element_size() for v in weights.values())},
                 "weight_map": {}}
        for s in range(shards):
            part = names[s * per:(s + 1) * per]
            fname = f"model-{s + 1:05d}-of-{shards:05d}.safetensors"
            ref.save_safetensors(os.path.join(folder, fname), {k: weights[k] for k in part},
                                 {"format": "pt"})
            for k in part:
                index["weight_map"][k] = fname
        write_json(folder, "model.safetensors.index.json", index)

    # Reference outputs.
    model = ref.Whisper(config, weights)
    g = torch.Generator().manual_seed(seed + 100)
    t = torch.arange(4 * 16000, dtype=torch.float64) / 16000
    audio = (0.3 * torch.sin(2 * np.pi * 440 * t) + 0.2 * torch.sin(2 * np.pi * 1250 * t * (1 + t / 8))
             + 0.05 * torch.randn(t.shape, generator=g, dtype=torch.float64)).float()
    window = np.zeros(480000)
    window[: len(audio)] = audio.double().numpy()
    mel = ref.log_mel(window, n_mels)
    with torch.no_grad():
        enc = model.encode(mel)
        tokens = [ids["<|startoftranscript|>"], ids[f"<|{languages[0]}|>"], ids["<|transcribe|>"],
                  ids["<|0.00|>"]] + encode_text(text, vocab) + [ids["<|1.00|>"]]
        record = []
        logits = model.decode(tokens, enc, model.new_cache(), record=record)
        cross = torch.stack([r[0] for r in record])  # [layers, heads, tokens, 1500]
        cache = model.new_cache()
        steps = [model.decode(tokens[:3], enc, cache, past=0)]
        for i in range(3, len(tokens)):
            steps.append(model.decode([tokens[i]], enc, cache, past=i))
        logits_cached = torch.cat(steps)
    ref.save_safetensors(os.path.join(folder, "reference.safetensors"), {
        "audio": audio, "mel": mel[:, :600].contiguous(), "encoder_out": enc,
        "tokens": torch.tensor(tokens, dtype=torch.float32), "logits": logits,
        "logits_cached": logits_cached, "cross_attention": cross})
    print(f"{name}: vocab {vocab_size}, tokens {tokens}, "
          f"cache vs full max diff {float((logits - logits_cached).abs().max()):.2e}")
    return model, enc, ids, vocab


# ---------------------------------------------------------------------------------------------
# The "scripted" model: whatever it hears, greedy decoding says SCRIPT_TEXT between the timestamps
# <|0.00|> and <|1.00|>, then ends; language detection picks "en". Random weights would say
# anything or nothing, so tests of the whole road could not name the words to expect.
#
# Every decoder block writes nothing into the residual stream (zeroed output projections of both
# attentions and of the MLP), so the final layer norm sees token embedding + position embedding.
# Each token of the script owns a zero-mean direction u_t of the model space; its embedding (tied
# to the output projection) is E*u_t and every other token's embedding is zero. The position
# embedding at p is B*u_next(p), where next(p) is the token that follows position p in the script.
# After the layer norm the logit of next(p) is 8*E*B/sqrt(E^2+B^2) (about 30), that of the current
# token 8*E^2/sqrt(E^2+B^2) (about 10) and every other logit 0: each step is taken with
# probability ~1, the no-speech probability at the start is ~e^-30, the average log probability ~0
# and the short text compresses badly, so no temperature fallback and no silence skip happen. The
# script is tied to positions, not to the language token, so a chosen language says the same.
# The encoder and the query/key projections of the cross attention stay random, so word alignment
# sees attention that varies over the audio.

SCRIPT_TEXT = " Hello world"
SCRIPT_EMBEDDING = 4.0
SCRIPT_POSITION = 12.0


def script_tokens(ids, vocab):
    """The forced start, then the sampled tokens including the final <|endoftext|>."""
    forced = [ids["<|startoftranscript|>"], ids["<|en|>"], ids["<|transcribe|>"]]
    sampled = [ids["<|0.00|>"]] + encode_text(SCRIPT_TEXT, vocab) + [ids["<|1.00|>"], ids["<|endoftext|>"]]
    return forced, sampled


def design_scripted(weights, config, ids, vocab):
    d = config["d_model"]
    forced, sampled = script_tokens(ids, vocab)
    sequence = forced + sampled
    distinct = list(dict.fromkeys(sequence))
    assert 2 * len(distinct) <= d
    direction = {}
    for k, token in enumerate(distinct):
        u = torch.zeros(d)
        u[2 * k], u[2 * k + 1] = 2 ** -0.5, -(2 ** -0.5)
        direction[token] = u
    embed = torch.zeros(config["vocab_size"], d)
    for token, u in direction.items():
        embed[token] = SCRIPT_EMBEDDING * u
    positions = torch.zeros(config["max_target_positions"], d)
    for p in range(len(sequence) - 1):
        positions[p] = SCRIPT_POSITION * direction[sequence[p + 1]]
    weights["model.decoder.embed_tokens.weight"] = embed
    weights["model.decoder.embed_positions.weight"] = positions
    for i in range(config["decoder_layers"]):
        p = f"model.decoder.layers.{i}"
        for name in (".self_attn.out_proj", ".encoder_attn.out_proj", ".fc2"):
            weights[p + name + ".weight"].zero_()
            weights[p + name + ".bias"].zero_()
    weights["model.decoder.layer_norm.weight"] = torch.ones(d)
    weights["model.decoder.layer_norm.bias"] = torch.zeros(d)


def check_scripted(model, enc, ids, vocab, languages):
    """Greedy decoding of the reference model, with language detection, the start-of-window and
    timestamp rules and the no-speech probability, gives the script with high confidence."""
    forced, sampled = script_tokens(ids, vocab)
    eot, tb = ids["<|endoftext|>"], ids["<|0.00|>"]
    with torch.no_grad():
        first = model.decode([ids["<|startoftranscript|>"]], enc, model.new_cache())[0]
        language = max(languages, key=lambda l: float(first[ids[f"<|{l}|>"]]))
        assert language == "en", language
        no_speech = float(first.log_softmax(-1)[ids["<|nospeech|>"]].exp())
        assert no_speech < 1e-6, no_speech
        tokens = list(forced)
        out, logprobs = [], []
        while len(out) < 20:
            logits = model.decode(tokens, enc, model.new_cache())[-1].clone()
            logits[eot + 1:tb] = float("-inf")  # control tokens
            if not out:
                logits[:tb] = float("-inf")  # a window starts with a timestamp
            elif out[-1] >= tb:
                if len(out) < 2 or out[-2] >= tb:
                    logits[tb:] = float("-inf")  # after an opening timestamp or a pair: text or the end
                else:
                    logits[:eot] = float("-inf")  # a closing timestamp: a timestamp or the end
            lp = logits.log_softmax(-1)
            token = int(lp.argmax())
            out.append(token)
            logprobs.append(float(lp[token]))
            if token == eot:
                break
            tokens.append(token)
    assert out == sampled, (out, sampled)
    assert min(logprobs) > -1e-3, logprobs
    print(f"scripted: language {language}, no-speech {no_speech:.1e}, greedy {out}, "
          f"lowest log probability {min(logprobs):.1e}")


if __name__ == "__main__":
    make_model("tiny", 80, ["en", "zh", "de", "ja"], seed=1, half=False, shards=1)
    make_model("tiny-sharded-f16", 128, ["en", "zh", "de", "ja", "yue"], seed=2, half=True, shards=2)
    scripted_languages = ["en", "zh", "de", "ja"]
    check_scripted(*make_model("scripted", 80, scripted_languages, seed=3, half=False, shards=1,
                               text=SCRIPT_TEXT, design=design_scripted), scripted_languages)
