// The 8-bit quantisers against their double-precision definitions, and the 8-bit products against
// the products of the dequantised operands and against float32.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "platform/inference/Blas.h"
#include "platform/inference/QuantisedProduct.h"
#include "RandomValues.h"

using namespace platform::inference;
using inference_test::randomValues;

namespace {

// Round half to even, in double.
double roundEven(double v) {
    const double f = std::floor(v);
    const double r = v - f;
    if (r > 0.5) return f + 1;
    if (r < 0.5) return f;
    return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

#define SKIP_WITHOUT_PRODUCTS()                                                                               \
    if (!quantisedProductsAvailable())                                                                        \
    GTEST_SKIP() << "8-bit products cannot run here: " << quantisedProductsUnavailableReason()

}  // namespace

TEST(QuantiseWeights, FollowsTheDefinitionPerOutputChannel) {
    const int64_t in = 6;
    const std::vector<std::vector<float>> rows = {
        {127.0f, 2.5f, -3.5f, 0.5f, -0.5f, 1.5f},   // scale 1: ties go to the even neighbour
        {0, 0, 0, 0, 0, 0},                          // all zero: scale 0, no division
        {-1e-3f, 4e-4f, 0, 1e-9f, -2e-4f, 5e-4f},    // a negative maximum
        {1e30f, 1.0f, -1.0f, 3e28f, -1e30f, 0},      // one huge value: the rest vanish, -max gives -127
        {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
    };
    std::vector<float> w;
    for (const auto& r : rows) w.insert(w.end(), r.begin(), r.end());
    const std::vector<float> more = randomValues(37 * in, 0.05f, 1);  // and many more channels, on the pool
    w.insert(w.end(), more.begin(), more.end());
    const int64_t out = static_cast<int64_t>(w.size()) / in;
    std::vector<int8_t> q(w.size());
    std::vector<float> scale(static_cast<size_t>(out));
    quantiseWeightRows(w.data(), out, in, q.data(), scale.data());
    for (int64_t o = 0; o < out; ++o) {
        SCOPED_TRACE(o);
        double maxAbs = 0;
        for (int64_t k = 0; k < in; ++k) maxAbs = std::max(maxAbs, std::fabs(static_cast<double>(w[o * in + k])));
        EXPECT_EQ(scale[o], static_cast<float>(maxAbs / 127.0));
        for (int64_t k = 0; k < in; ++k) {
            const double want = maxAbs == 0 ? 0 : std::clamp(roundEven(w[o * in + k] / static_cast<double>(scale[o])), -127.0, 127.0);
            EXPECT_EQ(q[o * in + k], static_cast<int8_t>(want)) << "column " << k;
        }
    }
    EXPECT_EQ(std::vector<int8_t>(q.begin(), q.begin() + in), (std::vector<int8_t>{127, 2, -4, 0, 0, 2}));
    EXPECT_EQ(scale[1], 0.0f);
    EXPECT_EQ(std::vector<int8_t>(q.begin() + 3 * in, q.begin() + 4 * in), (std::vector<int8_t>{127, 0, 0, 4, -127, 0}));
    for (int8_t v : q) EXPECT_GE(v, -127);  // symmetric: -128 is never used
}

// Rows long enough to be read many values at a time: the ends of the range are found wherever
// they sit, and a value that is not a number is passed over and lands on the lowest level.
TEST(QuantiseRows, FindsTheRangeAnywhereInALongRowAndPassesOverNaN) {
    const struct {
        const char* what;
        int64_t width, lowest, highest, notANumber;
    } cases[] = {
        {"ends in the first values", 64, 0, 1, 63},
        {"ends in the last values, past whole vectors", 37, 36, 33, 2},
        {"NaN first", 40, 20, 17, 0},
        {"one vector exactly", 16, 15, 7, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> row(static_cast<size_t>(c.width), 3.0f);
        row[static_cast<size_t>(c.lowest)] = -51.0f;
        row[static_cast<size_t>(c.highest)] = 204.0f;
        row[static_cast<size_t>(c.notANumber)] = std::numeric_limits<float>::quiet_NaN();
        QuantisedRows r;
        quantiseRows(row.data(), 1, c.width, c.width, r);
        EXPECT_FLOAT_EQ(r.scale[0], 1.0f);
        EXPECT_EQ(r.zero[0], 51);
        EXPECT_EQ(r.values[static_cast<size_t>(c.lowest)], 0);
        EXPECT_EQ(r.values[static_cast<size_t>(c.highest)], 255);
        EXPECT_EQ(r.values[static_cast<size_t>(c.notANumber)], 0);
    }
}

TEST(QuantiseRows, CoversEachRowsRangeWithZeroExact) {
    const struct {
        const char* what;
        std::vector<float> row;
        float scale;
        int32_t zero;
        std::vector<uint8_t> q;
    } cases[] = {
        {"the bytes themselves", {0, 1, 2, 254, 255}, 1.0f, 0, {0, 1, 2, 254, 255}},
        {"all zero", {0, 0, 0, 0, 0}, 0.0f, 0, {0, 0, 0, 0, 0}},
        {"all negative: 0 at the top", {-255, -1, -2, -100, -0.4f}, 1.0f, 255, {0, 254, 253, 155, 255}},
        {"all positive: 0 at the bottom", {510, 2, 4, 3, 0}, 2.0f, 0, {255, 1, 2, 2, 0}},
        {"both signs", {-51, 0, 51, 204, 25.4f}, 1.0f, 51, {0, 51, 102, 255, 76}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QuantisedRows r;
        quantiseRows(c.row.data(), 1, static_cast<int64_t>(c.row.size()), static_cast<int64_t>(c.row.size()), r);
        EXPECT_FLOAT_EQ(r.scale[0], c.scale);
        EXPECT_EQ(r.zero[0], c.zero);
        EXPECT_EQ(std::vector<uint8_t>(r.values.begin(), r.values.begin() + 5), c.q);
    }

    // Random rows with a stride: each value within half a step of what its byte stands for, zero exact.
    const int64_t rows = 300, cols = 77, ld = 80;
    std::vector<float> x = randomValues(static_cast<size_t>(rows * ld), 2.0f, 3);
    for (int64_t r = 0; r < rows; ++r) x[r * ld + r % cols] = 0.0f;
    QuantisedRows q;
    quantiseRows(x.data(), rows, cols, ld, q);
    // The values are followed by rows of zeros up to a multiple of 16 (the last tile reads them).
    ASSERT_EQ(q.values.size(), static_cast<size_t>(304 * cols));
    EXPECT_TRUE(std::all_of(q.values.begin() + rows * cols, q.values.end(), [](uint8_t v) { return v == 0; }));
    for (int64_t r = 0; r < rows; ++r) {
        double lo = 0, hi = 0;
        for (int64_t c = 0; c < cols; ++c) {
            lo = std::min(lo, static_cast<double>(x[r * ld + c]));
            hi = std::max(hi, static_cast<double>(x[r * ld + c]));
        }
        EXPECT_NEAR(q.scale[r], (hi - lo) / 255.0, 1e-6 * (hi - lo));
        EXPECT_LE(std::fabs(q.zero[r] - (-lo / q.scale[r])), 0.5001);
        for (int64_t c = 0; c < cols; ++c) {
            const double back = q.scale[r] * (q.values[r * cols + c] - q.zero[r]);
            EXPECT_LE(std::fabs(back - x[r * ld + c]), 0.5001 * q.scale[r]) << r << "," << c;
        }
        EXPECT_EQ(q.values[r * cols + r % cols], q.zero[r]);
    }
}

// y = alpha * (x W^T + bias) (+ y) on odd shapes, one row, a last block narrower than the others,
// deep and shallow inputs, on one thread and on several: against the same product of the dequantised
// operands in double (only float rounding apart), and against float32 (the quantisation error).
TEST(QuantisedProduct, MatchesTheDequantisedProductAndFloat32) {
    SKIP_WITHOUT_PRODUCTS();
    struct Case {
        int64_t rows, in, out;
        bool bias, accumulate;
        float alpha;
    };
    const Case cases[] = {
        {1, 37, 5, true, false, 1.0f},     {1, 1024, 1024, false, true, 0.5f}, {3, 64, 300, true, true, 1.0f},
        {17, 1000, 129, false, false, 1.0f}, {41, 16, 16, true, false, 1.0f}, {300, 513, 257, true, true, 0.5f},
        {375, 4096, 64, false, false, 1.0f}, {1500, 96, 600, true, false, 1.0f},
    };
    for (const int threads : {1, 4}) {
        setComputeThreads(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.in << "x" << c.out << " on " << threads);
            const std::vector<float> x = randomValues(static_cast<size_t>(c.rows * c.in), 1.0f, 7);
            const std::vector<float> w = randomValues(static_cast<size_t>(c.out * c.in), 0.05f, 8);
            const std::vector<float> bias = randomValues(static_cast<size_t>(c.out), 0.3f, 9);
            const std::vector<float> start = randomValues(static_cast<size_t>(c.rows * c.out), 1.0f, 10);
            std::vector<int8_t> qw(w.size());
            std::vector<float> sw(static_cast<size_t>(c.out));
            quantiseWeightRows(w.data(), c.out, c.in, qw.data(), sw.data());
            const QuantisedMatrix matrix(qw.data(), sw.data(), c.out, c.in);
            EXPECT_EQ(matrix.outputs(), c.out);
            EXPECT_EQ(matrix.inputs(), c.in);
            QuantisedRows qx;
            quantiseRows(x.data(), c.rows, c.in, c.in, qx);

            std::vector<float> y = start;
            quantisedLinear(x.data(), c.rows, matrix, c.bias ? bias.data() : nullptr, y.data(), c.alpha, c.accumulate);
            double worst = 0, errorSquares = 0, valueSquares = 0;
            for (int64_t r = 0; r < c.rows; ++r) {
                for (int64_t o = 0; o < c.out; ++o) {
                    double dequantised = 0, exact = 0;
                    for (int64_t k = 0; k < c.in; ++k) {
                        dequantised += static_cast<double>(qx.scale[r]) * (qx.values[r * c.in + k] - qx.zero[r]) *
                                       (static_cast<double>(sw[o]) * qw[o * c.in + k]);
                        exact += static_cast<double>(x[r * c.in + k]) * w[o * c.in + k];
                    }
                    const double b = c.bias ? bias[o] : 0.0;
                    const double before = c.accumulate ? start[r * c.out + o] : 0.0;
                    const double want = before + c.alpha * (dequantised + b);
                    const double got = y[r * c.out + o];
                    worst = std::max(worst, std::fabs(got - want) / (1 + std::fabs(want)));
                    const double product = c.alpha * exact;
                    errorSquares += (got - before - c.alpha * b - product) * (got - before - c.alpha * b - product);
                    valueSquares += product * product;
                }
            }
            EXPECT_LT(worst, 1e-5);
            EXPECT_LT(std::sqrt(errorSquares / valueSquares), 0.02);
        }
    }
    setComputeThreads(0);
}

// Rows quantised once serve several matrices; zero rows give the bias alone.
TEST(QuantisedProduct, SharedRowsAndRowsOfZeros) {
    SKIP_WITHOUT_PRODUCTS();
    const int64_t rows = 50, in = 32, out = 24;
    std::vector<float> x = randomValues(static_cast<size_t>(rows * in), 1.0f, 11);
    std::fill(x.begin() + 5 * in, x.begin() + 6 * in, 0.0f);
    const std::vector<float> w1 = randomValues(static_cast<size_t>(out * in), 0.1f, 12);
    const std::vector<float> w2 = randomValues(static_cast<size_t>(out * in), 0.1f, 13);
    const std::vector<float> bias(static_cast<size_t>(out), 0.25f);
    const QuantisedMatrix a = QuantisedMatrix::quantise(w1.data(), out, in);
    const QuantisedMatrix b = QuantisedMatrix::quantise(w2.data(), out, in);
    QuantisedRows qx;
    quantiseRows(x.data(), rows, in, in, qx);
    std::vector<float> ya(static_cast<size_t>(rows * out)), yb(ya.size()), wantA(ya.size()), wantB(ya.size());
    quantisedProduct(qx, a, bias.data(), ya.data());
    quantisedProduct(qx, b, nullptr, yb.data());
    quantisedLinear(x.data(), rows, a, bias.data(), wantA.data());
    quantisedLinear(x.data(), rows, b, nullptr, wantB.data());
    EXPECT_EQ(ya, wantA);
    EXPECT_EQ(yb, wantB);
    for (int64_t o = 0; o < out; ++o) {
        EXPECT_EQ(ya[5 * out + o], 0.25f);
        EXPECT_EQ(yb[5 * out + o], 0.0f);
    }
    EXPECT_GE(a.bytes(), static_cast<size_t>(out * in));
}

// Every column of a tile comes back to float32 the same way, whatever the width and the instruction
// set the loops run as: v = fma(acc - zx * sums, sx * alpha * sw, alpha * bias) with a bias (one
// rounding), v = (acc - zx * sums) * (sx * alpha * sw) without, then stored, added (a rounding of its
// own) or held at 0 or above. Widths that leave columns past the last whole vector of 16 or 8, and a
// last block narrower than the others.
TEST(QuantisedProduct, EveryColumnRoundsOnceAgainstAFusedMultiplyAdd) {
    SKIP_WITHOUT_PRODUCTS();
    const int64_t rows = 19, in = 70;
    const struct {
        Epilogue epilogue;
        bool bias;
    } stores[] = {{{1.0f, false, false}, true},  {{0.5f, false, false}, true}, {{0.75f, true, false}, true},
                  {{1.0f, false, true}, true},   {{0.5f, false, false}, false}, {{1.0f, true, false}, false}};
    for (const int64_t out : {5, 13, 53, 269, 300}) {
        const std::vector<float> x = randomValues(static_cast<size_t>(rows * in), 1.0f, 21);
        const std::vector<float> w = randomValues(static_cast<size_t>(out * in), 0.05f, 22);
        const std::vector<float> bias = randomValues(static_cast<size_t>(out), 0.3f, 23);
        const std::vector<float> start = randomValues(static_cast<size_t>(rows * out), 1.0f, 24);
        std::vector<int8_t> qw(w.size());
        std::vector<float> sw(static_cast<size_t>(out));
        quantiseWeightRows(w.data(), out, in, qw.data(), sw.data());
        const QuantisedMatrix matrix(qw.data(), sw.data(), out, in);
        QuantisedRows qx;
        quantiseRows(x.data(), rows, in, in, qx);
        for (const auto& c : stores) {
            const Epilogue& e = c.epilogue;
            SCOPED_TRACE(::testing::Message() << out << " columns, alpha " << e.alpha << (c.bias ? ", bias" : "")
                                              << (e.accumulate ? ", added" : "") << (e.relu ? ", relu" : ""));
            std::vector<float> y = start;
            quantisedProduct(qx, matrix, c.bias ? bias.data() : nullptr, y.data(), e);
            int64_t differing = 0, first = -1;
            for (int64_t r = 0; r < rows; ++r) {
                const float s = qx.scale[static_cast<size_t>(r)] * e.alpha;
                for (int64_t o = 0; o < out; ++o) {
                    int32_t acc = 0, sum = 0;
                    for (int64_t k = 0; k < in; ++k) {
                        acc += static_cast<int32_t>(qx.values[static_cast<size_t>(r * in + k)]) * qw[static_cast<size_t>(o * in + k)];
                        sum += qw[static_cast<size_t>(o * in + k)];
                    }
                    const float integral = static_cast<float>(acc - qx.zero[static_cast<size_t>(r)] * sum);
                    const float scale = s * sw[static_cast<size_t>(o)];
                    const float v = c.bias ? std::fma(integral, scale, e.alpha * bias[static_cast<size_t>(o)]) : integral * scale;
                    const size_t at = static_cast<size_t>(r * out + o);
                    const float want = e.accumulate ? start[at] + v : e.relu ? std::max(v, 0.0f) : v;
                    if (y[at] != want) {
                        ++differing;
                        if (first < 0) first = o;
                    }
                }
            }
            EXPECT_EQ(differing, 0) << "first in column " << first;
        }
    }
}

// The symmetric scheme: scale = max |x| / 127, zero point 128, q = round(x / scale) + 128 with ties
// to even; a row of zeros gets scale 0 and 128s. Filled a few rows at a time as a producer does.
TEST(QuantiseRows, SymmetricRowsScaleByTheLargestMagnitude) {
    const struct {
        const char* what;
        std::vector<float> row;
        float scale;
        std::vector<uint8_t> q;
    } cases[] = {
        {"the values themselves", {0, 1, -2, 127, -127}, 1.0f, {128, 129, 126, 255, 1}},
        {"all zero", {0, 0, 0, 0, 0}, 0.0f, {128, 128, 128, 128, 128}},
        {"ties to even", {2.5f, -2.5f, 3.5f, -0.5f, 127}, 1.0f, {130, 126, 132, 128, 255}},
        {"a negative maximum", {-254, 2, 3, -1, 0}, 2.0f, {1, 129, 130, 128, 128}},
        {"one sign: half the bytes", {0, 63.5f, 127, 31.75f, 1}, 1.0f, {128, 192, 255, 160, 129}},
    };
    QuantisedRows r;
    r.resize(static_cast<int64_t>(std::size(cases)), 5);
    for (size_t i = 0; i < std::size(cases); ++i)
        quantiseRowRange(cases[i].row.data(), 1, r, static_cast<int64_t>(i), RowScheme::symmetric);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_FLOAT_EQ(r.scale[i], cases[i].scale);
        EXPECT_EQ(r.zero[i], 128);
        EXPECT_EQ(std::vector<uint8_t>(r.values.begin() + static_cast<int64_t>(i) * 5,
                                       r.values.begin() + static_cast<int64_t>(i + 1) * 5),
                  cases[i].q);
    }
    // Whole matrices give the same bytes.
    QuantisedRows whole;
    std::vector<float> all;
    for (const auto& c : cases) all.insert(all.end(), c.row.begin(), c.row.end());
    quantiseRows(all.data(), static_cast<int64_t>(std::size(cases)), 5, 5, whole, RowScheme::symmetric);
    EXPECT_EQ(whole.values, r.values);
    EXPECT_EQ(whole.scale, r.scale);
}

// float32 to bfloat16: to nearest, ties to even, infinities kept, NaN kept a NaN.
TEST(Bf16Rows, RoundToNearestEven) {
    const auto bitsOf = [](float v) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    const auto fromBits = [](uint32_t b) {
        float v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    };
    const struct {
        const char* what;
        float value;
        uint16_t want;
    } cases[] = {
        {"exact", 1.5f, 0x3fc0},
        {"below half: down", fromBits(0x3f807fff), 0x3f80},
        {"above half: up", fromBits(0x3f808001), 0x3f81},
        {"tie to the even below", fromBits(0x3f808000), 0x3f80},
        {"tie to the even above", fromBits(0x3f818000), 0x3f82},
        {"negative", -2.0f, 0xc000},
        {"up to infinity", fromBits(0x7f7fffff), 0x7f80},
        {"infinity", std::numeric_limits<float>::infinity(), 0x7f80},
        {"NaN with low bits only", fromBits(0x7f800001), 0x7fc0},
    };
    Bf16Rows rows;
    rows.resize(1, static_cast<int64_t>(std::size(cases)));
    std::vector<float> x;
    for (const auto& c : cases) x.push_back(c.value);
    roundRowRange(x.data(), 1, rows, 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(rows.values[i], cases[i].want) << std::hex << bitsOf(cases[i].value);
    }
    // The rows past the last are zeros up to a multiple of 16 (the last tile reads them).
    EXPECT_EQ(rows.values.size(), 16 * std::size(cases));
    EXPECT_TRUE(std::all_of(rows.values.begin() + static_cast<int64_t>(std::size(cases)), rows.values.end(),
                            [](uint16_t v) { return v == 0; }));
}

// Each form of a layer against float32: the bfloat16 one within bfloat16's rounding of its operands
// (products summed in float32), the 8-bit ones within their quantisation; the ReLU applied in the
// epilogue; the rows filled a few at a time give what run() gives.
TEST(LowPrecisionLinear, EachFormAgainstFloat32) {
    const struct {
        const char* what;
        LowPrecisionLinear::Form form;
        double relativeError;
    } forms[] = {
        {"bfloat16", {LowPrecision::bfloat16, RowScheme::asymmetric}, 0.006},
        {"8 bits, asymmetric rows", {LowPrecision::int8, RowScheme::asymmetric}, 0.02},
        {"8 bits, symmetric rows", {LowPrecision::int8, RowScheme::symmetric}, 0.03},
    };
    const int64_t rows = 133, in = 300, out = 70;
    std::vector<float> x = randomValues(static_cast<size_t>(rows * in), 1.0f, 21);
    // Channels of very different magnitudes, as a trained network's.
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t k = 0; k < in; ++k) x[r * in + k] *= k % 10 == 0 ? 30.0f : 1.0f;
    const std::vector<float> w = randomValues(static_cast<size_t>(out * in), 0.05f, 22);
    const std::vector<float> bias = randomValues(static_cast<size_t>(out), 0.3f, 23);
    std::vector<float> exact(static_cast<size_t>(rows * out));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t o = 0; o < out; ++o) {
            double s = bias[o];
            for (int64_t k = 0; k < in; ++k) s += static_cast<double>(x[r * in + k]) * w[o * in + k];
            exact[r * out + o] = static_cast<float>(s);
        }
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        if (!lowPrecisionAvailable(f.form.kind)) {
            std::cout << "skipped: " << lowPrecisionUnavailableReason(f.form.kind) << "\n";
            continue;
        }
        const LowPrecisionLinear layer(w.data(), bias.data(), out, in, f.form);
        std::vector<float> y(exact.size()), relu(exact.size()), prepared(exact.size());
        layer.run(x.data(), rows, y.data());
        layer.run(x.data(), rows, relu.data(), true);
        LowPrecisionLinear::Rows filled;
        layer.prepare(filled, rows);
        for (int64_t r = 0; r < rows; r += 16) layer.encode(x.data() + r * in, std::min<int64_t>(16, rows - r), filled, r);
        layer.runPrepared(filled, prepared.data());
        EXPECT_EQ(prepared, y);
        double errorSquares = 0, valueSquares = 0;
        for (size_t i = 0; i < y.size(); ++i) {
            errorSquares += (y[i] - exact[i]) * static_cast<double>(y[i] - exact[i]);
            valueSquares += exact[i] * static_cast<double>(exact[i]);
            // The fused ReLU is the plain product clamped at zero. Not bit for bit: whether the
            // compiler fuses the bias's multiply-add differs between the two loops in some builds,
            // which moves a result by a rounding of its terms (bias and product, about 1).
            EXPECT_GE(relu[i], 0.0f) << i;
            EXPECT_NEAR(relu[i], std::max(y[i], 0.0f), 1e-6f * (std::abs(y[i]) + 1.0f)) << i;
        }
        EXPECT_LT(std::sqrt(errorSquares / valueSquares), f.relativeError);
    }
}

// A matrix of one kind refuses rows of the other.
TEST(LowPrecisionLinear, RowsOfTheOtherKindAreRefused) {
    if (!lowPrecisionAvailable(LowPrecision::bfloat16) || !lowPrecisionAvailable(LowPrecision::int8))
        GTEST_SKIP() << "needs both kinds of product";
    const std::vector<float> w = randomValues(8 * 4, 0.1f, 31);
    const QuantisedMatrix eight = QuantisedMatrix::quantise(w.data(), 8, 4);
    const QuantisedMatrix half = QuantisedMatrix::bfloat16(w.data(), 8, 4);
    EXPECT_EQ(half.kind(), LowPrecision::bfloat16);
    Bf16Rows b;
    b.resize(2, 4);
    QuantisedRows q;
    q.resize(2, 4);
    std::vector<float> y(16);
    EXPECT_THROW(bf16Product(b, eight, nullptr, y.data()), std::invalid_argument);
    EXPECT_THROW(quantisedProduct(q, half, nullptr, y.data()), std::invalid_argument);
}
