// The spectral embedding of spectral clustering: the eigenvectors of the smallest eigenvalues of the
// Laplacian L = D - X of a graph X (its diagonal taken as zero, D its row sums). The graph is NeMo's
// binarised p-neighbour graph of an affinity, 0.5 (B + B^T) where column i of B marks the p largest
// values of row i; ten thousand nodes with thousands of neighbours each are held as bit rows, and the
// eigenvectors come from a thick-restart block Lanczos method (Rayleigh-Ritz), converged until the
// span of the k vectors is resolved from the eigenvectors beyond the cut, which finds the same
// eigenspace as a dense decomposition without its cubic time or its gigabyte matrix. Small graphs
// are decomposed densely.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace platform::diarizer {

// Fills out[count, n] with the affinity's rows first ... first + count - 1.
using AffinityRows = std::function<void(int64_t first, int64_t count, float* out)>;

// [n, k] row-major: column j is the eigenvector of the (j+1)-th smallest eigenvalue of the Laplacian
// of the p-neighbour graph of the n x n affinity that `rows` gives (p >= 1).
std::vector<float> spectralEmbedding(int64_t n, int64_t p, const AffinityRows& rows, int64_t k);

// The same from a dense row-major affinity; p <= 0 takes 0.5 (A + A^T) itself as the graph.
std::vector<float> denseSpectralEmbedding(const std::vector<float>& affinity, int64_t n, int64_t p, int64_t k);

// The dense p-neighbour graph 0.5 (B + B^T) of an affinity [n, n], where column i of B marks the p
// largest values of row i (ties: the earlier column); p <= 0 gives 0.5 (A + A^T).
std::vector<float> denseNeighbourGraph(const std::vector<float>& affinity, int64_t n, int64_t p);
// The Laplacian D - X of a dense graph, its diagonal taken as zero and D the row sums of |X|; a
// binarised graph's degrees are rounded to half precision, as NeMo's float16 graph holds them.
std::vector<float> graphLaplacian(std::vector<float> x, int64_t n, bool binarised);

namespace detail {
// The k smallest eigenpairs of the Laplacian of a p-neighbour graph by the block Krylov method
// whatever its size (for the tests that compare it with the dense decomposition).
std::vector<float> krylovSpectralEmbedding(int64_t n, int64_t p, const AffinityRows& rows, int64_t k,
                                           std::vector<float>* eigenvalues = nullptr);
}  // namespace detail

}  // namespace platform::diarizer
