// The speaker diarizer of the transcription pipeline: prepares the platform's offline diarizer
// once and turns its timed speaker segments into speaker intervals numbered 1, 2, 3 in the order
// the speakers first speak.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "kestu/Transcription/TranscriptionInterfaces.h"

namespace kestu {

// One timed speaker segment as the platform's diarizer reports it.
struct DiarizedSegment {
    std::string speakerLabel;
    float startTime = 0;  // seconds from the start of the audio
    float endTime = 0;
};

// The platform's offline diarizer, configured and holding its loaded models.
class PlatformSpeakerDiarizer {
public:
    virtual ~PlatformSpeakerDiarizer() = default;
    // The timed speaker segments of mono 16 kHz 16-bit samples, in any order; throws on failure.
    // `advanced` (when set) is called as the work moves on.
    virtual std::vector<DiarizedSegment> process(const std::vector<std::int16_t>& samples, std::stop_token stop,
                                                 const WorkAdvancedHandler& advanced) = 0;
};

// Loads the diarizer's models (fetching them when absent), creates a diarizer in its default
// offline configuration and hands it the models. Throws when the models cannot be loaded.
using PlatformDiarizerFactory = std::function<std::shared_ptr<PlatformSpeakerDiarizer>(std::stop_token)>;

// Holds one prepared diarizer. A diarization keeps its own reference to the box it started with.
class DiarizerBox {
public:
    explicit DiarizerBox(std::shared_ptr<PlatformSpeakerDiarizer> manager) : manager(std::move(manager)) {}
    const std::shared_ptr<PlatformSpeakerDiarizer> manager;
};

class OfflineSpeakerDiarizer final : public SpeakerDiarizing {
public:
    explicit OfflineSpeakerDiarizer(PlatformDiarizerFactory factory);

    // Loads the models unless a diarizer is prepared already. Failures are
    // TranscriptionFailure::modelPreparation.
    void prepare(std::stop_token stop) override;
    // Prepares first when needed, then runs the diarizer over the samples. Failures of the diarizer
    // are TranscriptionFailure::diarization.
    std::vector<SpeakerInterval> diarize(const NormalizedAudio& audio, std::stop_token stop,
                                         const WorkAdvancedHandler& advanced) override;

    bool isPrepared() const;

private:
    std::shared_ptr<DiarizerBox> currentBox() const;

    PlatformDiarizerFactory factory_;
    // Guards only the pointer: never held while loading or processing, so a preparation and a
    // diarization can overlap; the last preparation to finish leaves its box.
    mutable std::mutex mutex_;
    std::shared_ptr<DiarizerBox> diarizer_;
};

// The diarizer's own model store: "Models/DiarizerEngine" in the application folder.
std::filesystem::path diarizerModelFolder();

// The platform's offline diarizer over the models in `modelFolder` (fetched from the hub at
// `hubBaseURL` when absent), in its default offline configuration.
PlatformDiarizerFactory offlineDiarizerFactory(std::filesystem::path modelFolder, std::string hubBaseURL);

// Sorts segments by start, then by label (canonical code-point order), keeping the given order
// of segments equal in both; numbers the labels by first appearance from 1; one interval each.
std::vector<SpeakerInterval> speakerIntervals(std::vector<DiarizedSegment> segments);

}  // namespace kestu
