"""A plain PyTorch FastConformer-TDT model with the module and tensor names of NeMo's Parakeet
checkpoints, written from the published architecture (not NeMo's code), used to make the reference
outputs of the C++ engine's parity tests and as the comparison point of the benchmark.

Run with Debian's own interpreter (/usr/bin/python3), which has python3-torch.
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

# ---------------------------------------------------------------------------------------------
# Front end: NeMo's filterbank features (pre-emphasis 0.97, symmetric Hann window, centred STFT with
# zero padding, power spectrum, Slaney mel bank, log with an added 2^-24, per-feature normalisation
# over the valid frames with the n-1 deviation plus 1e-5).

LOG_GUARD = 2.0 ** -24


def slaney_mel_bank(sample_rate, n_fft, n_mels):
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        mels = f / (200.0 / 3)
        log_region = f >= 1000.0
        return np.where(log_region, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), mels)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        f = m * (200.0 / 3)
        return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), f)

    fft_freqs = np.linspace(0, sample_rate / 2, n_fft // 2 + 1)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sample_rate / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    weights = np.zeros((n_mels, len(fft_freqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return weights


def raw_log_mel(samples, fb, window, n_fft, hop):
    """samples: 1-D float64 tensor. Returns the log-mel frames [n_mels, len // hop] (float64)."""
    x = samples.double()
    x = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    win = window.double()
    spec = torch.stft(x, n_fft, hop_length=hop, win_length=win.numel(), window=win, center=True,
                      pad_mode="constant", return_complex=True)
    power = spec.abs() ** 2
    mel = fb.double() @ power
    frames = samples.numel() // hop
    return torch.log(mel[:, :frames] + LOG_GUARD)


def normalize_per_feature(mel):
    n = mel.shape[1]
    mean = mel.mean(dim=1, keepdim=True)
    std = torch.sqrt(((mel - mean) ** 2).sum(dim=1, keepdim=True) / (n - 1)) + 1e-5
    return (mel - mean) / std


# ---------------------------------------------------------------------------------------------
# The network, with NeMo's module names so that state_dict() gives the checkpoint's tensor names.

def conv_out_length(length):
    return (length + 2 - 3) // 2 + 1


class ConvSubsampling(nn.Module):
    """dw_striding: a 3x3 stride-2 convolution, then (depthwise 3x3 stride 2, pointwise) pairs,
    each followed by ReLU; the channels and the remaining mel bins are flattened into a linear."""

    def __init__(self, feat_in, d_model, factor, channels):
        super().__init__()
        stages = int(math.log2(factor))
        layers = [nn.Conv2d(1, channels, 3, 2, 1), nn.ReLU()]
        for _ in range(stages - 1):
            layers += [nn.Conv2d(channels, channels, 3, 2, 1, groups=channels), nn.Conv2d(channels, channels, 1),
                       nn.ReLU()]
        self.conv = nn.Sequential(*layers)
        f = feat_in
        for _ in range(stages):
            f = conv_out_length(f)
        self.out = nn.Linear(channels * f, d_model)

    def forward(self, mel):
        """mel [n_mels, frames] of one input (valid frames only) -> [frames', d_model]."""
        x = mel.t()[None, None]
        length = x.shape[2]
        for layer in self.conv:
            # Frames past each stage's length are zero; with only the valid frames in the input
            # this is the convolution's own zero padding.
            x = layer(x)
            if isinstance(layer, nn.Conv2d) and layer.stride[0] == 2:
                length = conv_out_length(length)
        assert x.shape[2] == length
        b, c, t, f = x.shape
        return self.out(x.transpose(1, 2).reshape(b, t, c * f))[0]


def relative_positions(length, d_model, dtype):
    positions = torch.arange(length - 1, -length, -1, dtype=torch.float64)[:, None]
    div = torch.exp(torch.arange(0, d_model, 2, dtype=torch.float64) * -(math.log(10000.0) / d_model))
    pe = torch.zeros(2 * length - 1, d_model, dtype=torch.float64)
    pe[:, 0::2] = torch.sin(positions * div)
    pe[:, 1::2] = torch.cos(positions * div)
    return pe.to(dtype)


class RelPositionAttention(nn.Module):
    def __init__(self, d_model, heads, bias):
        super().__init__()
        self.h = heads
        self.d_k = d_model // heads
        self.linear_q = nn.Linear(d_model, d_model, bias=bias)
        self.linear_k = nn.Linear(d_model, d_model, bias=bias)
        self.linear_v = nn.Linear(d_model, d_model, bias=bias)
        self.linear_out = nn.Linear(d_model, d_model, bias=bias)
        self.linear_pos = nn.Linear(d_model, d_model, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(heads, self.d_k))
        self.pos_bias_v = nn.Parameter(torch.zeros(heads, self.d_k))

    def forward(self, x, pos):
        t = x.shape[0]
        q = self.linear_q(x).view(t, self.h, self.d_k)
        k = self.linear_k(x).view(t, self.h, self.d_k).transpose(0, 1)
        v = self.linear_v(x).view(t, self.h, self.d_k).transpose(0, 1)
        p = self.linear_pos(pos).view(-1, self.h, self.d_k).transpose(0, 1)  # [h, 2t-1, d_k]
        qu = (q + self.pos_bias_u).transpose(0, 1)
        qv = (q + self.pos_bias_v).transpose(0, 1)
        ac = qu @ k.transpose(-1, -2)
        bd = qv @ p.transpose(-1, -2)  # [h, t, 2t-1]
        # Shift so that column j of row i holds relative position i - j: pad one column on the
        # left, view as [2t, t], drop the first row.
        bd = F.pad(bd, (1, 0)).view(self.h, 2 * t, t)[:, 1:].reshape(self.h, t, 2 * t - 1)[:, :, :t]
        scores = (ac + bd) / math.sqrt(self.d_k)
        out = torch.softmax(scores, dim=-1) @ v
        return self.linear_out(out.transpose(0, 1).reshape(t, -1))


class FeedForward(nn.Module):
    def __init__(self, d_model, hidden, bias):
        super().__init__()
        self.linear1 = nn.Linear(d_model, hidden, bias=bias)
        self.linear2 = nn.Linear(hidden, d_model, bias=bias)

    def forward(self, x):
        return self.linear2(F.silu(self.linear1(x)))


class ConvModule(nn.Module):
    def __init__(self, d_model, kernel, bias):
        super().__init__()
        self.pointwise_conv1 = nn.Conv1d(d_model, 2 * d_model, 1, bias=bias)
        self.depthwise_conv = nn.Conv1d(d_model, d_model, kernel, padding=(kernel - 1) // 2, groups=d_model,
                                        bias=bias)
        self.batch_norm = nn.BatchNorm1d(d_model, eps=1e-5)
        self.pointwise_conv2 = nn.Conv1d(d_model, d_model, 1, bias=bias)

    def forward(self, x):
        x = x.t()[None]
        x = F.glu(self.pointwise_conv1(x), dim=1)
        x = F.silu(self.batch_norm(self.depthwise_conv(x)))
        return self.pointwise_conv2(x)[0].t()


class ConformerLayer(nn.Module):
    def __init__(self, d_model, heads, ff_expansion, kernel, bias):
        super().__init__()
        self.norm_feed_forward1 = nn.LayerNorm(d_model)
        self.feed_forward1 = FeedForward(d_model, d_model * ff_expansion, bias)
        self.norm_self_att = nn.LayerNorm(d_model)
        self.self_attn = RelPositionAttention(d_model, heads, bias)
        self.norm_conv = nn.LayerNorm(d_model)
        self.conv = ConvModule(d_model, kernel, bias)
        self.norm_feed_forward2 = nn.LayerNorm(d_model)
        self.feed_forward2 = FeedForward(d_model, d_model * ff_expansion, bias)
        self.norm_out = nn.LayerNorm(d_model)

    def forward(self, x, pos):
        x = x + 0.5 * self.feed_forward1(self.norm_feed_forward1(x))
        x = x + self.self_attn(self.norm_self_att(x), pos)
        x = x + self.conv(self.norm_conv(x))
        x = x + 0.5 * self.feed_forward2(self.norm_feed_forward2(x))
        return self.norm_out(x)


class Encoder(nn.Module):
    def __init__(self, c):
        super().__init__()
        e = c["encoder"]
        self.d_model = e["d_model"]
        self.xscale = math.sqrt(self.d_model) if e["xscaling"] else None
        self.pre_encode = ConvSubsampling(e["feat_in"], e["d_model"], e["subsampling_factor"],
                                          e["subsampling_conv_channels"])
        self.layers = nn.ModuleList([
            ConformerLayer(e["d_model"], e["n_heads"], e["ff_expansion_factor"], e["conv_kernel_size"],
                           e["use_bias"]) for _ in range(e["n_layers"])])

    def forward(self, mel):
        x = self.pre_encode(mel)
        if self.xscale:
            x = x * self.xscale
        pos = relative_positions(x.shape[0], self.d_model, x.dtype)
        for layer in self.layers:
            x = layer(x, pos)
        return x


class Prediction(nn.Module):
    def __init__(self, vocab, hidden, layers):
        super().__init__()
        self.embed = nn.Embedding(vocab + 1, hidden, padding_idx=vocab)
        self.dec_rnn = nn.Module()
        self.dec_rnn.lstm = nn.LSTM(hidden, hidden, layers)


class Decoder(nn.Module):
    def __init__(self, vocab, hidden, layers):
        super().__init__()
        self.prediction = Prediction(vocab, hidden, layers)
        self.layers = layers
        self.hidden = hidden

    def initial_state(self, dtype):
        z = torch.zeros(self.layers, 1, self.hidden, dtype=dtype)
        return (z, z.clone())

    def step(self, token, state):
        """token None is the start of the sequence: a zero embedding."""
        if token is None:
            y = torch.zeros(1, 1, self.hidden, dtype=state[0].dtype)
        else:
            y = self.prediction.embed(torch.tensor([[token]]))
        g, state = self.prediction.dec_rnn.lstm(y, state)
        return g[0, 0], state


class Joint(nn.Module):
    def __init__(self, d_model, pred_hidden, joint_hidden, outputs, dropout, activation):
        super().__init__()
        self.pred = nn.Linear(pred_hidden, joint_hidden)
        self.enc = nn.Linear(d_model, joint_hidden)
        act = {"relu": nn.ReLU(), "tanh": nn.Tanh(), "sigmoid": nn.Sigmoid()}[activation]
        layers = [act] + ([nn.Dropout(dropout)] if dropout else []) + [nn.Linear(joint_hidden, outputs)]
        self.joint_net = nn.Sequential(*layers)

    def logits(self, f, g):
        """f: the projected encoder frame, g: the projected prediction output."""
        return self.joint_net(f + g)


class Featurizer(nn.Module):
    def __init__(self, n_mels, n_fft, win_length):
        super().__init__()
        self.register_buffer("window", torch.hann_window(win_length, periodic=False))
        self.register_buffer("fb", torch.zeros(1, n_mels, n_fft // 2 + 1))


class Preprocessor(nn.Module):
    def __init__(self, n_mels, n_fft, win_length):
        super().__init__()
        self.featurizer = Featurizer(n_mels, n_fft, win_length)


class ParakeetTDT(nn.Module):
    def __init__(self, c):
        super().__init__()
        p = c["preprocessor"]
        self.c = c
        self.sample_rate = c["sample_rate"]
        self.hop = int(round(p["window_stride"] * self.sample_rate))
        self.n_fft = p["n_fft"]
        self.preprocessor = Preprocessor(p["features"], p["n_fft"], int(round(p["window_size"] * self.sample_rate)))
        self.encoder = Encoder(c)
        vocab = c["decoder"]["vocab_size"]
        pred_hidden = c["decoder"]["prednet"]["pred_hidden"]
        self.decoder = Decoder(vocab, pred_hidden, c["decoder"]["prednet"]["pred_rnn_layers"])
        j = c["joint"]["jointnet"]
        self.durations = list(c["model_defaults"]["tdt_durations"])
        self.joint = Joint(c["encoder"]["d_model"], pred_hidden, j["joint_hidden"], vocab + 1 + len(self.durations),
                           j["dropout"], j["activation"])
        self.blank = vocab
        self.max_symbols = c["decoding"]["greedy"]["max_symbols"]
        self.factor = c["encoder"]["subsampling_factor"]

    # -- front end --
    def raw_mel(self, samples):
        return raw_log_mel(samples, self.preprocessor.featurizer.fb[0], self.preprocessor.featurizer.window,
                           self.n_fft, self.hop)

    def features(self, samples):
        return normalize_per_feature(self.raw_mel(samples))

    # -- greedy TDT (label looping) --
    def new_decoder_state(self, dtype):
        h = self.decoder.initial_state(dtype)
        g, h = self.decoder.step(None, h)
        return {"lstm": h, "g": self.joint.pred(g), "offset": 0, "symbols": 0}

    def greedy(self, f, t0, t1, state, record=None):
        """Decodes the projected encoder frames f[t0:t1] (label looping). A duration may carry the
        position past t1: the excess is left in state["offset"]. Returns (token, frame, duration)."""
        tokens = []
        t = t0 + state["offset"]
        symbols = state["symbols"]
        while t < t1:
            logits = self.joint.logits(f[t], state["g"])
            if record is not None:
                record.append(logits)
            k = int(torch.argmax(logits[:self.blank + 1]))
            d = self.durations[int(torch.argmax(logits[self.blank + 1:]))]
            if k == self.blank:
                t += max(d, 1)
                symbols = 0
                continue
            tokens.append((k, t, d))
            g, state["lstm"] = self.decoder.step(k, state["lstm"])
            state["g"] = self.joint.pred(g)
            if d == 0:
                symbols += 1
                if symbols >= self.max_symbols:
                    t += 1
                    symbols = 0
            else:
                t += d
                symbols = 0
        state["offset"] = t - t1
        state["symbols"] = symbols
        return tokens

    def encode_projected(self, feats):
        enc = self.encoder(feats)
        return enc, self.joint.enc(enc)

    # -- long inputs --
    def transcribe(self, samples, mel_context=True, threshold=480000, window=480000, context=32000,
                   min_seam_gap=1.5):
        """Returns [(token, start frame, duration, frame seconds offset)] as absolute frames of the
        encoder's grid (hop x factor samples)."""
        n = samples.numel()
        grid = self.hop * self.factor
        dtype = self.joint.enc.weight.dtype
        if n <= threshold:
            feats = self.features(samples).to(dtype)
            _, f = self.encode_projected(feats)
            state = self.new_decoder_state(dtype)
            return self.greedy(f, 0, f.shape[0], state)
        plan = plan_windows(n, window, context, grid)
        whole = self.raw_mel(samples) if mel_context else None

        def window_frames(ws, we):
            if mel_context:
                a = ws // self.hop
                feats = normalize_per_feature(whole[:, a:a + (we - ws) // self.hop])
            else:
                feats = self.features(samples[ws:we])
            _, f = self.encode_projected(feats.to(dtype))
            return f

        state = self.new_decoder_state(dtype)
        tokens = []
        seam_states = []
        for (ws, we, ss, se) in plan:
            f = window_frames(ws, we)
            a, b = (ss - ws) // grid, min((se - ws) // grid, f.shape[0]) if se < n else f.shape[0]
            for (k, t, d) in self.greedy(f, a, b, state):
                tokens.append((k, t + ws // grid, d))
            seam_states.append(snapshot(state))
        # Seam repair: a long stretch without tokens across a seam is decoded again from a window
        # centred on the seam, starting from the state the seam was reached with.
        min_gap_samples = int(round(min_seam_gap * self.sample_rate))
        total_frames = frames_after_subsampling(n // self.hop, self.factor)
        for i in range(len(plan) - 1):
            seam = plan[i][3] // grid
            before = [tk for tk in tokens if tk[1] < seam]
            after = [tk for tk in tokens if tk[1] >= seam]
            gap_start = before[-1][1] + max(before[-1][2], 1) if before else plan[i][2] // grid
            gap_end = after[0][1] if after else plan[i + 1][3] // grid
            if (gap_end - gap_start) * grid < min_gap_samples:
                continue
            ws = repair_window_start(plan[i][3], n, window, grid)
            we = min(n, ws + window)
            f = window_frames(ws, we)
            base = ws // grid
            a = max(gap_start, base) - base
            b = min(gap_end, base + f.shape[0], total_frames) - base
            if b <= a:
                continue
            st = snapshot(seam_states[i])
            st["offset"] = 0
            st["symbols"] = 0
            found = [(k, t + base, d) for (k, t, d) in self.greedy(f, a, b, st)]
            tokens = sorted(tokens + found, key=lambda tk: tk[1])
        return tokens


def snapshot(state):
    return {"lstm": (state["lstm"][0].clone(), state["lstm"][1].clone()), "g": state["g"].clone(),
            "offset": state["offset"], "symbols": state["symbols"]}


def frames_after_subsampling(frames, factor):
    for _ in range(int(math.log2(factor))):
        frames = conv_out_length(frames)
    return frames


def plan_windows(n, window, context, grid):
    """[(window start, window end, span start, span end)] in samples. Spans tile the input; each
    window adds up to `context` samples on each side, and every boundary lies on the grid."""
    plan = []
    span_start = 0
    while span_start < n:
        ws = max(0, span_start - context)
        we = min(n, ws + window)
        se = n if we == n else (we - context) // grid * grid
        plan.append((ws, we, span_start, se))
        span_start = se
    return plan


def repair_window_start(seam, n, window, grid):
    ws = max(0, seam - window // 2) // grid * grid
    if ws + window > n:
        ws = max(0, (n - window) // grid * grid)
    return ws


# ---------------------------------------------------------------------------------------------
# Times and words.

CLOSING_PUNCTUATION = set("、。，！？")


def is_punctuation(piece):
    import unicodedata
    return bool(piece) and not piece.startswith("▁") and all(unicodedata.category(ch).startswith("P") for ch in piece)


def closes_word(piece):
    return any(ch in CLOSING_PUNCTUATION for ch in piece)


def token_times(tokens, frame_seconds, duration_seconds):
    """(start, end) seconds of each token: a duration-0 token spans one frame; clamped to the audio."""
    def clamp(x):
        return min(max(x, 0.0), duration_seconds)
    return [(clamp(t * frame_seconds), clamp((t + max(d, 1)) * frame_seconds)) for (k, t, d) in tokens]


def words_from_tokens(tokens, times, sp):
    """"▁" starts a word; punctuation joins the previous word at its end, and 、。，！？ also close it."""
    words = []  # [ids, start, end]
    closed = False
    previous_end = None
    for (k, _, _), (start, end) in zip(tokens, times):
        piece = sp.id_to_piece(k)
        punct = is_punctuation(piece)
        if punct and words:
            words[-1][0].append(k)
            words[-1][2] = max(words[-1][2], previous_end)
            closed = closes_word(piece)
            continue
        if piece.startswith("▁") or closed or not words:
            words.append([[k], start, end])
        else:
            words[-1][0].append(k)
            words[-1][2] = end
        closed = punct and closes_word(piece)
        previous_end = end
    return [(sp.decode_ids(ids), s, e) for ids, s, e in words]


def speech_like(seconds, sample_rate=16000, seed=1):
    """Deterministic test audio: a gliding voiced tone with syllable-rate loudness, a high partial
    and white noise from a 31-bit LCG. The C++ tests compute the same samples."""
    n = int(seconds * sample_rate)
    out = np.zeros(n, dtype=np.float64)
    state = seed
    for i in range(n):
        t = i / sample_rate
        state = (state * 1103515245 + 12345) % 2147483648
        noise = state / 2147483648.0 - 0.5
        f0 = 180.0 + 60.0 * math.sin(2 * math.pi * 0.7 * t)
        env = 0.55 + 0.45 * math.sin(2 * math.pi * 3.1 * t)
        out[i] = (0.3 * env * math.sin(2 * math.pi * f0 * t) + 0.08 * math.sin(2 * math.pi * 1900.0 * t + 1.0)
                  + 0.06 * noise)
    return torch.from_numpy(out.astype(np.float32))
