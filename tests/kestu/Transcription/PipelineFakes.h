#pragma once

// Scriptable workers for the transcription pipeline, and a reader of the failures they cause.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kestu/Transcription/TranscriptionInterfaces.h"
#include "support/Eventually.h"

namespace kestu::testing {

// Counts arrivals and lets each arrival wait until a number of parties have arrived, with a
// generous deadline so a missing party fails the test instead of hanging it.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : parties_(parties) {}
    // True when all parties met before the deadline.
    bool arriveAndWait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        return changed_.wait_for(lock, generousDeadline, [&] { return arrived_ >= parties_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int parties_;
    int arrived_ = 0;
};

// The text of the `Error` that `body` throws; any other outcome gives a text that says what
// happened instead, so that a comparison with the expected text fails and shows it.
template <class Error, class Body>
std::string failureOf(Body&& body) {
    try {
        body();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected error: ") + e.what();
    }
    return "no failure";
}

// Waits (with a generous deadline) until the stop token fires; true when it did.
inline bool waitForStop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, generousDeadline, [] { return false; });
    return stop.stop_requested();
}

struct FakeLoader : AudioLoading {
    std::function<NormalizedAudio(const std::filesystem::path&)> behaviour = [](const std::filesystem::path&) {
        return NormalizedAudio{std::vector<float>(16000, 0.1f), 16000};
    };
    NormalizedAudio loadAudio(const std::filesystem::path& file) const override { return behaviour(file); }
};

struct FakeSession : SpeechTranscriptionSession {
    std::function<std::vector<TimedWord>(const NormalizedAudio&, const TranscriptionLanguageID&, std::stop_token)>
        behaviour = [](const NormalizedAudio&, const TranscriptionLanguageID&, std::stop_token) {
            return std::vector<TimedWord>{{"hello", 0.0, 0.5}, {"there", 0.5, 1.0}};
        };
    // Called as the work moves on, when the behaviour calls advance().
    WorkAdvancedHandler advanced;
    void advance() const {
        if (advanced) advanced();
    }
    std::vector<TimedWord> transcribe(const NormalizedAudio& audio, const TranscriptionLanguageID& language,
                                      std::stop_token stop, const WorkAdvancedHandler& handler) override {
        advanced = handler;
        return behaviour(audio, language, stop);
    }
};

struct FakeTranscriber : SpeechTranscribing {
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::function<void(TranscriptionModelID, std::stop_token)> beforeReturning = [](TranscriptionModelID, std::stop_token) {};
    std::shared_ptr<SpeechTranscriptionSession> prepareSession(TranscriptionModelID model, std::stop_token stop) override {
        beforeReturning(model, stop);
        return session;
    }
};

struct FakeDiarizer : SpeakerDiarizing {
    std::function<void(std::stop_token)> onPrepare = [](std::stop_token) {};
    std::function<std::vector<SpeakerInterval>(const NormalizedAudio&, std::stop_token)> onDiarize =
        [](const NormalizedAudio&, std::stop_token) {
            return std::vector<SpeakerInterval>{{SpeakerID{1}, 0.0, 0.5}, {SpeakerID{2}, 0.5, 1.0}};
        };
    void prepare(std::stop_token stop) override { onPrepare(stop); }
    WorkAdvancedHandler advanced;
    void advance() const {
        if (advanced) advanced();
    }
    std::vector<SpeakerInterval> diarize(const NormalizedAudio& audio, std::stop_token stop,
                                         const WorkAdvancedHandler& handler) override {
        advanced = handler;
        return onDiarize(audio, stop);
    }
};

}  // namespace kestu::testing
