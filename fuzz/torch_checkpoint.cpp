// A PyTorch zip checkpoint read by the restricted unpickler, then every tensor as float32 (and
// int64 tensors as integers).
#include "fuzz/FuzzSupport.h"
#include "platform/inference/TorchCheckpoint.h"

using namespace platform::inference;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const TorchCheckpoint checkpoint = TorchCheckpoint::read(data, size, nullptr, "fuzz.ckpt");
        (void)checkpoint.float32Bytes();
        for (const auto& name : checkpoint.names()) {
            try {
                (void)checkpoint.get(name);
                if (checkpoint.info(name).type == CheckpointType::I64) (void)checkpoint.getInt64(name);
            } catch (const ModelFileError&) {
            }
        }
    } catch (const ModelFileError&) {
    }
    return 0;
}
