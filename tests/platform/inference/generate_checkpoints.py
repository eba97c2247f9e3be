#!/usr/bin/python3
"""Writes the torch.save checkpoints that the checkpoint reader's tests read.

Run with Debian's interpreter and torch (python3-torch): /usr/bin/python3 generate_checkpoints.py
Outputs go to fixtures/ beside this script and are committed.

- state_dict.ckpt: a real state_dict (Linear, BatchNorm1d with its int64 counter, a 2-layer LSTM,
  an int64 buffer, float16 and bfloat16 tensors, a transposed (non-contiguous) tensor, a strided
  slice, two tensors sharing one storage at different offsets, a stride-0 view, and enough entries
  for 4-byte memo indices), with state_dict.json holding
  every tensor's dtype, shape and values as PyTorch reads them back.
- Files that must be refused: a pickle calling posix.system, one using another global, one with
  an opcode outside the allowed set, a tensor reaching past its storage, a storage shorter than it
  claims, a persistent id that is not a storage.
"""
import collections
import io
import json
import os
import pickle
import zipfile

import torch
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fixtures")


class Model(nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(3, 4)
        self.norm = nn.BatchNorm1d(4)
        self.lstm = nn.LSTM(4, 5, num_layers=2)
        self.register_buffer("steps", torch.tensor([7, -3, 2**40], dtype=torch.int64))


def state_dict():
    torch.manual_seed(12)
    model = Model()
    model.train()
    model.norm(torch.randn(6, 4))  # moves the running statistics and the counter
    sd = model.state_dict()
    sd["half"] = torch.randn(2, 3).half()
    sd["brain"] = torch.randn(5).bfloat16()
    sd["transposed"] = torch.randn(3, 5).t()
    sd["every_other"] = torch.randn(4, 6)[:, ::2]
    base = torch.randn(12)
    sd["shared_whole"] = base
    sd["shared_slice"] = base[2:8].view(2, 3)
    # A stride-0 view: 70000 elements over one stored value (its size needs a 4-byte integer).
    sd["broadcast"] = torch.full((1,), 0.25).expand(70000)
    # Enough entries that the pickle's memo needs 4-byte indices.
    for i in range(150):
        sd[f"many.{i}"] = torch.full((1,), float(i))
    assert not sd["transposed"].is_contiguous() and not sd["every_other"].is_contiguous()
    return sd


def write_reference(sd, path):
    ref = {}
    for name, t in sd.items():
        entry = {"dtype": str(t.dtype).replace("torch.", ""), "shape": list(t.shape)}
        if t.dtype == torch.int64:
            entry["ints"] = [int(v) for v in t.flatten().tolist()]
        values = [float(v) for v in t.float().flatten().tolist()]
        if len(values) > 100 and len(set(values)) == 1:
            entry["fill"] = values[0]  # keeps the reference small
        else:
            entry["values"] = values
        ref[name] = entry
    with open(path, "w") as f:
        json.dump(ref, f, indent=1)


class Storage:
    """Stands for a storage record when pickling hand-made checkpoints."""

    def __init__(self, cls, key, numel):
        self.cls, self.key, self.numel = cls, key, numel


class FakeTensor:
    def __init__(self, storage, offset, size, stride):
        self.args = (storage, offset, size, stride, False, collections.OrderedDict())

    def __reduce__(self):
        return (torch._utils._rebuild_tensor_v2, self.args)


class Calls:
    """A pickle that would run a shell command if it were ever executed."""

    def __reduce__(self):
        return (os.system, ("echo this must never run",))


class Pickler(pickle.Pickler):
    def __init__(self, f, raw_ids=None):
        super().__init__(f, protocol=2)
        self.raw_ids = raw_ids or {}

    def persistent_id(self, obj):
        if isinstance(obj, Storage):
            return ("storage", obj.cls, obj.key, "cpu", obj.numel)
        if id(obj) in self.raw_ids:
            return self.raw_ids[id(obj)]
        return None


def write_zip(path, pickle_bytes, storages):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", pickle_bytes)
        for key, data in storages.items():
            z.writestr("archive/data/" + key, data)
        z.writestr("archive/version", "3\n")


def hand_made(path, obj, storages, raw_ids=None):
    buf = io.BytesIO()
    Pickler(buf, raw_ids).dump(obj)
    write_zip(path, buf.getvalue(), storages)


def main():
    os.makedirs(OUT, exist_ok=True)
    sd = state_dict()
    torch.save(sd, os.path.join(OUT, "state_dict.ckpt"))
    write_reference(torch.load(os.path.join(OUT, "state_dict.ckpt")), os.path.join(OUT, "state_dict.json"))

    four = torch.arange(4, dtype=torch.float32).numpy().tobytes()
    od = collections.OrderedDict
    # torch.save pickles the command call like any other object; loading it would run it.
    torch.save(od(weight=torch.zeros(2), evil=Calls()), os.path.join(OUT, "posix_system.ckpt"))
    torch.save(od(weight=torch.zeros(2), counts=collections.Counter("ab")), os.path.join(OUT, "other_global.ckpt"))
    # INST (opcode 'i') builds an object from a class named in the stream: never allowed.
    write_zip(os.path.join(OUT, "inst_opcode.ckpt"), b"\x80\x02}q\x00(X\x01\x00\x00\x00a(iposix\nsystem\nu.", {})
    hand_made(os.path.join(OUT, "past_storage.ckpt"),
              od(w=FakeTensor(Storage(torch.FloatStorage, "0", 4), 1, (2, 2), (2, 1))), {"0": four})
    hand_made(os.path.join(OUT, "short_storage.ckpt"),
              od(w=FakeTensor(Storage(torch.FloatStorage, "0", 100), 0, (4,), (1,))), {"0": four})
    marker = object()
    hand_made(os.path.join(OUT, "foreign_persistent_id.ckpt"), od(w=marker), {},
              raw_ids={id(marker): ("module", "os", "system")})


if __name__ == "__main__":
    main()
