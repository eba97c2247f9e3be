#pragma once
// Wall-clock time the speech engines spend in their main steps, summed over the process since it
// started: what a benchmark prints as where a transcription's time went. A pass through a step
// costs two clock reads and one relaxed atomic addition; nothing in the engines reads the sums.
// Steps that run at the same time (a transcription beside a diarization) each count in full.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform::inference {

enum class EngineStep {
    speechFeatures,     // the speech model's log-mel features
    speechEncoder,      // its encoder, with the joint's projection of the encoder output
    speechDecoder,      // its greedy decoding
    voiceActivity,      // the diarizer's frame VAD over the whole recording
    speakerEmbeddings,  // the diarizer's speaker embeddings of every window, features included
    speakerClustering,  // the diarizer's clustering of the embeddings
};
inline constexpr int engineStepCount = 6;

inline std::atomic<std::int64_t> engineStepNanoseconds[engineStepCount]{};

inline double engineStepSeconds(EngineStep step) {
    return static_cast<double>(engineStepNanoseconds[static_cast<int>(step)].load(std::memory_order_relaxed)) / 1e9;
}

// Adds the time from its construction to its destruction to the step.
class EngineStepTimer {
public:
    explicit EngineStepTimer(EngineStep step) : step_(step), start_(std::chrono::steady_clock::now()) {}
    ~EngineStepTimer() {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
        engineStepNanoseconds[static_cast<int>(step_)].fetch_add(elapsed.count(), std::memory_order_relaxed);
    }
    EngineStepTimer(const EngineStepTimer&) = delete;
    EngineStepTimer& operator=(const EngineStepTimer&) = delete;

private:
    EngineStep step_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace platform::inference
