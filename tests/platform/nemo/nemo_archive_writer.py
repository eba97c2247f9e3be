"""Writes a .nemo archive as NeMo saves one (a tar of ".", members ./model_config.yaml and
./model_weights.ckpt plus any the caller adds), byte-for-byte reproducible: times, owners and
the gzip header's time are zeroed."""
import gzip
import io
import os
import tarfile
import tempfile

import torch
import yaml


def write_nemo_archive(path, config, state_dict, compress, add_members=None):
    """`add_members(folder)` may write further members into the folder before it is packed."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "model_config.yaml"), "w") as f:
            yaml.safe_dump(config, f, allow_unicode=True, sort_keys=False)
        torch.save(state_dict, os.path.join(folder, "model_weights.ckpt"))
        if add_members:
            add_members(folder)

        def normalise(info):
            info.mtime = 0
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            return info

        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w:", format=tarfile.GNU_FORMAT) as tar:
            tar.add(folder, arcname=".", filter=normalise)
        data = raw.getvalue()
    if compress:
        out = io.BytesIO()
        with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as gz:
            gz.write(data)
        data = out.getvalue()
    with open(path, "wb") as f:
        f.write(data)
