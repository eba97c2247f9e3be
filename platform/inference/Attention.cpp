#include "platform/inference/Attention.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/Kernels.h"

namespace platform::inference {

void AttentionScratch::reserve(int64_t maxKeys) {
    const int threads = computeThreads();
    // The block's scores, then one sum per row.
    const size_t block = static_cast<size_t>(kBlockRows * (maxKeys + 1));
    if (block <= blockFloats_ && threads <= threads_) return;
    blockFloats_ = std::max(block, blockFloats_);
    threads_ = std::max(threads, threads_);
    buffer_.resize(blockFloats_ * static_cast<size_t>(threads_));
}

void AttentionScratch::reserveFloats(size_t floats) {
    const int threads = computeThreads();
    if (floats <= blockFloats_ && threads <= threads_) return;
    blockFloats_ = std::max(floats, blockFloats_);
    threads_ = std::max(threads, threads_);
    buffer_.resize(blockFloats_ * static_cast<size_t>(threads_));
}

void relativePositionAttention(const RelativeAttentionArgs& a, AttentionScratch& scratch) {
    const int64_t T = a.length;
    if (T <= 0) return;
    // Row i needs the position rows T-1-i ... 2T-2-i, so a block of rows needs T + rows - 1 of them.
    const int64_t blockRows = 64;
    const int64_t rowsMax = std::min(blockRows, T);
    scratch.reserveFloats(static_cast<size_t>(rowsMax * (T + T + rowsMax - 1)));
    const int64_t blocks = (T + blockRows - 1) / blockRows;
    const int64_t tasks = blocks * a.heads;
    const bool parallel = tasks > 1 && T * T * a.heads > 4096;
    // One task per piece: a task is one head's block of rows, large enough on its own.
    ComputePool::shared().parallelFor(tasks, parallel ? 1 : tasks, [&](int64_t firstTask, int64_t lastTask) {
    for (int64_t task = firstTask; task < lastTask; ++task) {
        const int h = static_cast<int>(task / blocks);
        const int64_t row0 = (task % blocks) * blockRows;
        const int64_t rows = std::min(blockRows, T - row0);
        const int thread = computeThreadIndex();
        float* s = scratch.threadBlock(thread);
        const int64_t width = T + rows - 1;
        float* bd = s + rows * T;
        const int64_t col = static_cast<int64_t>(h) * a.headDim;
        const int64_t firstPosition = T - row0 - rows;  // position row of the block's last query row, column 0
        gemm(false, true, rows, T, a.headDim, a.scale, a.qu + row0 * a.ld + col, a.ld, a.k + col, a.ld, 0.0f, s, T);
        gemm(false, true, rows, width, a.headDim, a.scale, a.qv + row0 * a.ld + col, a.ld,
             a.p + firstPosition * a.ld + col, a.ld, 0.0f, bd, width);
        for (int64_t r = 0; r < rows; ++r) {
            // Query row0 + r, key j: relative position (row0 + r) - j is position row T-1-(row0+r)+j,
            // which is column (T-1-(row0+r)+j) - firstPosition = rows - 1 - r + j of this block.
            float* sr = s + r * T;
            const float* br = bd + r * width + (rows - 1 - r);
            for (int64_t j = 0; j < T; ++j) sr[j] += br[j];
            softmax(sr, T);
        }
        gemm(false, false, rows, a.headDim, T, 1.0f, s, T, a.v + col, a.ld, 0.0f, a.out + row0 * a.ld + col, a.ld);
    }
    });
}

void attention(const AttentionArgs& a, AttentionScratch& scratch) {
    if (a.queries <= 0) return;
    if (a.keys <= 0) throw std::invalid_argument("attention over no keys");
    scratch.reserve(a.keys);
    const int64_t blockRows = AttentionScratch::kBlockRows;
    const int64_t blocks = (a.queries + blockRows - 1) / blockRows;
    const int64_t tasks = blocks * a.heads;
    const bool parallel = tasks > 1 && a.queries * a.keys * a.heads > 4096;
    ComputePool::shared().parallelFor(tasks, parallel ? 1 : tasks, [&](int64_t firstTask, int64_t lastTask) {
    for (int64_t task = firstTask; task < lastTask; ++task) {
        const int h = static_cast<int>(task / blocks);
        const int64_t row0 = (task % blocks) * blockRows;
        const int64_t rows = std::min(blockRows, a.queries - row0);
        const int thread = computeThreadIndex();
        float* s = scratch.threadBlock(thread);
        float* rowSums = s + blockRows * a.keys;
        const int64_t col = static_cast<int64_t>(h) * a.headDim;
        gemm(false, true, rows, a.keys, a.headDim, a.scale, a.q + row0 * a.ldq + col, a.ldq, a.k + col, a.ldk, 0.0f,
             s, a.keys);
        if (a.causalOffset >= 0) {
            for (int64_t r = 0; r < rows; ++r) {
                const int64_t last = a.causalOffset + row0 + r;
                for (int64_t j = last + 1; j < a.keys; ++j) s[r * a.keys + j] = -std::numeric_limits<float>::infinity();
            }
        }
        if (a.recordScores && (*a.recordScores)[static_cast<size_t>(h)]) {
            std::memcpy((*a.recordScores)[static_cast<size_t>(h)] + row0 * a.keys, s,
                        sizeof(float) * static_cast<size_t>(rows * a.keys));
        }
        // The softmax's division moves past the product with the values: one pass over the scores
        // fewer, and a division of headDim values per row instead of `keys`.
        for (int64_t r = 0; r < rows; ++r) rowSums[r] = expShifted(s + r * a.keys, a.keys);
        float* out = a.out + row0 * a.ldo + col;
        gemm(false, false, rows, a.headDim, a.keys, 1.0f, s, a.keys, a.v + col, a.ldv, 0.0f, out, a.ldo);
        for (int64_t r = 0; r < rows; ++r) {
            const float inv = rowSums[r] > 0.0f ? 1.0f / rowSums[r] : 0.0f;
            float* o = out + r * a.ldo;
            for (int64_t j = 0; j < a.headDim; ++j) o[j] *= inv;
        }
    }
    });
}

}  // namespace platform::inference
