// The diarizer's two model loaders on a `.nemo` archive: the configuration read from it, the mel
// front end and the network built over the checkpoint's tensor table, then one short run of the
// network that loaded, so a network accepted with inconsistent shapes shows.
//
// The input is a selector byte (bit 0: the speaker embedder, else the frame VAD), the archive's
// model_config.yaml, a NUL byte and its model_weights.ckpt. The two are packed into a plain tar
// here, so the fuzzer mutates the configuration and the checkpoint rather than tar headers.
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/diarizer/ConvNetworks.h"
#include "platform/nemo/NemoArchive.h"
#include "tests/support/TarArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform;
    static kestu::fuzz::ScratchFile file("model.nemo");
    if (size < 1) return 0;
    const bool embedder = data[0] & 1;
    const std::string_view rest = kestu::fuzz::text(data + 1, size - 1);
    const size_t split = rest.find('\0');
    const std::string_view config = rest.substr(0, split);
    const std::string_view weights = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

    std::string tar;
    kestu::testing::appendTarMember(tar, "./model_config.yaml", config);
    kestu::testing::appendTarMember(tar, "./model_weights.ckpt", weights);
    tar.append(1024, '\0');
    const auto& path = file.write(reinterpret_cast<const uint8_t*>(tar.data()), tar.size());

    // A fifth of a second of a tone: a few frames through whatever network loaded.
    std::vector<float> samples(3200);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    try {
        if (embedder) {
            const auto network = diarizer::SpeakerEmbeddingNetwork::loadArchive(path);
            const std::vector<platform::inference::AudioSamples> windows{samples, samples};
            try {
                (void)network->embed(windows);
            } catch (const std::invalid_argument&) {
                // a window too short for the front end's frames
            }
        } else {
            const auto network = diarizer::FrameVadNetwork::loadArchive(path);
            (void)network->frameSeconds();
            (void)network->probabilities(samples, 7);
        }
    } catch (const std::runtime_error& refused) {
        // What the loaders refuse with (NemoError, ModelFileError); KESTU_FUZZ_VERBOSE shows why a
        // seed does not load.
        if (!dynamic_cast<const nemo::NemoError*>(&refused) && !dynamic_cast<const inference::ModelFileError*>(&refused))
            throw;
        if (std::getenv("KESTU_FUZZ_VERBOSE")) std::fprintf(stderr, "refused: %s\n", refused.what());
    }
    return 0;
}
