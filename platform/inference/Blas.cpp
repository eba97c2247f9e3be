#include "platform/inference/Blas.h"

#include <cblas.h>
#include <omp.h>

#include <mutex>

namespace platform::inference {

BlasInfo blasInfo() {
    BlasInfo info;
    const char* config = openblas_get_config();
    info.config = config ? config : "";
    info.parallelMode = openblas_get_parallel();
    info.threads = openblas_get_num_threads();
    return info;
}

void requireOpenMpBlas() {
    static std::once_flag once;
    static int mode = -1;
    std::call_once(once, [] { mode = openblas_get_parallel(); });
    if (mode != 2) {
        throw BlasBuildError(
            "The speech engine needs the OpenMP build of OpenBLAS (install libopenblas0-openmp); the "
            "loaded build is " + std::string(mode == 1 ? "the pthreads build" : "sequential") + ": " + blasInfo().config);
    }
}

void setComputeThreads(int n) {
    if (n < 1) n = 1;
    omp_set_num_threads(n);
    openblas_set_num_threads(n);
}

void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A,
          int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
    if (M == 0 || N == 0) return;
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(M), static_cast<blasint>(N), static_cast<blasint>(K), alpha, A,
                static_cast<blasint>(lda), B, static_cast<blasint>(ldb), beta, C, static_cast<blasint>(ldc));
}

void gemmDouble(bool transA, bool transB, int64_t M, int64_t N, int64_t K, const double* A, int64_t lda,
                const double* B, int64_t ldb, double* C, int64_t ldc) {
    if (M == 0 || N == 0) return;
    cblas_dgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(M), static_cast<blasint>(N), static_cast<blasint>(K), 1.0, A,
                static_cast<blasint>(lda), B, static_cast<blasint>(ldb), 0.0, C, static_cast<blasint>(ldc));
}

}  // namespace platform::inference
