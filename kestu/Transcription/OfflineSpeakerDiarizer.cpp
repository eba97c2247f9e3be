/*
 * Adapts the platform's offline diarizer to the pipeline's diarizing interface. A factory made by
 * offlineDiarizerFactory loads the models and wraps a configured diarizer in PlatformDiarizer;
 * prepare calls the factory and stores the result in a DiarizerBox behind a mutex that guards only
 * that pointer. diarize prepares on demand, runs the box it read, and converts the segments
 * through speakerIntervals into speaker intervals numbered in speaking order.
 */
#include "kestu/Transcription/OfflineSpeakerDiarizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "kestu/Model/ApplicationFolder.h"
#include "kestu/Model/UnicodeText.h"
#include "platform/diarizer/OfflineDiarizer.h"
#include "kestu/Transcription/ModelDownloadFailure.h"
#include "kestu/Transcription/TranscriptionFailure.h"

namespace kestu {

OfflineSpeakerDiarizer::OfflineSpeakerDiarizer(PlatformDiarizerFactory factory) : factory_(std::move(factory)) {}

std::shared_ptr<DiarizerBox> OfflineSpeakerDiarizer::currentBox() const {
    std::lock_guard lock(mutex_);
    return diarizer_;
}

bool OfflineSpeakerDiarizer::isPrepared() const { return currentBox() != nullptr; }

void OfflineSpeakerDiarizer::prepare(std::stop_token stop) {
    if (currentBox()) return;
    std::shared_ptr<PlatformSpeakerDiarizer> manager;
    try {
        // The inner catch turns hub failures into a ModelDownloadFailure; the outer one wraps
        // whatever comes out, including that, into modelPreparation with its text.
        try {
            manager = factory_(stop);
        } catch (...) {
            rethrowModelDownloadFailure("The speaker detection models", ModelDownloadAlternative::none,
                                        std::current_exception(), stop);
        }
    } catch (const std::exception& e) {
        throw TranscriptionFailure::modelPreparation(e.what());
    } catch (...) {
        throw TranscriptionFailure::modelPreparation("Unknown error");
    }
    if (!manager) return;  // reported by diarize as an unavailable model
    auto box = std::make_shared<DiarizerBox>(std::move(manager));
    std::lock_guard lock(mutex_);
    diarizer_ = std::move(box);
}

std::vector<SpeakerInterval> OfflineSpeakerDiarizer::diarize(const NormalizedAudio& audio, std::stop_token stop,
                                                             const WorkAdvancedHandler& advanced) {
    if (!currentBox()) prepare(stop);
    // Read again after preparing; this local copy keeps the diarizer alive even when another
    // preparation replaces the box meanwhile.
    const std::shared_ptr<DiarizerBox> box = currentBox();
    if (!box) throw TranscriptionFailure::diarization("The diarization model is unavailable");
    std::vector<DiarizedSegment> segments;
    try {
        segments = box->manager->process(audio.samples, stop, advanced);
    } catch (const TranscriptionFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw TranscriptionFailure::diarization(e.what());
    } catch (...) {
        throw TranscriptionFailure::diarization("Unknown error");
    }
    return speakerIntervals(std::move(segments));
}

namespace {

// The platform diarizer behind the adapter's interface.
class PlatformDiarizer final : public PlatformSpeakerDiarizer {
public:
    explicit PlatformDiarizer(platform::diarizer::OfflineDiarizer diarizer) : diarizer_(std::move(diarizer)) {}
    std::vector<DiarizedSegment> process(const std::vector<std::int16_t>& samples, std::stop_token stop,
                                         const WorkAdvancedHandler& advanced) override {
        std::function<void(double)> progress;
        // The fraction is dropped and each report becomes one advanced() call; `advanced` is
        // captured by reference, so it is only valid during this process call.
        if (advanced) progress = [&advanced](double) { advanced(); };
        std::vector<DiarizedSegment> segments;
        for (const auto& s : diarizer_.process(samples, stop, progress)) segments.push_back({s.speaker, s.start, s.end});
        return segments;
    }

private:
    platform::diarizer::OfflineDiarizer diarizer_;
};

}  // namespace

std::filesystem::path diarizerModelFolder() { return applicationFolder() / "Models" / "DiarizerEngine"; }

PlatformDiarizerFactory offlineDiarizerFactory(std::filesystem::path modelFolder, std::string hubBaseURL) {
    return [modelFolder = std::move(modelFolder), hubBaseURL = std::move(hubBaseURL)](std::stop_token stop)
               -> std::shared_ptr<PlatformSpeakerDiarizer> {
        platform::diarizer::Models models = platform::diarizer::loadModels({modelFolder, hubBaseURL}, stop);
        platform::diarizer::OfflineDiarizer diarizer(platform::diarizer::Configuration::defaultOffline());
        diarizer.setModels(std::move(models));
        return std::make_shared<PlatformDiarizer>(std::move(diarizer));
    };
}

std::vector<SpeakerInterval> speakerIntervals(std::vector<DiarizedSegment> segments) {
    std::vector<std::string> keys;
    keys.reserve(segments.size());
    // Labels are NFC-normalised, so labels that differ only in Unicode composition count as one
    // speaker.
    for (const DiarizedSegment& s : segments) keys.push_back(toNFC(s.speakerLabel));
    std::vector<size_t> order(segments.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A start that is not a number sorts last instead of breaking the ordering.
    const auto startKey = [&](size_t i) {
        const float t = segments[i].startTime;
        return std::isnan(t) ? std::numeric_limits<float>::infinity() : t;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (startKey(a) != startKey(b)) return startKey(a) < startKey(b);
        return keys[a] < keys[b];  // UTF-8 byte order is code-point order
    });
    std::map<std::string, std::int64_t> numbers;
    std::vector<SpeakerInterval> intervals;
    intervals.reserve(segments.size());
    for (size_t i : order) {
        // numbers.size() is read before the insert, giving the next number; for a known label
        // emplace inserts nothing and the first number is reused. For segments B at 0, A at 0, B
        // at 2 and C at NaN, the order is A, B, B, C, numbered 1, 2, 2, 3.
        auto [it, added] = numbers.emplace(keys[i], static_cast<std::int64_t>(numbers.size()) + 1);
        // Times are passed through as given, converted to double, so a NaN start that sorted last
        // stays NaN in its interval.
        intervals.push_back({SpeakerID{it->second}, static_cast<double>(segments[i].startTime),
                             static_cast<double>(segments[i].endTime)});
    }
    return intervals;
}

}  // namespace kestu
