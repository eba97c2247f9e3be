#pragma once
// Multi-head scaled dot-product attention over row-major projections, computed in blocks of
// query rows so that one block's scores stay in cache. The scores live in scratch memory that is
// allocated once for the largest shape and reused by every call.

#include <cstdint>
#include <vector>

#include "platform/inference/Tensor.h"

namespace platform::inference {

class AttentionScratch {
public:
    // Room for attention over up to `maxKeys` keys.
    void reserve(int64_t maxKeys);
    // Room for `floats` values per thread.
    void reserveFloats(size_t floats);
    float* threadBlock(int thread) { return buffer_.data() + static_cast<size_t>(thread) * blockFloats_; }
    // Memory shared by the threads of one call (the keys, transposed, and the values, packed), at
    // least `floats` long.
    float* shared(size_t floats) {
        shared_.resize(floats);
        return shared_.data();
    }
    // Query rows per task. Each task's products repack one head's keys and values, so larger blocks
    // spend less on packing; 256 rows of 1500 scores (1.5 MB) still stay in a core's L2 cache.
    static constexpr int64_t kBlockRows = 256;

private:
    AlignedBuffer buffer_, shared_;
    size_t blockFloats_ = 0;
    int threads_ = 0;
};

struct AttentionArgs {
    const float* q = nullptr;  // [queries, heads * headDim], row stride ldq
    const float* k = nullptr;  // [keys, heads * headDim], row stride ldk
    const float* v = nullptr;  // [keys, heads * headDim], row stride ldv
    float* out = nullptr;      // [queries, heads * headDim], row stride ldo
    int64_t ldq = 0, ldk = 0, ldv = 0, ldo = 0;
    int64_t queries = 0, keys = 0;
    int heads = 0, headDim = 0;
    float scale = 1.0f;
    // Causal mask: query row i sees keys 0 ... causalOffset + i. Off when causalOffset < 0.
    int64_t causalOffset = -1;
    // When set, recordScores[h] (for the heads that are not null) receives the scaled scores before
    // the softmax, [queries, keys] with row stride `keys`.
    const std::vector<float*>* recordScores = nullptr;
};

void attention(const AttentionArgs& args, AttentionScratch& scratch);

// Self-attention with relative positions (Transformer-XL style, as the Conformer uses it):
//   scores[i, j] = scale * ((q[i] + u) . k[j] + (q[i] + v) . p[i - j])
// where p holds one row per relative position, from length - 1 down to -(length - 1). The caller adds
// the per-head biases: `qu` = q + u and `qv` = q + v, both [length, heads * headDim].
struct RelativeAttentionArgs {
    const float* qu = nullptr;
    const float* qv = nullptr;
    const float* k = nullptr;
    const float* v = nullptr;
    const float* p = nullptr;  // [2 * length - 1, heads * headDim]
    float* out = nullptr;      // [length, heads * headDim]
    int64_t ld = 0;            // row stride of every operand
    int64_t length = 0;
    int heads = 0, headDim = 0;
    float scale = 1.0f;
};

void relativePositionAttention(const RelativeAttentionArgs& args, AttentionScratch& scratch);

}  // namespace platform::inference
