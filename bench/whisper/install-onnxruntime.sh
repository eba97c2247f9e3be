#!/bin/bash
# Installs ONNX Runtime for Node.js (npm onnxruntime-node, CPU provider only) into a cache folder for
# whisper_bench's peer measurement. Not part of the build or of `make test`.
#
#   bench/whisper/install-onnxruntime.sh [FOLDER]
#
# FOLDER defaults to ${XDG_CACHE_HOME:-~/.cache}/kestu-bench/onnxruntime; prints the folder.
set -euo pipefail
VERSION=1.20.1
dir=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/kestu-bench/onnxruntime}
if ! command -v npm >/dev/null; then
    echo "npm is needed (apt-get install npm)" >&2
    exit 1
fi
mkdir -p "$dir"
if [ ! -f "$dir/node_modules/onnxruntime-node/package.json" ] ||
   ! grep -q "\"version\": \"$VERSION\"" "$dir/node_modules/onnxruntime-node/package.json"; then
    [ -f "$dir/package.json" ] || echo '{"private": true}' > "$dir/package.json"
    # The package's install step would otherwise try to fetch GPU libraries from outside the registry.
    (cd "$dir" && ONNXRUNTIME_NODE_INSTALL_CUDA=skip ONNXRUNTIME_NODE_INSTALL=skip \
        npm install --no-audit --no-fund --omit=dev "onnxruntime-node@$VERSION" >&2)
fi
echo "$dir"
