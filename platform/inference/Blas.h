#pragma once
// Matrix products of the speech engines. Single precision runs on oneDNN's JIT kernels, which are
// chosen for the processor at hand (AVX2, AVX-512, AMX) whatever OpenBLAS is told; double precision
// (only the front ends' transforms) on OpenBLAS. Both libraries run one thread per call: the
// products are cut into tiles that the threads of the shared ComputePool claim one at a time, so a
// thread that loses its core holds up only its tile. `requireComputeBackend` checks at start that
// the libraries loaded are the ones this was built for and that they compute correctly.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform::inference {

struct BlasInfo {
    std::string gemmLibrary;  // the single-precision library and its version, e.g. "oneDNN 2.6.3"
    std::string isa;          // the instruction set its kernels use here, e.g. "AVX-512"
    std::string config;       // OpenBLAS's own description (double precision)
    int threads = 1;          // threads of the shared pool
};

class BlasBuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

BlasInfo blasInfo();
// Throws BlasBuildError, saying what is wrong, unless oneDNN (2.x, OpenMP runtime, so that it can
// be held to one thread per call) and OpenBLAS are loaded and a small product of each is right.
// Cheap after the first call.
void requireComputeBackend();
// The former name of the check, kept for callers written against it.
inline void requireOpenMpBlas() { requireComputeBackend(); }

// Sets the number of threads of the shared pool (the calling thread included).
void setComputeThreads(int n);

// Holds OpenBLAS and oneDNN to the calling thread for the calls it makes to them directly (LAPACK's
// routines, say), so that they start no threads of their own. Cheap after the first call on a thread.
void holdBlasToCallingThread();

// Row-major C[M,N] = alpha * op(A)[M,K] * op(B)[K,N] + beta * C.
void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A,
          int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc);

// Work done on each finished block of C while the block is still in cache (a bias, an activation):
// run(context, c, ldc, column, rows, columns) gets the block's first element, the column of C where
// it starts, and its size. Blocks do not overlap; several may be finished at once on different threads.
struct ProductEpilogue {
    void (*run)(void* context, float* c, int64_t ldc, int64_t column, int64_t rows, int64_t columns) = nullptr;
    void* context = nullptr;
};

// As above, with `epilogue` run over every block of C once its product is complete.
void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A,
          int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc, const ProductEpilogue& epilogue);

// Double precision variant, for the front end's transforms.
void gemmDouble(bool transA, bool transB, int64_t M, int64_t N, int64_t K, const double* A, int64_t lda,
                const double* B, int64_t ldb, double* C, int64_t ldc);

}  // namespace platform::inference
