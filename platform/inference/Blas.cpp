#include "platform/inference/Blas.h"

#include <cblas.h>
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/inference/ComputePool.h"

namespace platform::inference {

namespace {

// oneDNN and OpenBLAS take their thread count from the OpenMP setting of the thread that calls them.
// Every call comes from one tile of a region of our pool, so each thread holds them to one thread.
void holdLibrariesToOneThread() {
    thread_local bool held = false;
    if (held) return;
    omp_set_num_threads(1);
    held = true;
}

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

void sgemmTile(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
               const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
    if (K == 0) {
        for (int64_t i = 0; i < M; ++i)
            for (int64_t j = 0; j < N; ++j) C[i * ldc + j] = beta == 0.0f ? 0.0f : beta * C[i * ldc + j];
        return;
    }
    holdLibrariesToOneThread();
    const dnnl_status_t status =
        dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    if (status != dnnl_success) {
        throw BlasBuildError("oneDNN's sgemm failed (status " + std::to_string(static_cast<int>(status)) + ") for " +
                             std::to_string(M) + "x" + std::to_string(N) + "x" + std::to_string(K));
    }
}

// Tiles for a product of M x N shared by `threads` threads. Each tile is one call of the kernels on
// one thread, which packs its rows of A and its columns of B before multiplying: per tile the
// packing costs about (rows + columns) against rows x columns of multiply-adds, so larger tiles
// waste less. But the product ends with its slowest thread, so the tiles should fill whole rounds
// of the threads, and there should be at least two per thread so that a thread that loses its core
// holds up no more than half its share. Among the tile sizes up to 384 x 768 (beyond that the
// kernels' own cache blocking gains nothing) with whole vectors across, this picks the one with the
// least estimated time: rounds x (rows x columns + 32 x (rows + columns)). A product too small for
// two tiles per thread gets the smallest tiles of at least 64 x 64.
std::pair<int64_t, int64_t> chooseTiles(int64_t M, int64_t N, int threads) {
    constexpr int64_t kMaxRows = 384, kMaxColumns = 768, kMinSide = 64, kPacking = 32;
    const auto roundUp = [](int64_t v, int64_t to) { return (v + to - 1) / to * to; };
    std::pair<int64_t, int64_t> best{std::min(M, kMinSide), std::min(N, kMinSide)};
    double bestCost = -1;
    // Beyond 8 tiles per thread (or twice the fewest tiles of the largest size) the packing only
    // grows, so the search stops there.
    const int64_t maxTiles =
        std::max(8 * static_cast<int64_t>(threads), 2 * ((M + kMaxRows - 1) / kMaxRows) * ((N + kMaxColumns - 1) / kMaxColumns));
    for (int64_t splitsM = (M + kMaxRows - 1) / kMaxRows; splitsM <= maxTiles; ++splitsM) {
        const int64_t rows = std::min(M, roundUp((M + splitsM - 1) / splitsM, 8));
        if (rows < std::min(M, kMinSide)) break;
        for (int64_t splitsN = (N + kMaxColumns - 1) / kMaxColumns; splitsM * splitsN <= maxTiles; ++splitsN) {
            const int64_t columns = std::min(N, roundUp((N + splitsN - 1) / splitsN, 16));
            if (columns < std::min(N, kMinSide)) break;
            const int64_t tiles = ((M + rows - 1) / rows) * ((N + columns - 1) / columns);
            if (tiles < 2 * threads) continue;
            const int64_t rounds = (tiles + threads - 1) / threads;
            const double cost = static_cast<double>(rounds) *
                                (static_cast<double>(rows) * columns + kPacking * static_cast<double>(rows + columns));
            if (bestCost < 0 || cost < bestCost) {
                bestCost = cost;
                best = {rows, columns};
            }
        }
    }
    return best;
}

const char* isaName(dnnl_cpu_isa_t isa) {
    switch (isa) {
        case dnnl_cpu_isa_avx512_core_amx: return "AVX-512 with AMX";
        case dnnl_cpu_isa_avx512_core_bf16: return "AVX-512 (bf16)";
        case dnnl_cpu_isa_avx512_core_vnni: return "AVX-512 (VNNI)";
        case dnnl_cpu_isa_avx512_core: return "AVX-512";
        case dnnl_cpu_isa_avx2_vnni: return "AVX2 (VNNI)";
        case dnnl_cpu_isa_avx2: return "AVX2";
        case dnnl_cpu_isa_avx: return "AVX";
        case dnnl_cpu_isa_sse41: return "SSE4.1";
        default: return "any";
    }
}

// A product with odd sizes and both transposes against a plain loop; the message when it is wrong.
std::string checkProducts() {
    const int64_t M = 37, N = 29, K = 53;
    std::vector<float> a(static_cast<size_t>(M * K)), b(static_cast<size_t>(K * N)), c(static_cast<size_t>(M * N));
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i * 7 % 13) - 6) / 8.0f;
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(static_cast<int>(i * 5 % 11) - 5) / 4.0f;
    // A is [K, M] (transposed), B is [K, N].
    gemm(true, false, M, N, K, 1.0f, a.data(), M, b.data(), N, 0.0f, c.data(), N);
    for (int64_t i = 0; i < M; ++i) {
        for (int64_t j = 0; j < N; ++j) {
            double want = 0;
            for (int64_t k = 0; k < K; ++k) want += static_cast<double>(a[k * M + i]) * b[k * N + j];
            if (std::fabs(c[i * N + j] - want) > 1e-3 * (1 + std::fabs(want))) {
                return "oneDNN's sgemm gave a wrong product (" + std::to_string(c[i * N + j]) + " instead of " +
                       std::to_string(want) + ")";
            }
        }
    }
    std::vector<double> da(a.begin(), a.end()), db(b.begin(), b.end()), dc(c.size());
    gemmDouble(true, false, M, N, K, da.data(), M, db.data(), N, dc.data(), N);
    for (int64_t i = 0; i < M; ++i) {
        for (int64_t j = 0; j < N; ++j) {
            double want = 0;
            for (int64_t k = 0; k < K; ++k) want += da[k * M + i] * db[k * N + j];
            if (std::fabs(dc[i * N + j] - want) > 1e-9 * (1 + std::fabs(want))) return "OpenBLAS's dgemm gave a wrong product";
        }
    }
    return {};
}

}  // namespace

BlasInfo blasInfo() {
    initialiseOnce();
    BlasInfo info;
    const dnnl_version_t* v = dnnl_version();
    info.gemmLibrary = "oneDNN " + std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
    info.isa = isaName(dnnl_get_effective_cpu_isa());
    const char* config = openblas_get_config();
    info.config = config ? config : "";
    info.threads = computeThreads();
    return info;
}

void requireComputeBackend() {
    static std::once_flag once;
    static std::string problem;
    std::call_once(once, [] {
        initialiseOnce();
        const dnnl_version_t* v = dnnl_version();
        if (v->major != DNNL_VERSION_MAJOR || v->cpu_runtime != DNNL_RUNTIME_OMP) {
            problem = "The speech engine needs oneDNN " + std::to_string(DNNL_VERSION_MAJOR) +
                      ".x built with its OpenMP runtime (install libdnnl2); the loaded library is version " +
                      std::to_string(v->major) + "." + std::to_string(v->minor) + " with runtime " +
                      std::to_string(v->cpu_runtime);
            return;
        }
        try {
            problem = checkProducts();
        } catch (const std::exception& e) {
            problem = e.what();
        }
    });
    if (!problem.empty()) throw BlasBuildError(problem);
}

void setComputeThreads(int n) {
    initialiseOnce();
    ComputePool::shared().setThreads(n < 1 ? 1 : n);
}

void holdBlasToCallingThread() {
    initialiseOnce();
    holdLibrariesToOneThread();
}

void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A,
          int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
    gemm(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc, ProductEpilogue{});
}

void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A,
          int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc, const ProductEpilogue& epilogue) {
    if (M <= 0 || N <= 0) return;
    initialiseOnce();
    const int threads = computeThreads();
    // Below about 64^3 multiply-adds a product is not worth sharing; inside a region it runs in place.
    if (threads == 1 || insideComputeRegion() || M * N * K < (int64_t{1} << 18)) {
        sgemmTile(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        if (epilogue.run) epilogue.run(epilogue.context, C, ldc, 0, M, N);
        return;
    }
    const std::pair<int64_t, int64_t> tiles = chooseTiles(M, N, threads);
    const int64_t tileM = tiles.first, tileN = tiles.second;
    const int64_t tilesM = (M + tileM - 1) / tileM, tilesN = (N + tileN - 1) / tileN;
    ComputePool::shared().parallelFor(tilesM * tilesN, 1, [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; ++t) {
            const int64_t m0 = (t % tilesM) * tileM, n0 = (t / tilesM) * tileN;
            const int64_t m = std::min(tileM, M - m0), n = std::min(tileN, N - n0);
            const float* a = transA ? A + m0 : A + m0 * lda;
            const float* b = transB ? B + n0 * ldb : B + n0;
            sgemmTile(transA, transB, m, n, K, alpha, a, lda, b, ldb, beta, C + m0 * ldc + n0, ldc);
            if (epilogue.run) epilogue.run(epilogue.context, C + m0 * ldc + n0, ldc, n0, m, n);
        }
    });
}

void gemmDouble(bool transA, bool transB, int64_t M, int64_t N, int64_t K, const double* A, int64_t lda,
                const double* B, int64_t ldb, double* C, int64_t ldc) {
    if (M == 0 || N == 0) return;
    initialiseOnce();
    // Rows in pieces worth about 64^3 multiply-adds each.
    const int64_t rowCost = std::max<int64_t>(1, N * K);
    parallelFor(M, rowsPerPiece(rowCost, int64_t{1} << 18), [&](int64_t begin, int64_t end) {
        holdLibrariesToOneThread();
        const double* a = transA ? A + begin : A + begin * lda;
        cblas_dgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                    static_cast<blasint>(end - begin), static_cast<blasint>(N), static_cast<blasint>(K), 1.0, a,
                    static_cast<blasint>(lda), B, static_cast<blasint>(ldb), 0.0, C + begin * ldc,
                    static_cast<blasint>(ldc));
    });
}

}  // namespace platform::inference
