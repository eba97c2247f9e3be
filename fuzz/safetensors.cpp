// A weight file as WeightStore::openFile reads it: header, tensor table, then every tensor widened
// to float32 as a model loader asks for it.
#include <nlohmann/json.hpp>

#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "platform/inference/SafeTensors.h"

using namespace platform::inference;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestu::fuzz::ScratchFile file("model.safetensors");
    const auto& path = file.write(data, size);
    try {
        const WeightStore store = WeightStore::openFile(path);
        (void)store.float32Bytes();
        // The names come from the header as a lenient reader sees them; the store decides which exist.
        uint64_t length = 0;
        if (size >= 8) std::memcpy(&length, data, 8);
        if (length > size - 8) return 0;
        const auto header = nlohmann::json::parse(data + 8, data + 8 + length, nullptr, false);
        if (!header.is_object()) return 0;
        for (auto it = header.begin(); it != header.end(); ++it) {
            if (!store.contains(it.key())) continue;
            const StoredTensor& info = store.info(it.key());
            try {
                const Tensor tensor = store.get(it.key(), info.shape);
                (void)tensor;
            } catch (const ModelFileError&) {
            }
        }
    } catch (const ModelFileError&) {
    }
    return 0;
}
