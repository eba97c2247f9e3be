// The best float32 rate of the core's matrix product (on every thread of the compute pool) over
// several runs of one large square product: what an engine's own rate is compared with. Measured
// in the process that runs the engine, so that both figures see the same machine.
#pragma once

#include "platform/inference/Blas.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace kestu::bench {

inline double bestProductGflops(int runs = 10) {
    using Clock = std::chrono::steady_clock;
    const int n = 3072;
    std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f), b(a.size(), 0.25f), c(a.size());
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        platform::inference::gemm(false, true, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, 2.0 * n * n * n / elapsed / 1e9);
    }
    return best;
}

}  // namespace kestu::bench
