#pragma once
// A fully connected layer computed in 8-bit integers on oneDNN's VNNI kernels: the weights are
// quantised once per output channel (symmetric, int8), each input row is quantised as it comes with
// its own scale (unsigned, zero point 128), the products are summed exactly in int32, and the sums
// are scaled back to float32 with the bias added. Four 8-bit products take the time of one float
// product, at a precision (about 1/254 of each row's largest value) that networks with normalised
// activations barely notice. Only processors whose VNNI instructions sum 8-bit products without
// saturating run it (see available()).

#include <cstdint>
#include <vector>

namespace platform::inference {

class DynamicInt8Linear {
public:
    DynamicInt8Linear() = default;
    // weight [out, in] row-major; bias [out] or null.
    DynamicInt8Linear(const float* weight, const float* bias, int64_t out, int64_t in);

    // Whether oneDNN runs 8-bit products on VNNI here (AVX-512 VNNI and later).
    static bool available();

    int64_t in() const { return in_; }
    int64_t out() const { return out_; }
    bool empty() const { return out_ == 0; }

    // y[rows, out] = x[rows, in] * W^T + bias, through a ReLU when `relu`, on the shared compute pool.
    // The threads keep their scratch memory for the next call.
    void run(const float* x, int64_t rows, float* y, bool relu = false) const;

    // The same from rows already quantised by quantiseRows (a producer of the input can quantise each
    // row while it is still in cache, sparing a pass over the floats).
    void runQuantised(const uint8_t* q, const float* rowScales, int64_t rows, float* y, bool relu = false) const;
    // Rows x[rows, in] as run() quantises them, on the calling thread: q[rows, in] (the value plus 128)
    // and one scale per row.
    static void quantiseRows(const float* x, int64_t rows, int64_t in, uint8_t* q, float* rowScales);

private:
    int64_t in_ = 0, out_ = 0;
    std::vector<int8_t> weight_;       // [out, in]
    std::vector<float> weightScale_;   // [out]
    std::vector<int32_t> zeroPoint_;   // [out]: 128 times the sum of the quantised row of weight_
    std::vector<float> bias_;          // [out]
};

}  // namespace platform::inference
