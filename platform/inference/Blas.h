#pragma once
// Matrix products over OpenBLAS. The engines run their own loops in OpenMP; OpenBLAS must be its
// OpenMP build so that both share one thread pool (the pthreads build and OpenMP loops fight over
// the cores and run about twice as slow). `requireOpenMpBlas` checks which build was loaded.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform::inference {

struct BlasInfo {
    std::string config;   // OpenBLAS's own description (version, core, threading)
    int parallelMode = 0; // 0 sequential, 1 pthreads, 2 OpenMP
    int threads = 1;
};

class BlasBuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

BlasInfo blasInfo();
// Throws BlasBuildError unless the loaded OpenBLAS is the OpenMP build. Cheap after the first call.
void requireOpenMpBlas();

// Sets the number of threads of the shared OpenMP pool (used by OpenBLAS and by our loops).
void setComputeThreads(int n);

// Row-major C[M,N] = alpha * op(A)[M,K] * op(B)[K,N] + beta * C.
void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A,
          int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc);

// Double precision variant, for the front end's transforms.
void gemmDouble(bool transA, bool transB, int64_t M, int64_t N, int64_t K, const double* A, int64_t lda,
                const double* B, int64_t ldb, double* C, int64_t ldc);

}  // namespace platform::inference
