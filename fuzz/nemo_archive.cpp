// A `.nemo` archive as the Parakeet loader reads it: the member list, the configuration text, the
// tokenizer artifact and the checkpoint's tensor table, then every tensor as float32.
#include "fuzz/FuzzSupport.h"
#include "platform/nemo/NemoArchive.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestu::fuzz::ScratchFile file("model.nemo");
    try {
        const nemo::NemoArchive archive = nemo::NemoArchive::open(file.write(data, size));
        for (const auto& name : archive.memberNames()) (void)archive.read(name);
        try {
            (void)archive.configText();
        } catch (const nemo::NemoError&) {
        }
        try {
            (void)archive.read(archive.resolveArtifact("nemo:tokenizer.model"));
        } catch (const nemo::NemoError&) {
        }
        const inference::TorchCheckpoint checkpoint = archive.checkpoint();
        (void)checkpoint.float32Bytes();
        for (const auto& name : checkpoint.names()) {
            try {
                (void)checkpoint.get(name);
            } catch (const inference::ModelFileError&) {
            }
        }
    } catch (const nemo::NemoError&) {
    } catch (const inference::ModelFileError&) {
    }
    return 0;
}
