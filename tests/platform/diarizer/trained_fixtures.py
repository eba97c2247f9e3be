"""Tiny diarizer networks trained on espeak-ng voices, and a meeting to diarize with them.

    /usr/bin/python3 tests/platform/diarizer/generate_fixtures.py trained

Writes into tests/platform/diarizer/fixtures/:
- "voices-vad.nemo": a frame VAD (same layout as the real one) trained to tell espeak-ng speech
  from a noise floor, at any level;
- "voices-titanet.nemo": a TitaNet-shaped embedder (192-d embeddings, as the real one: the
  clustering's count of few windows is tuned to that size) trained with an additive-margin softmax
  to tell espeak-ng voices apart on 0.6 to 1.5-s crops;
- "voices-meeting.wav" (16 kHz mono, 16 bit) and "voices-meeting.rttm": a meeting of sentences
  that no training clip contains, spoken in turns by three clearly different voices, with the
  reference speech of each speaker (the spoken span of each sentence).

Everything runs on the CPU in a few minutes with fixed seeds. espeak-ng (Debian's package) speaks.
"""
import io
import math
import os
import random
import subprocess
import time
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch
import torch.nn.functional as F

import diarizer_reference as ref
from diarizer_reference import pref

RATE = 16000
HOP = 160

# The meeting's voices: different base voices, variants, pitches and speeds. They are among the
# training voices; the sentences they speak in the meeting are not.
MEETING_VOICES = [("en-us", "m3", 35, 165), ("en-gb-x-rp", "f2", 70, 150), ("en-gb-scotland", "m7", 52, 180)]

HELD_OUT = [
    "Could you share the quarterly numbers before Friday?",
    "I think the launch date should move by two weeks.",
    "Marketing wants a shorter video for the home page.",
    "The server bill went up again last month.",
    "Let's ask the art team for three new sketches.",
    "We still need a volunteer to write the release notes.",
    "Customers keep asking about the offline mode.",
    "My calendar is free on Tuesday afternoon.",
    "The printer on the second floor is broken again.",
    "Please send me the contract when it is signed.",
    "Our hiring plan depends on the new budget.",
    "Nobody has tested the importer with large files.",
]

SUBJECTS = ["the manager", "our team", "a new customer", "the old system", "my colleague", "the designer",
            "every engineer", "the finance office", "this project", "the support desk", "a small company",
            "the research group", "her assistant", "the board", "his brother", "the night shift"]
VERBS = ["reviewed", "forgot", "approved", "rebuilt", "discussed", "ordered", "moved", "cancelled", "painted",
         "measured", "explained", "repaired", "delivered", "rejected", "planned", "copied"]
OBJECTS = ["the yellow report", "a faster laptop", "the garden fence", "twelve boxes of paper", "the travel budget",
           "an early draft", "the kitchen schedule", "a long email", "the broken window", "four blue chairs",
           "the weekly summary", "a strange invoice", "the parking rules", "the coffee machine", "a map of the city"]
ENDINGS = ["yesterday morning", "before lunch", "after the storm", "on Monday", "without asking anyone",
           "in a hurry", "for the third time", "during the meeting", "last winter", "at the airport",
           "with great care", "right after the call"]

BASES = ["en", "en-us", "en-gb-scotland", "en-029", "en-gb-x-rp", "en-us-nyc", "en-gb-x-gbclan", "en-gb-x-gbcwmd"]
VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5", "klatt", "klatt2", "klatt3"]


def training_sentences(count, rng):
    held = {s.lower().rstrip("?.") for s in HELD_OUT}
    out = []
    while len(out) < count:
        s = f"{rng.choice(SUBJECTS)} {rng.choice(VERBS)} {rng.choice(OBJECTS)} {rng.choice(ENDINGS)}"
        if s not in held and s not in out:
            out.append(s)
    return [s[0].upper() + s[1:] + "." for s in out]


def training_voices(count, rng):
    voices = list(MEETING_VOICES)
    while len(voices) < count:
        v = (rng.choice(BASES), rng.choice(VARIANTS), rng.randrange(20, 85, 5), rng.randrange(140, 200, 10))
        if all(v[:2] != w[:2] for w in voices):
            voices.append(v)
    return voices


def resample(x, source, target):
    """Band-limited resampling through the spectrum (the clips are short)."""
    n = int(round(len(x) * target / source))
    spectrum = np.fft.rfft(x)
    keep = n // 2 + 1
    out = np.zeros(keep, dtype=complex)
    m = min(keep, len(spectrum))
    out[:m] = spectrum[:m]
    return np.fft.irfft(out, n) * (n / len(x))


def speak(voice, text):
    """Samples at 16 kHz, trimmed to the spoken part."""
    base, variant, pitch, speed = voice
    wav = subprocess.run(["espeak-ng", "-v", f"{base}+{variant}", "-p", str(pitch), "-s", str(speed), "--stdout",
                          text], check=True, capture_output=True).stdout
    with wave.open(io.BytesIO(wav)) as w:
        rate = w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
    x = resample(data, rate, RATE)
    frames = len(x) // HOP
    rms = np.sqrt((x[:frames * HOP].reshape(frames, HOP) ** 2).mean(axis=1))
    voiced = np.nonzero(rms > 0.004)[0]
    return x[voiced[0] * HOP:(voiced[-1] + 1) * HOP]


def speak_all(jobs):
    with ThreadPoolExecutor(6) as pool:
        return list(pool.map(lambda job: speak(*job), jobs))


# -- The embedder ------------------------------------------------------------------------------------

def titanet_config(speakers):
    blocks = [block(64, 1, 3, False, se=True)]
    blocks += [block(64, 2, k, True, se=True) for k in (7, 11, 15)]
    blocks.append(block(128, 1, 1, False, se=True))
    return {"sample_rate": RATE, "labels": [f"voice{i}" for i in range(speakers)],
            "preprocessor": preprocessor("per_feature"),
            "encoder": {"_target_": "nemo.collections.asr.modules.ConvASREncoder", "feat_in": 80,
                        "activation": "relu", "conv_mask": True, "jasper": blocks},
            "decoder": {"_target_": "nemo.collections.asr.modules.SpeakerDecoder", "feat_in": 128,
                        "num_classes": speakers, "pool_mode": "attention", "emb_sizes": 192,
                        "attention_channels": 32, "angular": True}}


def vad_config():
    return {"sample_rate": RATE, "labels": ["0", "1"], "preprocessor": preprocessor("None"),
            "encoder": {"_target_": "nemo.collections.asr.modules.ConvASREncoder", "feat_in": 80,
                        "activation": "relu", "conv_mask": True,
                        "jasper": [block(32, 1, 11, False, stride=2), block(32, 2, 13, True),
                                   block(32, 2, 15, True), block(32, 1, 1, False)]},
            "decoder": {"_target_": "nemo.collections.common.parts.MultiLayerPerceptron", "hidden_size": 32,
                        "num_classes": 2, "num_layers": 2, "activation": "relu", "log_softmax": False}}


# The generator's configuration sections (its Jasper block and preprocessor), set by make_trained.
block = preprocessor = None


def set_front_end(model):
    with torch.no_grad():
        model.preprocessor.featurizer.fb.copy_(torch.from_numpy(pref.slaney_mel_bank(RATE, 512, 80))[None].float())
    return model


def log_mel(model, x):
    p = model.preprocessor
    return pref.raw_log_mel(torch.from_numpy(x), p.featurizer.fb[0], p.featurizer.window, 512, HOP).float()


def noise_floor(n, rng, low=1e-4, high=3e-3):
    level = math.exp(rng.uniform(math.log(low), math.log(high)))
    return np.random.default_rng(rng.randrange(1 << 30)).normal(0.0, level, n)


def train(model, steps, seed, loss_of_step, name, digits):
    """Adam with a one-cycle schedule peaking at 3e-3; `loss_of_step(gen)` draws its batch from
    the seeded generator it is given, so a rerun trains the same weights."""
    gen = torch.Generator().manual_seed(seed)
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=steps)
    model.train()
    start = time.time()
    for step in range(steps):
        loss = loss_of_step(gen)
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        if step % 100 == 0 or step == steps - 1:
            print(f"  {name} step {step}: loss {loss.item():.{digits}f} ({time.time() - start:.0f} s)", flush=True)


def train_embedder(voices, clips, rng):
    config = titanet_config(len(voices))
    model = set_front_end(ref.SpeakerEmbedder(config))
    # One stream per voice: its clips with short pauses and a noise floor, as the log-mel.
    streams = []
    for v in range(len(voices)):
        parts = []
        for clip in clips[v]:
            gain = rng.uniform(0.3, 1.0)
            parts += [clip * gain, np.zeros(int(rng.uniform(0.05, 0.4) * RATE))]
        x = np.concatenate(parts)
        streams.append(log_mel(model, x + noise_floor(len(x), rng)))
    speakers = len(voices)
    batch = 32

    def loss_of_step(gen):
        frames = int(torch.randint(60, 151, (1,), generator=gen))
        labels = torch.randint(0, speakers, (batch,), generator=gen)
        crops = []
        for s in labels.tolist():
            mel = streams[s]
            at = int(torch.randint(0, mel.shape[1] - frames, (1,), generator=gen))
            crops.append(pref.normalize_per_feature(mel[:, at:at + frames].double()).float())
        x = torch.stack(crops)
        emb = model.decoder(model.encoder(x))
        cos = F.normalize(emb) @ F.normalize(model.decoder.final.weight).t()
        margin = F.one_hot(labels, speakers) * 0.2
        return F.cross_entropy(30.0 * (cos - margin), labels)

    train(model, 1000, 31, loss_of_step, "embedder", 3)
    return model.eval(), config


def train_vad(voices, clips, rng):
    config = vad_config()
    model = set_front_end(ref.FrameVad(config))
    seconds = 8.0
    n = int(seconds * RATE)
    examples = []
    for _ in range(320):
        x = np.zeros(n)
        label = np.zeros(n // HOP // 2 + 1)
        at = int(rng.uniform(0.0, 1.5) * RATE)
        level = math.exp(rng.uniform(math.log(0.02), 0.0))
        while at < n:
            v = rng.randrange(len(voices))
            clip = clips[v][rng.randrange(len(clips[v]))] * level * rng.uniform(0.5, 1.0)
            end = min(n, at + len(clip))
            x[at:end] += clip[:end - at]
            label[int(math.ceil(at / (2 * HOP))):int(math.ceil(end / (2 * HOP)))] = 1
            at = end + int(rng.uniform(0.1, 2.0) * RATE)
        x += noise_floor(n, rng, 1e-5, 3e-3 * level)
        mel = log_mel(model, x)
        examples.append((mel, torch.from_numpy(label[:(mel.shape[1] + 1) // 2]).long()))
    batch = 8

    def loss_of_step(gen):
        pick = torch.randint(0, len(examples), (batch,), generator=gen).tolist()
        x = torch.stack([examples[i][0] for i in pick])
        y = torch.stack([examples[i][1] for i in pick])
        logits = model.decoder(model.encoder(x).transpose(1, 2))
        return F.cross_entropy(logits.reshape(-1, 2), y.reshape(-1))

    train(model, 500, 41, loss_of_step, "vad", 4)
    return model.eval(), config


def make_meeting():
    """About 31 s: ten held-out sentences in turns, pauses of 0.3 to 0.8 s, a noise floor."""
    rng = random.Random(5)
    order = [0, 1, 2, 0, 2, 1, 0, 1, 2, 1]
    clips = speak_all([(MEETING_VOICES[v], s) for v, s in zip(order, HELD_OUT)])
    parts, turns, at = [np.zeros(int(0.5 * RATE))], [], int(0.5 * RATE)
    for v, clip in zip(order, clips):
        turns.append((at / RATE, len(clip) / RATE, v))
        pause = np.zeros(int(rng.uniform(0.3, 0.8) * RATE))
        parts += [clip * 0.8, pause]
        at += len(clip) + len(pause)
    x = np.concatenate(parts)
    x += np.random.default_rng(7).normal(0.0, 5e-4, len(x))
    return np.clip(np.round(x * 32767), -32768, 32767).astype("<i2"), turns


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.tobytes())


def make_trained(out, write_archive, block_section, preprocessor_section):
    global block, preprocessor
    block, preprocessor = block_section, preprocessor_section
    torch.manual_seed(3)
    torch.set_num_threads(2)  # more threads spin on a busy machine
    rng = random.Random(2024)
    voices = training_voices(30, rng)
    sentences = training_sentences(40, rng)
    start = time.time()
    jobs = [(v, s) for v in voices for s in sentences]
    cache = os.environ.get("KESTU_VOICE_CACHE")  # optional: keeps the spoken clips between runs
    if cache and os.path.exists(cache):
        spoken = list(np.load(cache, allow_pickle=True)["clips"])
    else:
        spoken = speak_all(jobs)
        if cache:
            np.savez(cache, clips=np.array(spoken, dtype=object))
    clips = [spoken[i * len(sentences):(i + 1) * len(sentences)] for i in range(len(voices))]
    print(f"voices: {len(voices)} voices x {len(sentences)} sentences spoken in {time.time() - start:.0f} s",
          flush=True)

    start = time.time()
    embedder, config = train_embedder(voices, clips, rng)
    print(f"embedder trained in {time.time() - start:.0f} s", flush=True)
    write_archive(os.path.join(out, "voices-titanet.nemo"), config, embedder.state_dict(), True)

    start = time.time()
    vad, config = train_vad(voices, clips, rng)
    print(f"vad trained in {time.time() - start:.0f} s", flush=True)
    write_archive(os.path.join(out, "voices-vad.nemo"), config, vad.state_dict(), True)

    samples, turns = make_meeting()
    write_wav(os.path.join(out, "voices-meeting.wav"), samples)
    with open(os.path.join(out, "voices-meeting.rttm"), "w") as f:
        for start_s, length, v in turns:
            f.write(f"SPEAKER meeting 1 {start_s:.3f} {length:.3f} <NA> <NA> voice{v} <NA> <NA>\n")
    check(embedder, vad, samples, turns)


def check(embedder, vad, samples, turns):
    """Prints how well the trained networks separate the meeting (a quick look, not the test)."""
    x = samples.astype(np.float64) / 32768.0
    with torch.no_grad():
        _, _, prob = vad.double().probabilities(torch.from_numpy(x))
        vad.float()
        truth = np.zeros(len(prob))
        for s, length, _ in turns:
            truth[int(s / 0.02):int((s + length) / 0.02)] = 1
        agree = ((prob.numpy() > 0.5) == truth).mean()
        print(f"meeting: VAD agrees with the reference on {100 * agree:.1f} % of frames")
        embs, owners = [], []
        for s, length, v in turns:
            t = s
            while t + 1.5 <= s + length + 1e-9:
                _, _, e = embedder.embed(torch.from_numpy(x[int(t * RATE):int((t + 1.5) * RATE)]).float())
                embs.append(e)
                owners.append(v)
                t += 0.75
        e = torch.stack(embs)
        sim = e @ e.t()
        same = torch.tensor(owners)[:, None] == torch.tensor(owners)[None, :]
        off = ~torch.eye(len(owners), dtype=torch.bool)
        print(f"meeting: cosine same voice {sim[same & off].mean():.3f} (min {sim[same & off].min():.3f}), "
              f"different voices {sim[~same].mean():.3f} (max {sim[~same].max():.3f})")
