#include "platform/diarizer/SymmetricEigen.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/inference/Blas.h"

// The Fortran entry points of LAPACK (OpenBLAS exports them; Debian ships no LAPACKE header with it).
extern "C" {
void ssyevd_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w, float* work,
             const int* lwork, int* iwork, const int* liwork, int* info);
}

namespace platform::diarizer {

namespace {

void check(int info, const char* routine) {
    if (info != 0) throw std::runtime_error(std::string(routine) + " failed with status " + std::to_string(info));
}

// Runs `body` with OpenBLAS on one thread. The reduction to tridiagonal form is thousands of small
// BLAS calls; threaded, each is a fork and a barrier, and on a busy machine every barrier waits for a
// descheduled thread (measured: minutes instead of a second). The clustering scan already runs these
// on every thread of the engines' pool at once.
template <class Body>
void withSerialBlas(Body&& body) {
    inference::holdBlasToCallingThread();
    body();
}

}  // namespace

std::vector<float> symmetricEigenvalues(std::vector<float>& matrix, int64_t n) {
    std::vector<float> values(static_cast<size_t>(n));
    if (n == 0) return values;
    withSerialBlas([&] {
    const int N = static_cast<int>(n);
    // Row-major storage is the transpose, which for a symmetric matrix is the same matrix.
    const char jobz = 'N', uplo = 'L';  // PyTorch's default triangle
    int info = 0, lwork = -1, liwork = -1, iworkSize = 0;
    float workSize = 0;
    ssyevd_(&jobz, &uplo, &N, matrix.data(), &N, values.data(), &workSize, &lwork, &iworkSize, &liwork, &info);
    check(info, "ssyevd");
    lwork = std::max(1, static_cast<int>(workSize));
    liwork = std::max(1, iworkSize);
    std::vector<float> work(static_cast<size_t>(lwork));
    std::vector<int> iwork(static_cast<size_t>(liwork));
    ssyevd_(&jobz, &uplo, &N, matrix.data(), &N, values.data(), work.data(), &lwork, iwork.data(), &liwork, &info);
    check(info, "ssyevd");
    });
    return values;
}

void smallestEigenpairs(std::vector<float>& matrix, int64_t n, int64_t count, std::vector<float>& values,
                        std::vector<float>& vectors) {
    count = std::min(count, n);
    values.assign(static_cast<size_t>(n), 0.0f);
    vectors.assign(static_cast<size_t>(n * std::max<int64_t>(count, 0)), 0.0f);
    if (count <= 0) {
        values.clear();
        return;
    }
    // The whole decomposition by divide and conquer, as PyTorch's eigh does: where eigenvalues repeat
    // (a graph of several components has a repeated zero), only this driver's basis of their space
    // gives the same vectors, and a cut through that space keeps the same ones.
    withSerialBlas([&] {
    const int N = static_cast<int>(n);
    const char jobz = 'V', uplo = 'L';  // PyTorch's default triangle
    int info = 0, lwork = -1, liwork = -1, iworkSize = 0;
    float workSize = 0;
    ssyevd_(&jobz, &uplo, &N, matrix.data(), &N, values.data(), &workSize, &lwork, &iworkSize, &liwork, &info);
    check(info, "ssyevd");
    lwork = std::max(1, static_cast<int>(workSize));
    liwork = std::max(1, iworkSize);
    std::vector<float> work(static_cast<size_t>(lwork));
    std::vector<int> iwork(static_cast<size_t>(liwork));
    ssyevd_(&jobz, &uplo, &N, matrix.data(), &N, values.data(), work.data(), &lwork, iwork.data(), &liwork, &info);
    check(info, "ssyevd");
    });
    values.resize(static_cast<size_t>(count));
    // LAPACK returns column-major vectors: matrix[j * n + i] is component i of vector j.
    for (int64_t j = 0; j < count; ++j)
        for (int64_t i = 0; i < n; ++i) vectors[static_cast<size_t>(i * count + j)] = matrix[static_cast<size_t>(j * n + i)];
}

}  // namespace platform::diarizer
