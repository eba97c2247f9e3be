#!/usr/bin/python3
"""Computes the diarizer's rule tables with NeMo's own functions (loaded from a local NeMo git
mirror by nemo_functions.py; see there) and writes them to tests/platform/diarizer/fixtures/:
nemo-rules.json (cases and expected values) and nemo-rules.safetensors (the matrices and embeddings
the cases name).

    /usr/bin/python3 tests/platform/diarizer/nemo_rule_tables.py

Each table runs one step of NeMo's clustering diarizer in its meeting configuration:
- regions: frame probabilities as NeMo's frame files hold them, vad_utils' binarisation and
  filtering (speech filtered first), the segment table (four decimals), speaker_utils'
  merge_float_intervals and the cut to the recording (five decimals);
- windows: get_subsegments_scriptable per scale, windows longer than 0.05 s;
- nearest: get_argmin_mat of six scales' timestamps;
- segments: generate_cluster_labels (contiguous stamps, merged stamps) from float32 timestamps;
- p_lists: NMESC.getPvalueList;
- nme: NMESC.forward on affinities whose best p leaves the graph disconnected;
- torch_random: torch.manual_seed + randn / rand / randint (the generator the anchors and k-means use);
- enhanced: getEnhancedSpeakerCount on raw embeddings of given scales;
- merge_quantities: get_merge_quantity;
- fused: getMultiScaleCosAffinityMatrix;
- meeting: SpeakerClustering.forward_infer on six scales of a recording of known turns, then
  generate_cluster_labels; long_meeting: the same over three minutes;
- long_form: LongFormSpeakerClustering.forward_infer with small chunks;
- long_form_chunk: the over-clustering of one such chunk (forward_unit_infer into 50 clusters) whose
  Laplacian has nearly equal eigenvalues around the 50th: its p, eigenvalues and labels;
- repeated_null_space: SpeakerClustering.forward_infer on four tight groups, whose graph has four
  components (a fourfold zero eigenvalue) while the anchored count is three.
"""
import json
import math
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "whisper"))
import nemo_functions  # noqa: E402
from whisper_reference import save_safetensors  # noqa: E402

OUT = os.path.join(HERE, "fixtures")
SCALES = [(3.0, 1.5), (2.5, 1.25), (2.0, 1.0), (1.5, 0.75), (1.0, 0.5), (0.5, 0.25)]
CPU = torch.device("cpu")

torch.set_num_threads(1)
seg = nemo_functions.segmentation()
clu = nemo_functions.clustering()
tensors = {}


def keep(name, tensor):
    """Stores a matrix in half precision (the fixture stays small) and returns the stored values, on
    which NeMo's functions then run."""
    tensors[name] = tensor.half()
    return tensors[name].float()


def f32(values):
    return [float(v) for v in torch.tensor(values, dtype=torch.float32)]


def runs(pattern):
    """[(value, count), ...] as float32 probabilities."""
    out = []
    for value, count in pattern:
        out += [value] * count
    return f32(out)


# --- regions --------------------------------------------------------------------------------------

def nemo_regions(probabilities, total, onset=0.9, offset=0.5, min_on=0.0, min_off=0.6, frame=0.02):
    seq = torch.tensor([float(f"{p:.4f}") for p in probabilities])  # the .frame file's lines
    args = {"frame_length_in_sec": frame, "onset": onset, "offset": offset, "pad_onset": 0.0, "pad_offset": 0.0,
            "min_duration_on": min_on, "min_duration_off": min_off, "filter_speech_first": 1.0}
    table = seg.generate_vad_segment_table_per_tensor(seq, args)
    lines = ["0 0 speech"] if table.shape == torch.Size([0]) else [f"{r[0]:.4f} {r[2]:.4f} speech" for r in table]
    raw = []
    for line in lines:
        start, duration = float(line.split()[0]), float(line.split()[1])
        raw.append([start, start + duration])
    merged = seg.merge_float_intervals(raw, 5)
    if not merged:
        return []
    cut = seg.get_sub_range_list(source_range_list=merged, target_range=[0.0, total])
    return [[round(a, 5), round(b - a, 5)] for a, b in cut]


def region_cases():
    q, s, m, hi = 0.1, 0.95, 0.7, 0.95
    cases = [
        ("silence", [(q, 100)], 2.0, {}),
        ("one region", [(q, 10), (s, 50), (q, 40)], 2.0, {}),
        ("speech to the end ends at the last frame", [(q, 50), (s, 50)], 2.0, {}),
        ("speech to the end of a recording shorter than the frames", [(q, 50), (s, 50)], 1.985, {}),
        ("one frame of speech at the end", [(q, 99), (s, 1)], 2.0, {}),
        ("hysteresis keeps speech between the thresholds", [(s, 20), (m, 30), (q, 50)], 2.0, {}),
        ("rising only to the middle does not start speech", [(m, 20), (hi, 10), (q, 10)], 0.8, {}),
        ("short pause filled", [(s, 50), (q, 25), (s, 50)], 2.5, {}),
        ("long pause kept", [(s, 50), (q, 30), (s, 50)], 2.6, {}),
        ("without filling", [(s, 50), (q, 5), (s, 50)], 2.1, {"min_off": 0.0}),
        ("short speech dropped before the pauses are filled",
         [(s, 50), (q, 20), (s, 10), (q, 20), (s, 50), (q, 10)], 3.2, {"min_on": 0.3}),
        ("a probability of 0.90004 is 0.9000 in the frame file", [(q, 10), (0.90004, 20), (q, 10)], 0.8, {}),
        ("exactly the onset is not above it", [(q, 10), (0.9, 20), (q, 10)], 0.8, {}),
        ("far into a two-hour recording", [(q, 350000), (s, 517), (q, 200), (s, 3283)], 7200.0, {}),
    ]
    out = []
    for name, pattern, total, options in cases:
        p = runs(pattern)
        kwargs = {"min_on": options.get("min_on", 0.0), "min_off": options.get("min_off", 0.6)}
        out.append({"name": name, "pattern": [[float(torch.tensor(v, dtype=torch.float32)), c] for v, c in pattern],
                    "total": total, "min_on": kwargs["min_on"], "min_off": kwargs["min_off"],
                    "regions": nemo_regions(p, total, **kwargs)})
    return out


# --- windows, nearest windows, segments -------------------------------------------------------------

def nemo_windows(regions, window, shift):
    out = []
    for offset, duration in regions:
        for start, length in seg.get_subsegments_scriptable(offset=offset, window=window, shift=shift,
                                                            duration=duration):
            if length > 0.05:
                out.append([start, length])
    return out


REGIONS = [[0.0, 0.04], [0.5, 0.06], [1.0, 0.3], [2.0, 1.6], [5.0, 2.25], [12.05, 2.4], [20.01, 10.37],
           [31.5, 3.0000000000000004]]


def window_cases():
    return [{"window": w, "shift": s, "windows": nemo_windows(REGIONS, w, s)} for w, s in SCALES]


def stamps(windows):
    return torch.tensor([[start, start + length] for start, length in windows])


def nearest_cases():
    regions = [[0.0, 7.3], [9.1, 2.2], [13.0, 0.4], [14.0, 1.13]]
    windows = [nemo_windows(regions, w, s) for w, s in SCALES]
    mapping = clu.get_argmin_mat([stamps(w) for w in windows])
    return {"regions": regions, "nearest": [m.tolist() for m in mapping]}


def nemo_segments(windows, labels):
    hypothesis, _ = seg.generate_cluster_labels(stamps(windows), labels)
    out = []
    for line in hypothesis:
        start, end, speaker = line.split()
        out.append([float(start), float(end), int(speaker.split("_")[1])])
    return out


def segment_cases():
    cases = []
    base = nemo_windows([[0.0, 3.0], [4.0, 0.6], [6.0, 1.6]], 0.5, 0.25)
    labels = [0] * 5 + [1] * 6 + [1, 1] + [0] * 6
    assert len(labels) == len(base), len(base)
    cases.append({"name": "base scale: a change, a pause, the short last window", "windows": base,
                  "labels": labels, "segments": nemo_segments(base, labels)})
    coarse = nemo_windows([[0.0, 3.0], [4.0, 0.6], [6.0, 1.6]], 1.5, 0.75)
    labels = [0, 0, 1, 1, 0, 1]
    assert len(labels) == len(coarse), len(coarse)
    cases.append({"name": "a region's last window meets the one before it at the middle of their overlap",
                  "windows": coarse, "labels": labels, "segments": nemo_segments(coarse, labels)})
    long_windows = nemo_windows([[3601.37, 2.9]], 0.5, 0.25)
    labels = [i // 4 % 2 for i in range(len(long_windows))]
    cases.append({"name": "an hour in (single-precision stamps)", "windows": long_windows, "labels": labels,
                  "segments": nemo_segments(long_windows, labels)})
    return cases


# --- the NME search --------------------------------------------------------------------------------

def p_list_cases():
    out = []
    for n, share, volume in [(2, 0.25, 30), (7, 0.25, 30), (40, 0.25, 30), (100, 0.25, 30), (130, 0.15, 10),
                             (527, 0.25, 30), (60, 0.15, 10), (110, 0.15, 10), (1023, 0.25, 30)]:
        nmesc = clu.NMESC(torch.zeros(n, n), max_num_speakers=8, max_rp_threshold=share, sparse_search=True,
                          sparse_search_volume=volume, fixed_thres=-1.0, nme_mat_size=512)
        out.append({"n": n, "share": share, "volume": volume, "p": nmesc.getPvalueList().tolist()})
    return out


def nme_analysis(mat, max_speakers=8):
    nmesc = clu.NMESC(mat.clone(), max_num_speakers=max_speakers, max_rp_threshold=0.25, sparse_search=True,
                      sparse_search_volume=30, fixed_thres=-1.0, nme_mat_size=512, parallelism=False)
    nmesc.subsampleAffinityMat(512)
    p_list = nmesc.getPvalueList()
    results = [nmesc.getEigRatio(p) for p in p_list]
    ratios = torch.stack([r[0] for r in results])
    best = int(torch.argmin(ratios))
    sorted_ratios = sorted(float(r) for r in ratios)
    connected = bool(clu.isGraphFullyConnected(clu.getAffinityGraphMat(nmesc.mat, p_list[best]), CPU))
    final = clu.NMESC(mat.clone(), max_num_speakers=max_speakers, max_rp_threshold=0.25, sparse_search=True,
                      sparse_search_volume=30, fixed_thres=-1.0, nme_mat_size=512, parallelism=False)
    speakers, p_hat = final.forward()
    return {"best_p": int(p_list[best]), "best_speakers": int(results[best][1]), "best_connected": connected,
            "margin": sorted_ratios[1] / sorted_ratios[0], "speakers": int(speakers), "p": int(p_hat)}


def nme_cases():
    out = []
    for seed in range(200):
        g = torch.Generator().manual_seed(seed)
        k = 2 + seed % 5
        n = 40 + (seed * 7) % 60
        centres = torch.randn(k, 16, generator=g) * 3
        labels = torch.randint(0, k, (n,), generator=g)
        emb = centres[labels] + (0.05 + 0.5 * ((seed // 5) % 4) / 3) * torch.randn(n, 16, generator=g)
        name = f"nme{len(out)}"
        mat = keep(name, clu.getCosAffinityMatrix(emb))
        a = nme_analysis(mat)
        if not a["best_connected"] and a["best_speakers"] != a["speakers"] and a["margin"] > 1.02:
            out.append(dict(a, matrix=name, n=n))
        else:
            del tensors[name]
        if len(out) == 5:
            break
    # Random embeddings with no speakers at all, at the size of a minute of base windows.
    g = torch.Generator().manual_seed(1234)
    emb = torch.randn(240, 192, generator=g) * 20
    out.append(dict(nme_analysis(keep("nme_random", clu.getCosAffinityMatrix(emb))), matrix="nme_random", n=240))
    return out


# --- PyTorch's generator, the anchored count --------------------------------------------------------

def torch_random_cases():
    out = []
    for seed in (0, 3):
        torch.manual_seed(seed)
        small = torch.randn(1, 5)
        torch.manual_seed(seed)
        first = torch.randn(1, 192)
        second = torch.randn(10, 192)
        odd = torch.randn(37)
        torch.manual_seed(seed)
        index = torch.randint(0, 1000, (1,))
        uniform = torch.rand(30)
        out.append({"seed": seed, "randn5": small.flatten().tolist(), "randn192": first.flatten().tolist(),
                    "randn1920_head": second.flatten()[:40].tolist(), "randn1920_tail": second.flatten()[-40:].tolist(),
                    "randn37": odd.tolist(), "randint1000": int(index), "rand30": uniform.tolist()})
    return out


def speakers(counts, dim, norm, noise, seed, turn=3):
    g = torch.Generator().manual_seed(seed)
    centres = torch.randn(len(counts), dim, generator=g)
    centres = centres / centres.norm(dim=1, keepdim=True) * norm
    left = list(counts)
    rows, truth = [], []
    while any(left):
        for s in range(len(counts)):
            for _ in range(min(turn, left[s])):
                rows.append(centres[s] + noise * norm / math.sqrt(dim) * torch.randn(dim, generator=g))
                truth.append(s)
                left[s] -= 1
    return torch.stack(rows), truth


def enhanced_cases():
    out = []
    for index, (counts, norm, noise, seed) in enumerate([
            ([12, 12, 12], 1.0, 0.9, 1), ([12, 12, 12], 30.0, 0.9, 1), ([20, 15], 1.0, 1.1, 2), ([20, 15], 25.0, 1.1, 2),
            ([10, 10, 10, 10], 1.0, 0.8, 3), ([10, 10, 10, 10], 40.0, 0.8, 3), ([30], 20.0, 0.7, 4),
            ([6, 5], 15.0, 0.6, 5)]):
        emb, _ = speakers(counts, 192, norm, noise, seed)
        name = f"enhanced{index}"
        emb = keep(name, emb)
        raw = int(clu.getEnhancedSpeakerCount(emb.float()))
        unit = int(clu.getEnhancedSpeakerCount((emb / emb.norm(dim=1, keepdim=True)).float()))
        out.append({"embeddings": name, "speakers": len(counts), "norm": norm, "count": raw, "count_if_normalised": unit})
    return out


def merge_quantity_cases():
    out = []
    for removed, labels, minimum in [(3, [0] * 5 + [1] * 4 + [2] * 3, 2), (3, [0] * 7 + [1] * 4 + [2] * 3, 2),
                                     (9950 - 9900, [i % 50 for i in range(100)], 1),
                                     (25, [0] * 20 + [1] * 8 + [2] * 2, 1), (10, [0, 0, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3], 1)]:
        q = clu.get_merge_quantity(num_to_be_removed=removed, pre_clus_labels=torch.tensor(labels),
                                   min_count_per_cluster=minimum)
        out.append({"removed": removed, "labels": labels, "minimum": minimum, "quantities": q.tolist()})
    return out


# --- multi-scale affinity, a meeting, long form ------------------------------------------------------

def six_scales(regions, turns, dim, seed, noise=0.8, norm=20.0):
    """Windows of the six scales over `regions`; each window's embedding is the direction of the speaker
    at its middle (turns: [(end, speaker), ...]) plus noise."""
    g = torch.Generator().manual_seed(seed)
    count = 1 + max(s for _, s in turns)
    centres = torch.randn(count, dim, generator=g)
    centres = centres / centres.norm(dim=1, keepdim=True) * norm
    embeddings, timestamps = [], []
    for w, s in SCALES:
        windows = nemo_windows(regions, w, s)
        rows = []
        for start, length in windows:
            middle = start + length / 2
            speaker = next(sp for end, sp in turns if middle < end)
            rows.append(centres[speaker] + noise * norm / math.sqrt(dim) * torch.randn(dim, generator=g))
        embeddings.append(torch.stack(rows).half().float())
        timestamps.append(stamps(windows))
    return embeddings, timestamps, [nemo_windows(regions, w, s) for w, s in SCALES]


def fused_case():
    regions = [[0.0, 4.0], [5.0, 1.3]]
    embeddings, timestamps, _ = six_scales(regions, [(2.6, 0), (100, 1)], 24, 8, noise=1.0)
    for i, e in enumerate(embeddings):
        keep(f"fused_scale{i}", e)
    weights = torch.tensor([[1.0, 1, 1, 1, 1, 1]])
    fused = clu.getMultiScaleCosAffinityMatrix(weights, embeddings, timestamps)
    tensors["fused"] = fused.float()
    return {"regions": regions, "dim": 24}


def nemo_meeting_labels(embeddings, timestamps):
    """SpeakerClustering.forward_infer of the meeting configuration on six scales."""
    sc = clu.SpeakerClustering(cuda=False)
    return sc.forward_infer(embeddings_in_scales=torch.cat(embeddings), timestamps_in_scales=torch.cat(timestamps),
                            multiscale_segment_counts=torch.tensor([e.shape[0] for e in embeddings]),
                            multiscale_weights=torch.tensor([[1.0] * 6]), oracle_num_speakers=-1, max_rp_threshold=0.25,
                            max_num_speakers=8, enhanced_count_thres=80, sparse_search_volume=30).tolist()


def meeting_case():
    regions = [[0.5, 14.2], [15.3, 9.1], [25.0, 0.7], [26.4, 13.2]]
    turns = [(7.3, 0), (12.9, 1), (21.1, 2), (26.0, 0), (33.35, 1), (100, 2)]
    embeddings, timestamps, windows = six_scales(regions, turns, 64, 21)
    for i, e in enumerate(embeddings):
        keep(f"meeting_scale{i}", e)
    labels = nemo_meeting_labels(embeddings, timestamps)
    return {"regions": regions, "turns": turns, "labels": labels, "segments": nemo_segments(windows[-1], labels)}


def long_meeting_case():
    """Three minutes of four voices: a base scale of some 700 windows (beyond dense decompositions)."""
    regions = [[0.0, 61.3], [62.0, 55.2], [118.1, 66.6]]
    turns = [(9.0, 0), (21.5, 1), (30.2, 2), (44.0, 3), (58.7, 0), (77.1, 2), (90.3, 1), (104.4, 3), (122.0, 0),
             (140.8, 1), (152.2, 2), (170.0, 3), (1000, 1)]
    embeddings, timestamps, windows = six_scales(regions, turns, 32, 22, noise=0.9)
    for i, e in enumerate(embeddings):
        keep(f"long_meeting_scale{i}", e)
    return {"regions": regions, "dim": 32, "labels": nemo_meeting_labels(embeddings, timestamps)}


def long_form_cases():
    out = []
    for index, (counts, per_chunk, cluster_count, seed) in enumerate([
            ([70, 60, 50, 40, 30], 100, 20, 31), ([120, 90], 100, 20, 32), ([50, 50], 100, 20, 33),
            ([900, 700, 500, 400], 1000, 50, 34)]):
        emb, truth = speakers(counts, 32, 20.0, 0.6, seed, turn=9)
        name = f"long{index}"
        emb = keep(name, emb)
        n = emb.shape[0]
        stamps_ = torch.tensor([[float(i), float(i + 1)] for i in range(n)])
        lf = clu.LongFormSpeakerClustering(cuda=False)
        labels = lf.forward_infer(embeddings_in_scales=emb.float(), timestamps_in_scales=stamps_,
                                  multiscale_segment_counts=torch.tensor([n]), multiscale_weights=torch.tensor([[1.0]]),
                                  oracle_num_speakers=-1, max_rp_threshold=0.25, max_num_speakers=8,
                                  enhanced_count_thres=80, sparse_search_volume=30, fixed_thres=-1.0,
                                  chunk_cluster_count=cluster_count, embeddings_per_chunk=per_chunk)
        out.append({"embeddings": name, "per_chunk": per_chunk, "cluster_count": cluster_count, "truth": truth,
                    "labels": labels.tolist()})
    return out


def long_form_chunk_case():
    """The first chunk of long3: NeMo's p, the Laplacian's eigenvalues and the 50 over-clusters."""
    emb = tensors["long3"].float()[:1000]
    seen = {}
    g = clu.eigDecompose.__globals__
    real_eigh, real_graph = g["eigh"], g["getAffinityGraphMat"]

    def eigh(laplacian):
        values, vectors = real_eigh(laplacian)
        seen["eigenvalues"] = values
        return values, vectors

    def graph(mat, p_value):
        seen["p"] = int(p_value)
        return real_graph(mat, p_value)

    g["eigh"], g["getAffinityGraphMat"] = eigh, graph
    try:
        labels = clu.SpeakerClustering(cuda=False).forward_unit_infer(
            mat=clu.getCosAffinityMatrix(emb), oracle_num_speakers=50, max_rp_threshold=0.25, max_num_speakers=50,
            sparse_search_volume=30)
    finally:
        g["eigh"], g["getAffinityGraphMat"] = real_eigh, real_graph
    values = seen["eigenvalues"]
    return {"embeddings": "long3", "rows": 1000, "clusters": 50, "p": seen["p"],
            "eigenvalues": [float(v) for v in values[:56]], "largest": float(values[-1]), "labels": labels.tolist()}


def repeated_null_space_case():
    """Four groups of six in a shuffled order, so tight that no p of the search joins them."""
    g = torch.Generator().manual_seed(2)
    dim, norm, noise = 32, 20.0, 0.1
    centres = torch.randn(4, dim, generator=g)
    centres = centres / centres.norm(dim=1, keepdim=True) * norm
    truth = torch.cat([torch.full((6,), i) for i in range(4)])
    truth = truth[torch.randperm(24, generator=g)]
    emb = torch.stack([centres[int(s)] + noise * norm / math.sqrt(dim) * torch.randn(dim, generator=g) for s in truth])
    emb = keep("null_space", emb)
    n = emb.shape[0]
    labels = clu.SpeakerClustering(cuda=False).forward_infer(
        embeddings_in_scales=emb, timestamps_in_scales=torch.tensor([[float(i), float(i + 1)] for i in range(n)]),
        multiscale_segment_counts=torch.tensor([n]), multiscale_weights=torch.tensor([[1.0]]), oracle_num_speakers=-1,
        max_rp_threshold=0.25, max_num_speakers=8, enhanced_count_thres=80, sparse_search_volume=30)
    return {"embeddings": "null_space", "truth": truth.tolist(), "count": int(clu.getEnhancedSpeakerCount(emb)),
            "labels": labels.tolist()}


def main():
    os.makedirs(OUT, exist_ok=True)
    tables = {
        "nemo": nemo_functions.revision(),
        "regions": region_cases(),
        "windows": {"regions": REGIONS, "scales": window_cases()},
        "nearest": nearest_cases(),
        "segments": segment_cases(),
        "p_lists": p_list_cases(),
        "nme": nme_cases(),
        "torch_random": torch_random_cases(),
        "enhanced": enhanced_cases(),
        "merge_quantities": merge_quantity_cases(),
        "fused": fused_case(),
        "meeting": meeting_case(),
        "long_meeting": long_meeting_case(),
        "long_form": long_form_cases(),
    }
    tables["long_form_chunk"] = long_form_chunk_case()
    tables["repeated_null_space"] = repeated_null_space_case()
    with open(os.path.join(OUT, "nemo-rules.json"), "w") as f:
        json.dump(tables, f, indent=1)
        f.write("\n")
    save_safetensors(os.path.join(OUT, "nemo-rules.safetensors"), {k: v.contiguous() for k, v in tensors.items()})
    for e in tables["enhanced"]:
        print("enhanced:", e["speakers"], "speakers at norm", e["norm"], "->", e["count"], "normalised ->",
              e["count_if_normalised"])
    for c in tables["nme"]:
        print("nme:", c["n"], "best p", c["best_p"], "speakers", c["best_speakers"], "-> p", c["p"], "speakers",
              c["speakers"])
    print("meeting labels:", tables["meeting"]["labels"])
    print("long meeting:", len(tables["long_meeting"]["labels"]), "base windows,",
          len(set(tables["long_meeting"]["labels"])), "speakers")
    for c in tables["long_form"]:
        print("long form:", len(c["labels"]), "windows,", len(set(c["labels"])), "speakers")
    c = tables["long_form_chunk"]
    print("long-form chunk: p", c["p"], "eigenvalues 49-51", c["eigenvalues"][48:51])
    c = tables["repeated_null_space"]
    print("repeated null space: anchored count", c["count"], "labels", c["labels"])


if __name__ == "__main__":
    main()
