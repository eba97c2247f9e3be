// Kestu's offline speaker diarizer. It knows nothing of Kestu: it keeps its two models (a frame
// VAD and a speaker embedder, NeMo archives) in a store folder it is given, fetches them from a
// model hub, and turns 16 kHz mono samples into timed speaker segments the way NeMo's clustering
// diarizer does in its meeting configuration: speech regions from the VAD, embeddings of sliding
// windows inside speech at six scales (3 s down to 0.5 s), clustering of the finest scale's windows
// on the scales' summed affinities that finds the number of speakers itself, and one segment per
// run of windows of one speaker. Overlapping speech gets one speaker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/diarizer/Clustering.h"
#include "platform/diarizer/ConvNetworks.h"
#include "platform/diarizer/Segmentation.h"
#include "platform/hub/HubClient.h"

namespace platform::diarizer {

// Every failure of the diarizer: a model that cannot be fetched or loaded, a failed run.
class DiarizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the models live and where they come from: each is `<root>/models/<repository>/model.nemo`.
struct ModelStore {
    std::filesystem::path root;
    std::string hubBaseURL = hub::HubSettings{}.baseAddress;
};

enum class ModelKind { voiceActivity, speakerEmbedding };

struct ModelSource {
    std::string repository;
    std::string fileName;  // the archive's name in the repository
};

ModelSource sourceOf(ModelKind kind);
std::filesystem::path modelFile(const ModelStore& store, ModelKind kind);

struct Models {
    std::shared_ptr<const FrameVadNetwork> voiceActivity;
    std::shared_ptr<const SpeakerEmbeddingNetwork> speakerEmbedding;
};

// Loads both models. A missing archive is fetched through the hub client (no progress is
// reported); an archive that does not load is fetched once more before the load fails.
Models loadModels(const ModelStore& store, std::stop_token stop = {});

struct Configuration {
    VadSettings voiceActivity;
    WindowSettings windows;  // the scales, from the longest to the base
    ClusteringSettings clustering;
    int64_t vadChunkFrames = 4000;  // VAD output frames per encoder pass
    int64_t embeddingBatch = 256;   // windows embedded in one call (stop and progress between calls)
    bool treatAllAsSpeech = false;  // skip the VAD (for measurements)

    // The default offline configuration; the number of speakers is never given.
    static Configuration defaultOffline() { return {}; }
};

class OfflineDiarizer {
public:
    // Throws std::invalid_argument when the scales are not from the longest to the shortest, each
    // window longer than its shift.
    explicit OfflineDiarizer(Configuration configuration = Configuration::defaultOffline());
    void setModels(Models models);

    // The speaker segments of mono samples at the embedder's sample rate, in time order.
    // Throws DiarizerError without models or when stopped. `progress` (when set) receives the
    // share of the speaker windows embedded so far: 0 once the speech is found, then after each
    // batch, 1 once the speakers are clustered.
    std::vector<SpeakerSegment> process(inference::AudioSamples samples, std::stop_token stop = {},
                                        const std::function<void(double)>& progress = {}) const;

private:
    Configuration configuration_;
    Models models_;
};

}  // namespace platform::diarizer
