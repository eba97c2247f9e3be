/*
 * Allocates and sizes float tensors. elementCount sizes a shape with overflow checks.
 * allocateFloats returns 64-byte-aligned blocks, which Tensor and AlignedBuffer free with
 * std::free. view wraps memory kept alive by the caller's owner, and copyWeights copies raw weight
 * bytes in parallel pieces.
 */
#include "platform/inference/Tensor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/inference/ComputePool.h"

namespace platform::inference {

// An empty shape gives 1 and any zero dimension gives 0. Overflow is tested before each multiply:
// [2^31, 2^31, 4] reaches 2^62, then throws since 2^62 > INT64_MAX / 4.
int64_t elementCount(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("negative tensor dimension");
        if (d != 0 && n > INT64_MAX / d) throw std::overflow_error("tensor too large");
        n *= d;
    }
    return n;
}

static float* allocateFloats(size_t count, bool zeroed = true) {
    // aligned_alloc takes a size that is a multiple of the alignment, so bytes round up to 64: 10
    // floats take 64 bytes. Zero floats still get 64 bytes so the pointer is not null.
    size_t bytes = ((count * sizeof(float)) + 63) / 64 * 64;
    if (bytes == 0) bytes = 64;
    void* p = std::aligned_alloc(64, bytes);
    if (!p) throw std::bad_alloc();
    if (zeroed) std::memset(p, 0, bytes);
    return static_cast<float*>(p);
}

void AlignedBuffer::Free::operator()(float* p) const { std::free(p); }

void AlignedBuffer::resize(size_t n) {
    // The buffer never shrinks. A new block is zeroed, and the old contents are not kept.
    if (n <= count && ptr) return;
    ptr.reset(allocateFloats(n));
    count = n;
}

Tensor::Tensor(std::vector<int64_t> shape) : shape_(std::move(shape)), size_(elementCount(shape_)) {
    float* p = allocateFloats(static_cast<size_t>(size_));
    owner_ = std::shared_ptr<const void>(p, [](const void* q) { std::free(const_cast<void*>(q)); });
    data_ = p;
}

Tensor Tensor::uninitialized(std::vector<int64_t> shape) {
    Tensor t;
    t.shape_ = std::move(shape);
    t.size_ = elementCount(t.shape_);
    float* p = allocateFloats(static_cast<size_t>(t.size_), false);
    t.owner_ = std::shared_ptr<const void>(p, [](const void* q) { std::free(const_cast<void*>(q)); });
    t.data_ = p;
    return t;
}

// No copy is made: owner keeps data alive for as long as the tensor and its copies live.
Tensor Tensor::view(std::vector<int64_t> shape, const float* data, std::shared_ptr<const void> owner) {
    Tensor t;
    t.shape_ = std::move(shape);
    t.size_ = elementCount(t.shape_);
    t.data_ = const_cast<float*>(data);
    t.owner_ = std::move(owner);
    return t;
}

void copyWeights(float* dst, const void* src, size_t bytes) {
    constexpr int64_t kPiece = int64_t{1} << 20;
    const int64_t pieces = static_cast<int64_t>((bytes + kPiece - 1) / kPiece);
    auto* to = reinterpret_cast<unsigned char*>(dst);
    const auto* from = static_cast<const unsigned char*>(src);
    parallelFor(pieces, 1, [&](int64_t first, int64_t last) {
        const size_t begin = static_cast<size_t>(first * kPiece);
        const size_t end = std::min(bytes, static_cast<size_t>(last * kPiece));
        std::memcpy(to + begin, from + begin, end - begin);
    });
}

// Formats the shape as text: [2, 3] for a two-dimensional shape, and [] for an empty one.
std::string Tensor::shapeText() const {
    std::string s = "[";
    for (size_t i = 0; i < shape_.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape_[i]);
    }
    return s + "]";
}

}  // namespace platform::inference
