// Eigenvalues and eigenvectors of real symmetric matrices, through the LAPACK routines that the
// OpenMP build of OpenBLAS carries (ssyevd, the driver of PyTorch's eigh in single precision).
#pragma once

#include <cstdint>
#include <vector>

namespace platform::diarizer {

// Every eigenvalue of the symmetric n x n matrix (row-major; only one triangle is read), ascending.
// The matrix is overwritten.
std::vector<float> symmetricEigenvalues(std::vector<float>& matrix, int64_t n);

// The `count` smallest eigenvalues (ascending) and their eigenvectors, the first `count` of the
// whole decomposition: vectors[i * count + j] is component i of the j-th eigenvector. The matrix is
// overwritten.
void smallestEigenpairs(std::vector<float>& matrix, int64_t n, int64_t count, std::vector<float>& values,
                        std::vector<float>& vectors);

}  // namespace platform::diarizer
