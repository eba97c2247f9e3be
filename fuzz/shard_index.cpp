// A sharded model's "model.safetensors.index.json" as readShardIndex reads it.
#include "fuzz/FuzzSupport.h"
#include "platform/inference/SafeTensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The file is kept for the whole process and rewritten on each run, because readShardIndex
    // reads from a path.
    static kestu::fuzz::ScratchFile file("model.safetensors.index.json");
    // A ModelFileError is an accepted refusal; any other exception escapes and is reported by the
    // fuzzer.
    try {
        (void)platform::inference::readShardIndex(file.write(data, size));
    } catch (const platform::inference::ModelFileError&) {
    }
    return 0;
}
