// Our 8-bit weight file as loading reads it: every tensor asked for in its own kind. The input is
// the file without its trailing checksum, which is appended here, so that mutations reach the
// header and the tensor table rather than stopping at a checksum that no longer matches.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/inference/QuantisedWeightFile.h"

using namespace platform::inference;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestu::fuzz::ScratchFile file("model.encoder-int8");
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string hex = pieceChecksum({data, size});
    for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    const auto& path = file.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    try {
        const QuantisedWeightFile weights = QuantisedWeightFile::open(path);
        for (const std::string& name : weights.names()) {
            if (weights.isQuantised(name)) {
                const QuantisedWeightView view = weights.quantised(name, weights.shape(name));
                // Every byte read; scales are whatever floats the file holds, so they are summed
                // as floats (converting one to an integer would be this program's own fault).
                long sum = 0;
                for (int64_t i = 0; i < view.rows * view.columns; ++i) sum += view.values[i];
                double scales = 0;
                for (int64_t r = 0; r < view.rows; ++r) scales += view.scales[r];
                (void)sum;
                (void)scales;
            } else {
                (void)weights.floatTensor(name, weights.shape(name));
            }
            weights.release(name);
        }
    } catch (const QuantisedWeightFileError&) {
    } catch (const QuantisedWeightFileIOError&) {
    }
    return 0;
}
