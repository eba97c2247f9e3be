#pragma once
// Float32 tensors for the speech engines: a shape and a block of memory that is either owned
// (64-byte aligned, zero-filled unless made by `uninitialized`) or a read-only view into memory that
// someone else keeps alive (for example a memory-mapped weight file).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace platform::inference {

class Tensor {
public:
    Tensor() = default;
    explicit Tensor(std::vector<int64_t> shape);
    Tensor(std::initializer_list<int64_t> shape) : Tensor(std::vector<int64_t>(shape)) {}

    // An owned tensor whose memory is left as the allocator gives it, for a caller that writes every
    // element at once (weights converted at load): zero-filling first would touch each page twice,
    // on one thread.
    static Tensor uninitialized(std::vector<int64_t> shape);

    // A tensor over memory that `owner` keeps alive. The memory must not be written through it.
    static Tensor view(std::vector<int64_t> shape, const float* data, std::shared_ptr<const void> owner);

    const std::vector<int64_t>& shape() const { return shape_; }
    int rank() const { return static_cast<int>(shape_.size()); }
    int64_t dim(int i) const { return shape_.at(static_cast<size_t>(i < 0 ? i + rank() : i)); }
    int64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    float* data() { return data_; }
    const float* data() const { return data_; }
    float& operator[](int64_t i) { return data_[i]; }
    float operator[](int64_t i) const { return data_[i]; }

    std::string shapeText() const;

private:
    std::vector<int64_t> shape_;
    int64_t size_ = 0;
    float* data_ = nullptr;
    std::shared_ptr<const void> owner_;
};

// 64-byte aligned float buffer for scratch memory.
struct AlignedBuffer {
    void resize(size_t count);
    float* data() { return ptr.get(); }
    const float* data() const { return ptr.get(); }
    size_t size() const { return count; }

    struct Free { void operator()(float* p) const; };
    std::unique_ptr<float, Free> ptr;
    size_t count = 0;
};

int64_t elementCount(const std::vector<int64_t>& shape);

// Copies `bytes` of weights (from a mapped file) into `dst`, in pieces on the shared pool: the pages
// of both sides are brought in by several cores at once.
void copyWeights(float* dst, const void* src, size_t bytes);

}  // namespace platform::inference
