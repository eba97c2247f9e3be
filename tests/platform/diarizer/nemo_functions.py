"""Loads the functions of NeMo's clustering diarizer that the rule tables are computed with, from a
local git mirror of NeMo (read-only; nothing of it is copied into this repository).

    NEMO_GIT=/path/to/NeMo.git  (default: /work/.mirror/NVIDIA+NeMo/repo), NEMO_REV (default HEAD)

Only the pure torch functions are taken: each named top-level function or class is cut out of its
module's source and run in a namespace holding torch, math and numpy, so that the modules' heavy
imports (pyannote, omegaconf, the NeMo models) are not needed. Decorators (torch.jit.script) are
dropped: the functions then run as plain Python, with the same arithmetic.
"""
import ast
import math
import os
import subprocess
import types
import typing

import numpy as np
import torch

NEMO_GIT = os.environ.get("NEMO_GIT", "/work/.mirror/NVIDIA+NeMo/repo")
NEMO_REV = os.environ.get("NEMO_REV", "HEAD")
UTILS = "nemo/collections/asr/parts/utils/"


def source(path):
    return subprocess.run(["git", "-C", NEMO_GIT, "show", f"{NEMO_REV}:{path}"], check=True,
                          capture_output=True, text=True).stdout


def revision():
    return subprocess.run(["git", "-C", NEMO_GIT, "rev-parse", NEMO_REV], check=True, capture_output=True,
                          text=True).stdout.strip()


class _Quiet:
    def __getattr__(self, name):
        return lambda *args, **kwargs: None


def _tqdm(iterable=None, *args, **kwargs):
    class Bar:
        def __init__(self, items):
            self.items = items

        def __iter__(self):
            return iter(self.items)

        def update(self, n=1):
            pass

        def close(self):
            pass

    return Bar(iterable if iterable is not None else [])


def namespace():
    ns = {"torch": torch, "math": math, "np": np, "logging": _Quiet(), "tqdm": _tqdm}
    for name in ("List", "Dict", "Tuple", "Optional", "Union"):
        ns[name] = getattr(typing, name)
    return ns


def take(path, names, ns):
    """Runs the top-level definitions `names` of NeMo's file `path` in `ns`, without decorators."""
    tree = ast.parse(source(path))
    wanted = set(names)
    body = []
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and node.name in wanted:
            node.decorator_list = []
            body.append(node)
            wanted.discard(node.name)
    if wanted:
        raise KeyError(f"{path} has no {sorted(wanted)}")
    exec(compile(ast.Module(body=body, type_ignores=[]), path, "exec"), ns)
    return ns


def clustering():
    """offline_clustering.py whole, the reducer of online_clustering.py and the long-form clusterer."""
    ns = namespace()
    exec(compile(source(UTILS + "offline_clustering.py"), "offline_clustering.py", "exec"), ns)
    take(UTILS + "online_clustering.py",
         ["calculate_removable_counts", "get_merge_quantity", "merge_vectors", "get_closest_embeddings",
          "run_reducer"], ns)
    ns["torch"].nn.Module  # LongFormSpeakerClustering derives from it
    take(UTILS + "longform_clustering.py", ["LongFormSpeakerClustering"], ns)
    return types.SimpleNamespace(**ns)


def segmentation():
    """The VAD post-processing of vad_utils.py and the window and label rules of speaker_utils.py."""
    ns = namespace()
    take(UTILS + "vad_utils.py",
         ["merge_overlap_segment", "filter_short_segments", "binarization", "remove_segments", "get_gap_segments",
          "filtering", "generate_vad_segment_table_per_tensor"], ns)
    take(UTILS + "speaker_utils.py",
         ["merge_int_intervals", "fl2int", "int2fl", "merge_float_intervals", "is_overlap", "get_overlap_range",
          "get_sub_range_list", "get_subsegments_scriptable", "get_contiguous_stamps", "merge_stamps",
          "generate_cluster_labels"], ns)
    ns["deepcopy"] = __import__("copy").deepcopy
    return types.SimpleNamespace(**ns)
