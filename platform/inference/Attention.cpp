#include "platform/inference/Attention.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/inference/Blas.h"
#include "platform/inference/Kernels.h"

namespace platform::inference {

void AttentionScratch::reserve(int64_t maxKeys) {
    const int threads = omp_get_max_threads();
    const size_t block = static_cast<size_t>(kBlockRows * maxKeys);
    if (block <= blockFloats_ && threads <= threads_) return;
    blockFloats_ = std::max(block, blockFloats_);
    threads_ = std::max(threads, threads_);
    buffer_.resize(blockFloats_ * static_cast<size_t>(threads_));
}

void attention(const AttentionArgs& a, AttentionScratch& scratch) {
    if (a.queries <= 0) return;
    if (a.keys <= 0) throw std::invalid_argument("attention over no keys");
    scratch.reserve(a.keys);
    const int64_t blockRows = AttentionScratch::kBlockRows;
    const int64_t blocks = (a.queries + blockRows - 1) / blockRows;
    const int64_t tasks = blocks * a.heads;
    const bool parallel = tasks > 1 && a.queries * a.keys * a.heads > 4096;
#pragma omp parallel for schedule(dynamic) if (parallel)
    for (int64_t task = 0; task < tasks; ++task) {
        const int h = static_cast<int>(task / blocks);
        const int64_t row0 = (task % blocks) * blockRows;
        const int64_t rows = std::min(blockRows, a.queries - row0);
        const int thread = omp_in_parallel() ? omp_get_thread_num() : 0;
        float* s = scratch.threadBlock(thread);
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
        for (int64_t r = 0; r < rows; ++r) softmax(s + r * a.keys, a.keys);
        gemm(false, false, rows, a.headDim, a.keys, 1.0f, s, a.keys, a.v + col, a.ldv, 0.0f, a.out + row0 * a.ldo + col,
             a.ldo);
    }
}

}  // namespace platform::inference
