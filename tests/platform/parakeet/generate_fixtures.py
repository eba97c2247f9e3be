#!/usr/bin/python3
"""Writes tiny random-weight Parakeet TDT models as .nemo archives in the real layout, with the
reference outputs of a plain PyTorch forward pass, into tests/platform/parakeet/fixtures/.

    /usr/bin/python3 tests/platform/parakeet/generate_fixtures.py

Each archive is a tar of ./model_config.yaml, ./model_weights.ckpt (torch.save of the state_dict
with the checkpoint's tensor names) and the tokenizer artifacts (./<hex>_tokenizer.model, trained
here with SentencePiece on a tiny text, and its vocabularies). Models:
- "tiny-80": 80 mel bins, biases, one LSTM layer, subsampling 8, xscaling, durations 0..4;
- "tiny-128": 128 mel bins, no biases, two LSTM layers, subsampling 4, durations [0,2,3,5], joint
  dropout 0, gzip-compressed, one tensor stored non-contiguous;
- "tiny-blank": like tiny-80 (gzip-compressed) with the joint biased to blank, so that it
  recognises nothing.
Beside each archive, <name>.reference.safetensors holds the features (mel), the encoder output
(encoder) and the joint outputs of every decoding step (joint_logits) for 1.5 s of test audio, and
<name>.reference.json the tokens, token times and words; for tiny-80 also those of a 75-s input
with mel context across windows on and off.
"""
import io
import json
import math
import os
import shutil
import sys
import tempfile

import sentencepiece as spm
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
sys.path.insert(0, os.path.join(HERE, "..", "nemo"))
import parakeet_reference as ref  # noqa: E402
from whisper_reference import save_safetensors  # noqa: E402
from nemo_archive_writer import write_nemo_archive  # noqa: E402

OUT = os.path.join(HERE, "fixtures")

TEXT = """the quick brown fox jumps over the lazy dog, and the cat sat on the mat.
we meet at noon? yes, we meet at noon. she said hello, world.
it is late; the train left at ten. where are you going? home.
会議は、明日です。ありがとう！ 本当に？ はい，そうです。
"""
PUNCTUATION = [",", ".", "?", ";", "、", "。", "，", "！", "？"]


def train_tokenizer(folder, vocab_size, text=TEXT):
    """Trains from memory, so that no temporary path ends up in the model (which keeps the
    archives byte for byte the same from run to run)."""
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(text.splitlines()), model_writer=model, vocab_size=vocab_size, model_type="bpe",
        character_coverage=1.0, normalization_rule_name="identity", bos_id=-1, eos_id=-1, unk_id=0,
        user_defined_symbols=PUNCTUATION, hard_vocab_limit=False, minloglevel=2, num_threads=1)
    model_file = os.path.join(folder, "tokenizer.model")
    with open(model_file, "wb") as f:
        f.write(model.getvalue())
    sp = spm.SentencePieceProcessor(model_file=model_file)
    vocab_file = os.path.join(folder, "tokenizer.vocab")
    with open(vocab_file, "w") as f:
        for i in range(sp.get_piece_size()):
            f.write(f"{sp.id_to_piece(i)}\t{sp.get_score(i)}\n")
    return model_file, vocab_file


def make_config(name, n_mels, d_model, layers, heads, bias, factor, channels, lstm_layers, durations, dropout,
                vocab, xscaling, kernel, hex_id, pred_hidden=16, joint_hidden=24, ff_expansion=2):
    return {
        "sample_rate": 16000,
        "labels": vocab,
        "model_defaults": {"enc_hidden": d_model, "pred_hidden": pred_hidden, "joint_hidden": joint_hidden,
                           "tdt_durations": durations, "num_tdt_durations": len(durations)},
        "tokenizer": {"dir": None, "type": "bpe", "model_path": f"nemo:{hex_id}_tokenizer.model",
                      "vocab_path": f"nemo:{hex_id}_vocab.txt",
                      "spe_tokenizer_vocab": f"nemo:{hex_id}_tokenizer.vocab"},
        "preprocessor": {"_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
                         "sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025,
                         "window_stride": 0.01, "window": "hann", "features": n_mels, "n_fft": 512,
                         "log": True, "frame_splicing": 1, "dither": 1.0e-05, "pad_to": 0, "pad_value": 0.0},
        "encoder": {"_target_": "nemo.collections.asr.modules.ConformerEncoder", "feat_in": n_mels, "feat_out": -1,
                    "n_layers": layers, "d_model": d_model, "use_bias": bias, "subsampling": "dw_striding",
                    "subsampling_factor": factor, "subsampling_conv_channels": channels,
                    "causal_downsampling": False, "ff_expansion_factor": ff_expansion, "self_attention_model": "rel_pos",
                    "n_heads": heads, "att_context_size": [-1, -1], "att_context_style": "regular",
                    "xscaling": xscaling, "untie_biases": True, "pos_emb_max_len": 5000,
                    "conv_kernel_size": kernel, "conv_norm_type": "batch_norm", "conv_context_size": None,
                    "dropout": 0.1, "dropout_pre_encoder": 0.1, "dropout_emb": 0.0, "dropout_att": 0.1},
        "decoder": {"_target_": "nemo.collections.asr.modules.RNNTDecoder", "normalization_mode": None,
                    "random_state_sampling": False, "blank_as_pad": True, "vocab_size": len(vocab),
                    "prednet": {"pred_hidden": pred_hidden, "pred_rnn_layers": lstm_layers, "t_max": None,
                                "dropout": 0.2}},
        "joint": {"_target_": "nemo.collections.asr.modules.RNNTJoint", "log_softmax": None,
                  "preserve_memory": False, "fuse_loss_wer": True, "fused_batch_size": 4,
                  "jointnet": {"joint_hidden": joint_hidden, "activation": "relu", "dropout": dropout,
                               "encoder_hidden": d_model, "pred_hidden": pred_hidden},
                  "num_classes": len(vocab), "vocabulary": vocab, "num_extra_outputs": len(durations)},
        "decoding": {"strategy": "greedy_batch", "model_type": "tdt", "durations": durations,
                     "greedy": {"max_symbols": 10}},
        "target": "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel",
    }


def randomise(model, c, seed, blank_bias):
    g = torch.Generator().manual_seed(seed)
    fb = torch.from_numpy(ref.slaney_mel_bank(16000, c["preprocessor"]["n_fft"], c["preprocessor"]["features"]))
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name and not name.endswith("batch_norm.weight"):
                base = 1.0 if name.endswith("weight") else 0.0
                p.copy_(base + 0.1 * torch.randn(p.shape, generator=g))
            elif name.endswith("bias") or "pos_bias" in name:
                p.copy_(0.1 * torch.randn(p.shape, generator=g))
            else:
                fan_in = p[0].numel() if p.dim() > 1 else p.numel()
                p.copy_(torch.randn(p.shape, generator=g) / math.sqrt(fan_in))
        for layer in model.encoder.layers:
            bn = layer.conv.batch_norm
            bn.weight.copy_(1.0 + 0.1 * torch.randn(bn.weight.shape, generator=g))
            bn.running_mean.copy_(0.1 * torch.randn(bn.running_mean.shape, generator=g))
            bn.running_var.copy_(0.5 + torch.rand(bn.running_var.shape, generator=g))
            bn.num_batches_tracked.fill_(1234)
        # Larger joint outputs give a livelier mix of tokens and durations.
        last = model.joint.joint_net[-1]
        last.weight.mul_(3.0)
        last.bias[model.blank] += blank_bias
        model.preprocessor.featurizer.fb.copy_(fb[None].float())
    return model


def write_archive(path, config, state_dict, tokenizer_model, tokenizer_vocab, hex_id, compress):
    def add_tokenizer(folder):
        shutil.copy(tokenizer_model, os.path.join(folder, f"{hex_id}_tokenizer.model"))
        shutil.copy(tokenizer_vocab, os.path.join(folder, f"{hex_id}_tokenizer.vocab"))
        with open(os.path.join(folder, f"{hex_id}_vocab.txt"), "w") as f:
            f.write("\n".join(config["labels"]) + "\n")

    write_nemo_archive(path, config, state_dict, compress, add_tokenizer)


def decode_output(model, sp, tokens, duration):
    frame_seconds = model.hop * model.factor / model.sample_rate
    times = ref.token_times(tokens, frame_seconds, duration)
    words = ref.words_from_tokens(tokens, times, sp)
    return {"tokens": [list(t) for t in tokens], "token_times": [list(t) for t in times],
            "words": [[w, s, e] for w, s, e in words]}


def make_model(name, seed, n_mels, bias, factor, lstm_layers, durations, dropout, compress, xscaling,
               blank_bias=0.0, long_input=False, non_contiguous=False):
    os.makedirs(OUT, exist_ok=True)
    hex_id = f"{seed:08x}a1b2c3d4e5f60718293a4b5c"[:32]
    with tempfile.TemporaryDirectory() as work:
        model_file, vocab_file = train_tokenizer(work, 72)
        sp = spm.SentencePieceProcessor(model_file=model_file)
        vocab = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
        c = make_config(name, n_mels, 16, 2, 2, bias, factor, 4, lstm_layers, durations, dropout, vocab, xscaling,
                        5, hex_id)
        torch.manual_seed(seed)
        model = randomise(ref.ParakeetTDT(c), c, seed, blank_bias).eval()
        state = model.state_dict()
        if non_contiguous:
            # Same values, stored transposed: the reader must follow the strides.
            key = "encoder.layers.0.feed_forward1.linear1.weight"
            state[key] = state[key].t().contiguous().t()
            assert not state[key].is_contiguous()
        write_archive(os.path.join(OUT, f"{name}.nemo"), c, state, model_file, vocab_file, hex_id, compress)

        model = model.double()
        audio = ref.speech_like(1.5, seed=seed)
        with torch.no_grad():
            feats = model.features(audio)
            enc, f = model.encode_projected(feats)
            record = []
            tokens = model.greedy(f, 0, f.shape[0], model.new_decoder_state(torch.float64), record)
            logits = torch.stack(record) if record else torch.zeros(0, model.blank + 1 + len(durations))
        save_safetensors(os.path.join(OUT, f"{name}.reference.safetensors"), {
            "mel": feats.float(), "encoder": enc.float(), "joint_logits": logits.float()})
        out = {"audio_seconds": 1.5, "audio_seed": seed, "short": decode_output(model, sp, tokens, 1.5)}
        if long_input:
            audio = ref.speech_like(75.0, seed=seed)
            with torch.no_grad():
                for key, context in (("long_mel_context_on", True), ("long_mel_context_off", False)):
                    out[key] = decode_output(model, sp, model.transcribe(audio, mel_context=context), 75.0)
        with open(os.path.join(OUT, f"{name}.reference.json"), "w") as fp:
            json.dump(out, fp, ensure_ascii=False, separators=(",", ":"))
            fp.write("\n")
        print(f"{name}: {len(tokens)} tokens in {f.shape[0]} frames; words "
              f"{[w[0] for w in out['short']['words']]}")
        for key in ("long_mel_context_on", "long_mel_context_off"):
            if key in out:
                print(f"  {key}: {len(out[key]['tokens'])} tokens, {len(out[key]['words'])} words")


if __name__ == "__main__":
    make_model("tiny-80", 1, 80, True, 8, 1, [0, 1, 2, 3, 4], 0.1, False, True, long_input=True)
    make_model("tiny-128", 2, 128, False, 4, 2, [0, 2, 3, 5], 0.0, True, False, non_contiguous=True)
    make_model("tiny-blank", 3, 80, True, 8, 1, [0, 1, 2, 3, 4], 0.1, True, True, blank_bias=60.0)
