// The kernels against straightforward double-precision loops.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/inference/Attention.h"
#include "platform/inference/Blas.h"
#include "platform/inference/InstructionSets.h"
#include "platform/inference/Kernels.h"
#include "platform/inference/QuantisedProduct.h"
#include "RandomValues.h"

using namespace platform::inference;
using inference_test::randomValues;

namespace {

// Tests the inference kernels one by one against plain double-precision loops that restate each
// kernel's definition, using fixed seeds so every run sees the same inputs. maxDiff is the shared
// yardstick. It walks the float output and returns the largest absolute gap to the double
// reference at the same index, so the reference must be at least as long as the output. Tests that
// change the thread count with setComputeThreads set it back to 2 when they finish.
float maxDiff(const std::vector<float>& a, const std::vector<double>& b) {
    float m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, static_cast<float>(std::fabs(a[i] - b[i])));
    return m;
}

}  // namespace

// KESTU_INSTRUCTION_SET lowers the loops to the variant it names and never raises them above the
// processor's best; anything else leaves the best.
TEST(InstructionSets, TheSwitchLowersAndNeverRaises) {
    using enum InstructionSet;
    // Each case gives the variable's value (nullptr when unset), the best variant the processor is
    // taken to have, the variant expected back, and whether the call must stay silent. The table
    // shows that matching is exact: "AVX2", "avx2 " and "sse4" are all refused with a message, and
    // the best variant is kept. A known name above the best is also reported but clamped to the
    // best, as with "avx512" on an avx2 processor.
    const struct {
        const char* value;
        InstructionSet best, chosen;
        bool quiet;  // no line on standard error
    } cases[] = {
        {nullptr, avx512, avx512, true},   {"", avx2, avx2, true},          {"avx2", avx512, avx2, true},
        {"x86-64", avx512, generic, true}, {"x86-64", avx2, generic, true}, {"avx512", avx512, avx512, true},
        {"avx512", avx2, avx2, false},     {"avx2", generic, generic, false}, {"AVX2", avx512, avx512, false},
        {"sse4", avx2, avx2, false},       {"avx2 ", avx512, avx512, false},
    };
    for (const auto& c : cases) {
        // The best variant is printed as its integer value, since the enum has no stream operator
        // here.
        SCOPED_TRACE(::testing::Message() << (c.value ? c.value : "(unset)") << " on " << static_cast<int>(c.best));
        // Standard error is captured around each single call, so the text checked belongs to that
        // case alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(detail::requestedInstructionSet(c.value, c.best), c.chosen);
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.quiet) {
            EXPECT_EQ(said, "");
        } else {
            // rfind with position 0 only matches at the start, so this checks that the message
            // begins with the variable's name and leaves the rest of the wording free.
            EXPECT_EQ(said.rfind("KESTU_INSTRUCTION_SET=", 0), 0u) << said;
        }
    }
    // The runs registered per variant run as their name says, on a processor that has it.
    if (const char* value = std::getenv("KESTU_INSTRUCTION_SET")) {
        // When the whole test process runs with the variable set, the process-wide choice must
        // follow it. The avx2 check is made only if the processor reports both avx2 and fma;
        // otherwise the choice may legitimately stay lower, and nothing is asserted.
        const std::string v(value);
        if (v == "x86-64") {
            EXPECT_EQ(instructionSet(), generic);
        }
        if (v == "avx2" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
            EXPECT_EQ(instructionSet(), avx2);
        }
    }
}

// The backend check must not throw, the product library must report a name starting with "oneDNN
// 2.", and the instruction set it reports must be non-empty.
TEST(Blas, TheLibrariesInUseAreChecked) {
    EXPECT_NO_THROW(requireComputeBackend());
    const BlasInfo info = blasInfo();
    EXPECT_EQ(info.gemmLibrary.rfind("oneDNN 2.", 0), 0u) << info.gemmLibrary;
    EXPECT_FALSE(info.isa.empty());
}

// gemm against a plain double-precision loop over odd shapes, single rows and columns, both
// transposes, strided operands, alpha and beta, on one thread and on several (the product is cut
// into tiles then).
TEST(Blas, GemmMatchesAPlainLoop) {
    // A shape M×N×K, whether A and B are read transposed, and the scalars of C = alpha·op(A)·op(B)
    // + beta·C.
    struct Case {
        int64_t M, N, K;
        bool transA, transB;
        float alpha, beta;
    };
    // The shapes include a single element, one row against a very wide B, a single output column,
    // and K of 0. With K of 0 the product is empty, so the result is only beta times the old C:
    // 0.5·C for the 64×64 case.
    const Case cases[] = {
        {1, 1, 1, false, false, 1.0f, 0.0f},      {1, 51865, 64, false, true, 1.0f, 0.0f},
        {1, 300, 777, true, false, 0.5f, 1.0f},   {3, 17, 5, false, false, 1.0f, 0.0f},
        {37, 29, 53, true, false, 1.0f, 0.0f},    {37, 29, 53, false, true, 2.0f, 0.5f},
        {37, 29, 53, true, true, 1.0f, -1.0f},    {513, 77, 129, false, true, 1.0f, 0.0f},
        {255, 1029, 61, false, false, 0.125f, 1.0f}, {1500, 384, 96, false, true, 1.0f, 1.0f},
        {129, 1, 300, false, false, 1.0f, 0.0f},  {64, 64, 0, false, false, 1.0f, 0.5f},
    };
    // Each case runs on one thread and on four, so both the whole product and the tiled one are
    // compared to the same reference.
    for (const int threads : {1, 4}) {
        setComputeThreads(threads);
        for (const Case& c : cases) {
            // Leading dimensions with a few spare columns, so that strides are honoured.
            const int64_t lda = (c.transA ? c.M : c.K) + 3, ldb = (c.transB ? c.K : c.N) + 2, ldc = c.N + 5;
            // op(A) is M×K, so A is stored with K rows when transposed and M rows otherwise. For
            // example, 37×29×53 with transA stores A as 53 rows of lda = 37 + 3 = 40 floats.
            const int64_t aRows = c.transA ? c.K : c.M, bRows = c.transB ? c.N : c.K;
            auto a = randomValues(static_cast<size_t>(aRows * lda), 1.0f, 11);
            auto b = randomValues(static_cast<size_t>(bRows * ldb), 1.0f, 12);
            // C starts random, not zero, so beta's scaling of the old values is tested. Its spare
            // columns must also come back unchanged.
            auto cm = randomValues(static_cast<size_t>(c.M * ldc), 1.0f, 13);
            // The reference starts as a copy of C, and only columns below N are rewritten. maxDiff
            // covers the whole buffer, so any write by gemm into the padding columns counts as an
            // error.
            std::vector<double> want(cm.begin(), cm.end());
            for (int64_t i = 0; i < c.M; ++i) {
                for (int64_t j = 0; j < c.N; ++j) {
                    double s = 0;
                    for (int64_t k = 0; k < c.K; ++k) {
                        // Element (i, k) of op(A) is A[k][i] when A is transposed; B is indexed
                        // the same way.
                        const double av = c.transA ? a[k * lda + i] : a[i * lda + k];
                        const double bv = c.transB ? b[j * ldb + k] : b[k * ldb + j];
                        s += av * bv;
                    }
                    // When beta is 0 the reference ignores the old C entirely rather than
                    // multiplying it by zero, as BLAS does.
                    want[i * ldc + j] = c.alpha * s + (c.beta == 0.0f ? 0.0 : c.beta * cm[i * ldc + j]);
                }
            }
            gemm(c.transA, c.transB, c.M, c.N, c.K, c.alpha, a.data(), lda, b.data(), ldb, c.beta, cm.data(), ldc);
            // The allowed error grows with the length of each dot product. K = 777 allows about
            // 7.8e-3, and K = 0 is treated as 1, allowing 2e-5.
            const float tolerance = 1e-5f * static_cast<float>(std::max<int64_t>(c.K, 1)) + 1e-5f;
            EXPECT_LE(maxDiff(cm, want), tolerance)
                << threads << " threads, " << c.M << "x" << c.N << "x" << c.K << " transA " << c.transA << " transB "
                << c.transB;
        }
    }
    // The thread count is left at 2 so that later tests start from the same setting.
    setComputeThreads(2);
}

// The epilogue of a product runs once on every element of C, after the element's product is
// complete, whether the product runs whole (one thread, or too small to share) or in tiles.
TEST(Blas, GemmEpilogueRunsOnceOverEveryBlockAfterItsProduct) {
    struct Case {
        int64_t M, N, K;
    };
    // The context handed to the epilogue. It holds one visit counter per element of C, padding
    // included, plus ldc and the start of C, so each block pointer can be turned back into an
    // offset.
    struct Visits {
        std::vector<int> count;
        int64_t ldc;
        const float* c0;
        // Called with a block of C as a pointer, its leading dimension, the block's first column,
        // and its row and column counts. Each element is counted and has its column index added.
        static void run(void* context, float* c, int64_t ldc, int64_t column, int64_t rows, int64_t columns) {
            auto& v = *static_cast<Visits*>(context);
            const int64_t offset = c - v.c0;
            // The column argument must agree with the pointer. With ldc 32, a block starting at
            // row 2, column 5 lies at offset 69, and 69 % 32 is 5.
            ASSERT_EQ(offset % ldc, column);
            for (int64_t r = 0; r < rows; ++r) {
                for (int64_t j = 0; j < columns; ++j) {
                    ++v.count[static_cast<size_t>(offset + r * ldc + j)];
                    // Adding the column index makes the result show when the epilogue ran. If it
                    // ran before the product with beta 0, the addition would be overwritten; if it
                    // ran twice, j would be added twice.
                    c[r * ldc + j] += static_cast<float>(column + j);  // the column's index, as a bias would be
                }
            }
        }
    };
    for (const int threads : {1, 4}) {
        setComputeThreads(threads);
        // Shapes range from one too small to share to large and wide ones, so both the whole and
        // the tiled paths reach the epilogue.
        for (const Case& c : {Case{3, 5, 7}, Case{37, 29, 53}, Case{513, 77, 129}, Case{1500, 384, 96}, Case{100, 2000, 64}}) {
            const int64_t ldc = c.N + 3;
            auto a = randomValues(static_cast<size_t>(c.M * c.K), 1.0f, 31);
            auto b = randomValues(static_cast<size_t>(c.N * c.K), 1.0f, 32);
            // C starts at zero, so the padding columns are zero in both the result and the
            // reference.
            std::vector<float> cm(static_cast<size_t>(c.M * ldc), 0.0f);
            std::vector<double> want(cm.size(), 0.0);
            for (int64_t i = 0; i < c.M; ++i) {
                for (int64_t j = 0; j < c.N; ++j) {
                    double s = 0;
                    for (int64_t k = 0; k < c.K; ++k) s += static_cast<double>(a[i * c.K + k]) * b[j * c.K + k];
                    // The expected value is the product plus the column index that the epilogue
                    // adds.
                    want[i * ldc + j] = s + static_cast<double>(j);
                }
            }
            Visits visits{std::vector<int>(cm.size(), 0), ldc, cm.data()};
            // A is read as stored and B transposed, so row j of b gives column j of the product;
            // beta is 0.
            gemm(false, true, c.M, c.N, c.K, 1.0f, a.data(), c.K, b.data(), c.K, 0.0f, cm.data(), ldc,
                 ProductEpilogue{&Visits::run, &visits});
            int wrongVisits = 0;
            for (int64_t i = 0; i < c.M; ++i) {
                // Every element inside the N columns must be visited exactly once and no padding
                // element at all. The comparison yields a bool that counts as 0 or 1.
                for (int64_t j = 0; j < ldc; ++j) wrongVisits += visits.count[i * ldc + j] != (j < c.N ? 1 : 0);
            }
            EXPECT_EQ(wrongVisits, 0) << threads << " threads, " << c.M << "x" << c.N << "x" << c.K;
            // The allowed error is 1e-5 per step of K plus 1e-4.
            EXPECT_LE(maxDiff(cm, want), 1e-5f * static_cast<float>(c.K) + 1e-4f)
                << threads << " threads, " << c.M << "x" << c.N << "x" << c.K;
        }
    }
    setComputeThreads(2);
}

TEST(Kernels, GeluMatchesTheErfDefinition) {
    // The fixed values cover both far tails, where erf saturates, the values near zero and zero
    // itself; 1000 random values are added to them.
    std::vector<float> x = {-12.0f, -5.0f, -3.0f, -1.0f, -0.5f, -1e-3f, 0.0f, 1e-3f, 0.5f, 1.0f, 2.0f, 3.0f, 8.0f, 30.0f};
    auto more = randomValues(1000, 3.0f, 1);
    x.insert(x.end(), more.begin(), more.end());
    std::vector<double> want(x.size());
    for (size_t i = 0; i < x.size(); ++i) want[i] = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
    // Each value as a row of one input through a weight of 1 and no bias.
    const float one = 1.0f;
    std::vector<float> y(x.size());
    // Each value is a row of width 1 through a 1×1 weight with no bias, so the output is simply
    // gelu(x).
    linearGelu(x.data(), static_cast<int64_t>(x.size()), 1, &one, nullptr, 1, y.data());
    EXPECT_LE(maxDiff(y, want), 2e-6f);
}

TEST(Kernels, SoftmaxHandlesLargeValuesAndMaskedEntries) {
    const float inf = std::numeric_limits<float>::infinity();
    // The first row holds values near 1000, whose exponentials overflow float unless the row
    // maximum is subtracted first, plus one masked entry. The second row is fully masked.
    std::vector<float> x = {1000.0f, 999.0f, -inf, 998.0f, -inf, -inf, -inf, -inf};
    // Two rows of four values in a buffer of four floats per row.
    softmaxRows(x.data(), 2, 4, 4);
    // After subtracting the maximum of 1000, the live entries become exp(0), exp(-1) and exp(-2),
    // and each is divided by their sum s.
    const double e1 = std::exp(-1.0), e2 = std::exp(-2.0), s = 1 + e1 + e2;
    EXPECT_LE(maxDiff(x, {1 / s, e1 / s, 0, e2 / s, 0, 0, 0, 0}), 1e-6f);  // a fully masked row is all zeros

    // The softmax without its division: the shifted exponentials and their sum.
    std::vector<float> y = {1000.0f, 999.0f, -inf, 998.0f, -inf, -inf, -inf, -inf};
    // expShifted returns the sum of the shifted exponentials of one row, which for the first row
    // is s.
    EXPECT_NEAR(expShifted(y.data(), 4), s, 1e-6);
    // A fully masked row must give a sum of exactly 0, with no tolerance, rather than a
    // not-a-number.
    EXPECT_NEAR(expShifted(y.data() + 4, 4), 0.0, 0.0);
    // The row is overwritten with its shifted exponentials, and masked entries become exactly 0.
    EXPECT_LE(maxDiff(y, {1, e1, 0, e2, 0, 0, 0, 0}), 1e-6f);
}

TEST(Kernels, LogSoftmaxSumsToOne) {
    // The length matches a large vocabulary-sized row, so the sum runs over many terms.
    auto x = randomValues(51865, 5.0f, 2);
    std::vector<float> out(x.size());
    logSoftmax(x.data(), static_cast<int64_t>(x.size()), out.data());
    double sum = 0;
    // The log-probabilities are exponentiated and summed in double, so the check measures the
    // kernel's error and not the sum's.
    for (float v : out) sum += std::exp(static_cast<double>(v));
    EXPECT_NEAR(sum, 1.0, 1e-4);
}

TEST(Kernels, LayerNormMatchesTheDefinition) {
    const int rows = 5, dim = 384;
    auto x = randomValues(rows * dim, 2.0f, 3);
    // Adding 50 to the first row gives it a large mean relative to its spread, so the variance
    // must be computed around the mean to stay accurate.
    for (int i = 0; i < dim; ++i) x[i] += 50.0f;  // a large mean in the first row
    auto gamma = randomValues(dim, 1.0f, 4), beta = randomValues(dim, 1.0f, 5);
    std::vector<float> y(x.size());
    layerNorm(x.data(), y.data(), rows, dim, gamma.data(), beta.data());
    std::vector<double> want(x.size());
    for (int r = 0; r < rows; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < dim; ++i) mean += x[r * dim + i];
        mean /= dim;
        // The reference takes the mean first and then the squared deviations, in two passes.
        for (int i = 0; i < dim; ++i) var += (x[r * dim + i] - mean) * (x[r * dim + i] - mean);
        var /= dim;
        // The variance has 1e-5 added before the square root, and the result is then scaled by
        // gamma and shifted by beta per column.
        for (int i = 0; i < dim; ++i) want[r * dim + i] = (x[r * dim + i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i];
    }
    EXPECT_LE(maxDiff(y, want), 2e-5f);
}

// The few-row path (decoder steps) and the matrix-product path must agree, with and without
// bias and accumulation.
TEST(Kernels, LinearAgreesForFewAndManyRows) {
    const int in = 96, out = 70;
    auto w = randomValues(out * in, 0.2f, 6), b = randomValues(out, 1.0f, 7);
    // The row counts run from 1 to 5 and then 40, so both the few-row path and the matrix-product
    // path are exercised.
    for (int rows : {1, 3, 4, 5, 40}) {
        for (bool accumulate : {false, true}) {
            auto x = randomValues(rows * in, 1.0f, 8 + rows);
            // y starts random so that, when accumulating, the kernel must add to the existing
            // values.
            auto y = randomValues(rows * out, 1.0f, 9);
            std::vector<double> want(y.size());
            for (int r = 0; r < rows; ++r) {
                for (int o = 0; o < out; ++o) {
                    // The weight is out×in row-major, so each output is the bias plus the dot of
                    // the input row with weight row o, plus the old y when accumulating.
                    double s = b[o] + (accumulate ? y[r * out + o] : 0.0);
                    for (int i = 0; i < in; ++i) s += static_cast<double>(x[r * in + i]) * w[o * in + i];
                    want[r * out + o] = s;
                }
            }
            linear(x.data(), rows, in, w.data(), b.data(), out, y.data(), accumulate);
            EXPECT_LE(maxDiff(y, want), 1e-4f) << rows << " rows, accumulate " << accumulate;
            // The fused activation call takes no accumulate flag, so it is checked once per row
            // count.
            if (accumulate) continue;
            // The same projection with the activation applied to it.
            for (double& v : want) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            linearGelu(x.data(), rows, in, w.data(), b.data(), out, y.data());
            EXPECT_LE(maxDiff(y, want), 1e-4f) << rows << " rows, gelu";
        }
    }
}

TEST(Kernels, ConvolutionWithStrideAndPadding) {
    const int channels = 3, outChannels = 4, inTime = 9;
    auto input = randomValues(channels * inTime, 1.0f, 10);  // channel-major
    auto weight = randomValues(outChannels * channels * 3, 0.5f, 11), bias = randomValues(outChannels, 1.0f, 12);
    for (int stride : {1, 2}) {
        // A width-3 kernel with one padded step on each side. With 9 inputs, stride 1 gives 9
        // outputs and stride 2 gives 5, centred at steps 0, 2, 4, 6 and 8.
        const int outTime = (inTime - 1) / stride + 1;
        // The output is time-major, outChannels values per step. columns is scratch holding
        // channels·3 values for each output step.
        std::vector<float> out(outTime * outChannels), columns(outTime * channels * 3);
        std::vector<double> want(out.size());
        for (int t = 0; t < outTime; ++t) {
            for (int o = 0; o < outChannels; ++o) {
                double s = bias[o];
                for (int c = 0; c < channels; ++c) {
                    for (int k = 0; k < 3; ++k) {
                        // The tap k reads step t·stride + k − 1. At t = 0, k = 0 this is −1, which
                        // lies in the padding and adds nothing.
                        const int src = t * stride + k - 1;
                        if (src >= 0 && src < inTime) s += static_cast<double>(weight[(o * channels + c) * 3 + k]) * input[c * inTime + src];
                    }
                }
                want[t * outChannels + o] = s;
            }
        }
        // The false flag says the input is channel-major: one row of inTime values per channel.
        conv1dK3(input.data(), false, inTime, channels, weight.data(), bias.data(), outChannels, stride, out.data(), columns.data());
        EXPECT_LE(maxDiff(out, want), 1e-5f) << "stride " << stride;
        // The same input laid out time-major gives the same result.
        std::vector<float> timeMajor(input.size());
        for (int c = 0; c < channels; ++c) {
            // The same values are rewritten as one row of channels per time step.
            for (int t = 0; t < inTime; ++t) timeMajor[t * channels + c] = input[c * inTime + t];
        }
        conv1dK3(timeMajor.data(), true, inTime, channels, weight.data(), bias.data(), outChannels, stride, out.data(), columns.data());
        EXPECT_LE(maxDiff(out, want), 1e-5f) << "time-major, stride " << stride;
        // With the activation applied to each output.
        for (double& v : want) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        // The trailing true applies gelu to each output after the bias.
        conv1dK3(input.data(), false, inTime, channels, weight.data(), bias.data(), outChannels, stride, out.data(), columns.data(),
                 true);
        EXPECT_LE(maxDiff(out, want), 1e-5f) << "gelu, stride " << stride;
    }
}

// Blocks of whole tiles of 16, parts of tiles, and both, out of and into matrices wider than the
// block: every value lands in its place and nothing around the block is written.
TEST(Kernels, TransposeMovesEveryValueOfTheBlockAndNothingElse) {
    const struct {
        int64_t rows, columns, ldSrc, ldDst;
    } cases[] = {{16, 16, 16, 16}, {32, 48, 50, 40}, {301, 256, 3072, 301}, {17, 33, 40, 20}, {5, 3, 3, 5}, {0, 16, 16, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
        // At least one source row is allocated, so the data pointer is usable when rows is 0.
        std::vector<float> src = randomValues(static_cast<size_t>(std::max<int64_t>(1, c.rows) * c.ldSrc), 1.0f, 7);
        // The destination is filled with -99, so any write outside the block shows up. ldDst is at
        // least rows in every case.
        std::vector<float> dst(static_cast<size_t>(c.columns * c.ldDst), -99.0f);
        // Row r, column col of the source goes to row col, position r of the destination.
        transpose(src.data(), c.ldSrc, c.rows, c.columns, dst.data(), c.ldDst);
        for (int64_t col = 0; col < c.columns; ++col)
            for (int64_t r = 0; r < c.ldDst; ++r) {
                // Positions at or past rows in each destination row are padding and must still
                // hold -99. With zero rows, every destination value must still hold -99.
                const float want = r < c.rows ? src[static_cast<size_t>(r * c.ldSrc + col)] : -99.0f;
                // ASSERT ends the test at the first wrong value instead of reporting every
                // position of a broken case.
                ASSERT_EQ(dst[static_cast<size_t>(col * c.ldDst + r)], want) << "row " << r << ", column " << col;
            }
    }
}

TEST(Kernels, HalfAndBfloat16Widening) {
    const std::vector<uint16_t> half = {0x0000, 0x8000, 0x3C00, 0xC000, 0x7BFF, 0x0001, 0x0400, 0x7C00, 0xFC00, 0x3555};
    const std::vector<double> want = {0.0, -0.0, 1.0, -2.0, 65504.0, std::ldexp(1.0, -24), std::ldexp(1.0, -14),
                                      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                      0.333251953125};
    std::vector<float> out(half.size());
    halfToFloat(half.data(), out.data(), static_cast<int64_t>(half.size()));
    // Each widened value must equal the double beside it exactly, with no tolerance.
    for (size_t i = 0; i < half.size(); ++i) EXPECT_EQ(static_cast<double>(out[i]), want[i]) << i;
    // -0.0 compares equal to 0.0, so the sign of the second result is checked separately.
    EXPECT_TRUE(std::signbit(out[1]));
    const uint16_t nanBits = 0x7E00;
    float nan;
    halfToFloat(&nanBits, &nan, 1);
    // A not-a-number compares unequal to everything, so it is checked with isnan.
    EXPECT_TRUE(std::isnan(nan));
    const std::vector<uint16_t> bf = {0x3F80, 0xC040, 0x0000};
    // Only the first three entries of out are written and checked.
    bfloat16ToFloat(bf.data(), out.data(), 3);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -3.0f);
    EXPECT_EQ(out[2], 0.0f);
}

// One attention shape. A negative causalOffset means no mask; otherwise query i sees keys up to
// index causalOffset + i.
struct AttentionCase {
    int queries, keys, heads, headDim;
    int64_t causalOffset;
};

class AttentionTest : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(AttentionTest, MatchesNaiveAttention) {
    const auto c = GetParam();
    // Each row of q, k and v holds all heads side by side, and head h takes columns h·headDim up
    // to (h + 1)·headDim.
    const int d = c.heads * c.headDim;
    auto q = randomValues(c.queries * d, 1.0f, 20), k = randomValues(c.keys * d, 1.0f, 21), v = randomValues(c.keys * d, 1.0f, 22);
    std::vector<float> out(c.queries * d);
    // The usual 1/√headDim scaling, which is 0.25 for a head size of 16.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.headDim));
    std::vector<std::vector<float>> recorded(c.heads, std::vector<float>(c.queries * c.keys));
    std::vector<float*> record(c.heads);
    // Even heads get a buffer of queries×keys scores and odd heads a null pointer, so the kernel
    // must handle recorded and unrecorded heads in one call.
    for (int h = 0; h < c.heads; ++h) record[h] = h % 2 == 0 ? recorded[h].data() : nullptr;
    AttentionArgs a;
    a.q = q.data();
    a.k = k.data();
    a.v = v.data();
    a.out = out.data();
    // Every leading dimension is d, so the rows are packed with no padding.
    a.ldq = a.ldk = a.ldv = a.ldo = d;
    a.queries = c.queries;
    a.keys = c.keys;
    a.heads = c.heads;
    a.headDim = c.headDim;
    a.scale = scale;
    a.causalOffset = c.causalOffset;
    a.recordScores = &record;
    // The same scratch is used for both calls below.
    AttentionScratch scratch;
    attention(a, scratch);

    std::vector<double> want(out.size());
    float recordDiff = 0;
    for (int h = 0; h < c.heads; ++h) {
        for (int i = 0; i < c.queries; ++i) {
            // The number of keys visible to query i. With offset 7 and 12 keys, query 0 sees 8 and
            // query 4 sees all 12. With offset 0, query i sees i + 1.
            const int visible = c.causalOffset >= 0 ? static_cast<int>(std::min<int64_t>(c.keys, c.causalOffset + i + 1)) : c.keys;
            std::vector<double> s(c.keys);
            // The running maximum starts far below any score, so the first visible key replaces
            // it.
            double m = -1e300;
            for (int j = 0; j < visible; ++j) {
                double dot = 0;
                for (int x = 0; x < c.headDim; ++x) dot += static_cast<double>(q[i * d + h * c.headDim + x]) * k[j * d + h * c.headDim + x];
                s[j] = dot * scale;
                m = std::max(m, s[j]);
                // Recorded scores are the scaled dot products before the softmax. Only visible
                // keys are compared, so masked positions may hold anything.
                if (record[h]) recordDiff = std::max(recordDiff, static_cast<float>(std::fabs(recorded[h][i * c.keys + j] - s[j])));
            }
            double sum = 0;
            // Each score is replaced by its exponential shifted by the row maximum, and these are
            // summed for the normalisation.
            for (int j = 0; j < visible; ++j) sum += (s[j] = std::exp(s[j] - m));
            for (int x = 0; x < c.headDim; ++x) {
                double acc = 0;
                for (int j = 0; j < visible; ++j) acc += s[j] / sum * v[j * d + h * c.headDim + x];
                want[i * d + h * c.headDim + x] = acc;
            }
        }
    }
    EXPECT_LE(maxDiff(out, want), 2e-5f);
    EXPECT_LE(recordDiff, 1e-4f);
    // Without recording, unmasked attention may take the fused path; the result is the same.
    a.recordScores = nullptr;
    // The output is cleared so that a second call writing nothing would fail the comparison.
    std::fill(out.begin(), out.end(), 0.0f);
    attention(a, scratch);
    EXPECT_LE(maxDiff(out, want), 2e-5f) << "without recording";
}

INSTANTIATE_TEST_SUITE_P(Shapes, AttentionTest,
                         ::testing::Values(AttentionCase{600, 300, 4, 16, -1},  // encoder-like, several query blocks, the last partial
                                           AttentionCase{250, 333, 2, 64, -1},  // Whisper's head size; keys not a whole number of vectors
                                           AttentionCase{97, 70, 3, 48, -1},    // one query row past a whole block, fewer keys than a vector block
                                           AttentionCase{131, 1500, 1, 32, -1},
                                           AttentionCase{1, 300, 6, 8, -1},     // one decoder step, cross-attention
                                           AttentionCase{5, 12, 2, 8, 7},       // prefill after 7 cached tokens
                                           AttentionCase{300, 300, 3, 8, 0}),   // causal from the start, across query blocks
                         [](const auto& info) {
                             const auto& c = info.param;
                             // Test names come out like "600x300_heads4_dim16", with "_causal"
                             // appended when a mask is used.
                             return std::to_string(c.queries) + "x" + std::to_string(c.keys) + "_heads" + std::to_string(c.heads) +
                                    "_dim" + std::to_string(c.headDim) +
                                    (c.causalOffset >= 0 ? "_causal" : "");
                         });

TEST(Kernels, RelativePositionAttentionMatchesTheDefinitionAcrossRowBlocks) {
    // More rows than one block of query rows, so the position window moves between blocks; head
    // sizes that take the vector kernels (multiples of 16, above 64 in two passes over the values)
    // and one that does not; lengths that end in a partial step of rows and a partial chunk of keys.
    struct Case {
        int64_t T;
        int heads, hd;
    };
    for (const Case shape : {Case{70, 2, 4}, Case{70, 2, 16}, Case{131, 2, 128}, Case{200, 1, 48}, Case{7, 3, 32}}) {
        SCOPED_TRACE("length " + std::to_string(shape.T) + ", head size " + std::to_string(shape.hd));
        const int64_t T = shape.T;
        const int heads = shape.heads, hd = shape.hd;
        const int64_t d = heads * hd;
        auto qu = randomValues(static_cast<size_t>(T * d), 1.0f, 11), qv = randomValues(static_cast<size_t>(T * d), 1.0f, 12);
        auto k = randomValues(static_cast<size_t>(T * d), 1.0f, 13), v = randomValues(static_cast<size_t>(T * d), 1.0f, 14);
        // p has 2T − 1 rows, one per relative offset from −(T − 1) to T − 1.
        auto p = randomValues(static_cast<size_t>((2 * T - 1) * d), 1.0f, 15);
        std::vector<float> out(static_cast<size_t>(T * d));
        RelativeAttentionArgs a;
        a.qu = qu.data();
        a.qv = qv.data();
        a.k = k.data();
        a.v = v.data();
        a.p = p.data();
        a.out = out.data();
        a.ld = d;
        a.length = T;
        a.heads = heads;
        a.headDim = hd;
        // A fixed scale of 0.5, matched by the factor in the reference below.
        a.scale = 0.5f;
        AttentionScratch scratch;
        relativePositionAttention(a, scratch);
        std::vector<double> want(out.size());
        for (int h = 0; h < heads; ++h) {
            for (int64_t i = 0; i < T; ++i) {
                std::vector<double> s(static_cast<size_t>(T));
                double m = -1e300, sum = 0;
                for (int64_t j = 0; j < T; ++j) {
                    // Row r of p holds relative position T-1-r; query i and key j are i-j apart.
                    const int64_t r = T - 1 - (i - j);
                    double acc = 0;
                    for (int c = 0; c < hd; ++c) {
                        const int64_t col = h * hd + c;
                        // The score adds qu against the key and qv against the position row, both
                        // for the same head's columns.
                        acc += static_cast<double>(qu[i * d + col]) * k[j * d + col] +
                               static_cast<double>(qv[i * d + col]) * p[r * d + col];
                    }
                    // No mask applies: every query sees all T keys.
                    s[j] = 0.5 * acc;
                    m = std::max(m, s[j]);
                }
                for (auto& x : s) sum += (x = std::exp(x - m));
                for (int c = 0; c < hd; ++c) {
                    double acc = 0;
                    for (int64_t j = 0; j < T; ++j) acc += s[j] / sum * v[j * d + h * hd + c];
                    want[i * d + h * hd + c] = acc;
                }
            }
        }
        EXPECT_LE(maxDiff(out, want), 1e-5f);
    }
}

TEST(Kernels, StrideTwoConvolutionsOfOddAndEvenPlanes) {
    // Small planes, and rows wide enough for the vector loops with odd and even widths.
    for (auto [h, w] : {std::pair<int64_t, int64_t>{7, 5}, {8, 6}, {1, 1}, {1, 2}, {5, 67}, {6, 128}, {3, 97}}) {
        // A 3×3 kernel with stride 2 and one padded row and column. A 7×5 plane gives 4×3 outputs,
        // and a 1×1 plane gives one.
        const int64_t C = 3, oh = (h - 1) / 2 + 1, ow = (w - 1) / 2 + 1;
        auto in = randomValues(static_cast<size_t>(C * h * w), 1.0f, 21);
        auto weight = randomValues(static_cast<size_t>(C * 9), 1.0f, 22);
        auto bias = randomValues(static_cast<size_t>(C), 1.0f, 23);
        // The reference output (y, x) of channel c sums the 3×3 window centred on input (2y, 2x)
        // of the given plane, skipping the padding.
        auto reference = [&](const float* plane, int64_t c, int64_t y, int64_t x) {
            double acc = bias[c];
            for (int dy = 0; dy < 3; ++dy)
                for (int dx = 0; dx < 3; ++dx) {
                    const int64_t sy = 2 * y + dy - 1, sx = 2 * x + dx - 1;
                    if (sy >= 0 && sy < h && sx >= 0 && sx < w) acc += weight[c * 9 + dy * 3 + dx] * plane[sy * w + sx];
                }
            return acc;
        };
        std::vector<float> single(static_cast<size_t>(C * oh * ow)), depthwise(single.size());
        std::vector<double> wantSingle(single.size()), wantDepthwise(single.size());
        // The single-input form reads only the first h×w plane and applies each of the C filters
        // to it, which is why its reference always passes in.data().
        conv2d3x3Stride2(in.data(), h, w, weight.data(), bias.data(), C, single.data());
        // The depthwise form applies filter c to input plane c only; note that it takes C before h
        // and w.
        depthwiseConv2d3x3Stride2(in.data(), C, h, w, weight.data(), bias.data(), depthwise.data());
        for (int64_t c = 0; c < C; ++c)
            for (int64_t y = 0; y < oh; ++y)
                for (int64_t x = 0; x < ow; ++x) {
                    wantSingle[(c * oh + y) * ow + x] = reference(in.data(), c, y, x);
                    wantDepthwise[(c * oh + y) * ow + x] = reference(in.data() + c * h * w, c, y, x);
                }
        EXPECT_LE(maxDiff(single, wantSingle), 1e-5f) << h << "x" << w;
        EXPECT_LE(maxDiff(depthwise, wantDepthwise), 1e-5f) << h << "x" << w;
    }
}

TEST(Kernels, DepthwiseConvolutionOverTimeGluSwishAndLstmCell) {
    const int64_t T = 6, C = 3, K = 5;
    auto x = randomValues(static_cast<size_t>(T * C), 1.0f, 31);
    auto w = randomValues(static_cast<size_t>(C * K), 1.0f, 32);
    std::vector<float> y(x.size());
    // The input is time-major, C values per step, with a kernel of 5 per channel and no bias.
    depthwiseConv1d(x.data(), T, C, w.data(), K, nullptr, y.data());
    std::vector<double> want(y.size());
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < C; ++c)
            for (int64_t j = 0; j < K; ++j) {
                // The kernel is centred, so tap j reads step t + j − 2. At t = 0, taps 0 and 1
                // fall before the start and add nothing.
                const int64_t s = t + j - (K - 1) / 2;
                if (s >= 0 && s < T) want[t * C + c] += w[c * K + j] * x[s * C + c];
            }
    EXPECT_LE(maxDiff(y, want), 1e-5f);

    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    std::vector<float> in = {-30.0f, -1.0f, 0.0f, 2.0f, 0.5f, -3.0f, 4.0f, 30.0f}, g(4);
    // One row of 8 inputs gives 4 outputs, each the first-half value times the sigmoid of its
    // partner in the second half: g[0] = −30·σ(0.5).
    glu(in.data(), 1, 4, g.data());
    std::vector<double> wantGlu(4);
    for (int i = 0; i < 4; ++i) wantGlu[i] = in[i] * sig(in[4 + i]);
    EXPECT_LE(maxDiff(g, wantGlu), 1e-6f);
    std::vector<float> s = in;
    // Swish is x·σ(x) in place; the inputs at ±30 test the saturated ends of the sigmoid.
    swish(s.data(), static_cast<int64_t>(s.size()));
    std::vector<double> wantSwish(s.size());
    for (size_t i = 0; i < s.size(); ++i) wantSwish[i] = in[i] * sig(in[i]);
    EXPECT_LE(maxDiff(s, wantSwish), 1e-5f);

    // Gates in PyTorch's order: input, forget, cell, output.
    std::vector<float> gates = {0.3f, -0.2f, 1.5f, -2.0f, 0.7f, 0.1f, -0.4f, 3.0f}, h = {0.0f, 0.0f}, c = {0.5f, -1.0f};
    lstmCell(gates.data(), h.data(), c.data(), 2);
    std::vector<double> wantC(2), wantH(2);
    for (int j = 0; j < 2; ++j) {
        // The new cell state is σ(f)·c + σ(i)·tanh(g), where the literals are the starting values
        // of c.
        wantC[j] = sig(gates[2 + j]) * (j ? -1.0 : 0.5) + sig(gates[j]) * std::tanh(gates[4 + j]);
        // The new hidden state is σ(o)·tanh(c′), using the new cell state.
        wantH[j] = sig(gates[6 + j]) * std::tanh(wantC[j]);
    }
    EXPECT_LE(maxDiff(c, wantC), 1e-6f);
    EXPECT_LE(maxDiff(h, wantH), 1e-6f);
}

// The layers that quantise their input in the loop that makes it must hand the product the same
// bytes, scales and zero points as the two loops one after the other, and leave the same floats;
// widths that are no multiple of a vector and enough rows for several pieces.
TEST(Kernels, NormalisingOrSwishingWhileQuantisingGivesTheSameRowsAsTwoLoops) {
    struct Case {
        int64_t rows, width;
    };
    for (const Case c : {Case{1, 7}, Case{37, 1024}, Case{300, 61}, Case{70, 4096}}) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.width);
        const auto n = static_cast<size_t>(c.rows * c.width);
        auto x = randomValues(n, 3.0f, 41);
        // A not-a-number in the first element and a row of zeros check that the fused and separate
        // paths treat these cases the same way.
        x[0] = std::numeric_limits<float>::quiet_NaN();
        if (c.rows > 1) std::fill(x.begin() + c.width, x.begin() + 2 * c.width, 0.0f);  // a row of zeros
        const auto gamma = randomValues(static_cast<size_t>(c.width), 1.0f, 42);
        const auto beta = randomValues(static_cast<size_t>(c.width), 1.0f, 43);
        // Scales are compared as bits, because EXPECT_EQ would call two not-a-number scales
        // unequal even when they are identical.
        const auto same = [](const QuantisedRows& a, const QuantisedRows& b) {
            EXPECT_EQ(a.values, b.values);
            EXPECT_EQ(0, std::memcmp(a.scale.data(), b.scale.data(), sizeof(float) * a.scale.size()));
            EXPECT_EQ(a.zero, b.zero);
        };
        const auto bits = [](const std::vector<float>& a, const std::vector<float>& b) {
            // The floats are compared as bits, which demands exactly the same rounding and lets
            // not-a-numbers in the same places match.
            return std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
        };

        std::vector<float> normed(n), fusedNormed(n);
        QuantisedRows apart, fused;
        layerNorm(x.data(), normed.data(), c.rows, c.width, gamma.data(), beta.data());
        quantiseRows(normed.data(), c.rows, c.width, c.width, apart);
        // The fused call writes the normalised floats as well as the quantised rows, and both are
        // compared.
        layerNormQuantised(x.data(), fusedNormed.data(), c.rows, c.width, gamma.data(), beta.data(), fused);
        EXPECT_TRUE(bits(normed, fusedNormed));
        same(apart, fused);

        std::vector<float> swished = x, fusedSwished = x;
        swish(swished.data(), static_cast<int64_t>(n));
        quantiseRows(swished.data(), c.rows, c.width, c.width, apart);
        // Swishes the floats in place and quantises them in the same call, so it starts from its
        // own copy of x.
        swishQuantised(fusedSwished.data(), c.rows, c.width, fused);
        EXPECT_TRUE(bits(swished, fusedSwished));
        same(apart, fused);
    }
}

// Whatever values a damaged or crafted model file holds reach the kernels: not-a-number and
// infinite inputs give not-a-number or infinite outputs (or a clamped one), and no kernel converts
// such a value to an integer, which is undefined (and caught by the sanitizer builds).
TEST(Kernels, ValuesThatAreNotNumbersPassThroughEveryKernel) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Besides not-a-numbers and infinities, 3.0e38 lies close to the largest float, so
    // exponentials and products of it overflow.
    const std::vector<float> values = {nan, inf, -inf, 1.0f, -2.0f, 0.0f, nan, 3.0e38f};
    const int64_t n = static_cast<int64_t>(values.size());
    {
        std::vector<float> x = values;
        swish(x.data(), n);
        EXPECT_TRUE(std::isnan(x[0]));
        // Swish of 1 is 1·σ(1), so finite entries must stay correct next to the special ones.
        EXPECT_NEAR(x[3], 1.0f / (1.0f + std::exp(-1.0f)), 1e-6f);
    }
    {
        std::vector<float> x = values;
        expShifted(x.data(), n);
        EXPECT_TRUE(std::isnan(x[0]));
    }
    {
        std::vector<float> x = values;
        // The softmax, log-softmax and glu calls only have to run; apart from one glu output,
        // their results are not checked.
        softmax(x.data(), n);
        std::vector<float> out(values.size());
        logSoftmax(values.data(), n, out.data());
        std::vector<float> gated(values.size() / 2);
        // The eight values are one row of width 4, so gated[i] pairs values[i] with values[i + 4].
        glu(values.data(), 1, n / 2, gated.data());
        EXPECT_TRUE(std::isnan(gated[2]));  // 1 * sigmoid(NaN)
    }
    {
        // Low-precision layers made from weights that are not numbers, run on inputs that are not
        // either, and both 8-bit row schemes over such inputs.
        std::vector<float> weight = values, bias(2, nan);
        // Two rows of four inputs, each containing a not-a-number or an infinity.
        std::vector<float> x = {nan, 1.0f, inf, -1.0f, 2.0f, nan, 0.5f, -inf};
        for (auto form : {LowPrecisionLinear::Form{LowPrecision::int8, RowScheme::symmetric},
                          LowPrecisionLinear::Form{LowPrecision::int8, RowScheme::asymmetric},
                          LowPrecisionLinear::Form{LowPrecision::bfloat16, RowScheme::asymmetric}}) {
            // Forms that the processor cannot run are skipped.
            if (!lowPrecisionAvailable(form.kind)) continue;
            // Two outputs over four inputs, so the eight values fill the weight exactly, and both
            // biases are not-a-numbers.
            const LowPrecisionLinear layer(weight.data(), bias.data(), 2, n / 2, form);
            std::vector<float> y(2 * 2);
            // The outputs are not inspected; the call only has to complete.
            layer.run(x.data(), 2, y.data());
        }
        for (auto scheme : {RowScheme::symmetric, RowScheme::asymmetric}) {
            QuantisedRows rows;
            // Both row schemes quantise the same two rows of four, with four floats between rows.
            quantiseRows(x.data(), 2, n / 2, n / 2, rows, scheme);
        }
    }
}
