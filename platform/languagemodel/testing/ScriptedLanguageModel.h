#pragma once

// Test doubles of the language-model interface: a model whose replies (or failures) are
// scripted and whose requests are recorded, and a channel that records every event.

#include "platform/languagemodel/LanguageModel.h"

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::languagemodel::testing {

class RecordingChannel final : public LanguageModelExecutorGenerationChannel {
public:
    void send(const GenerationEvent& event) override;
    std::vector<GenerationEvent> events() const;

private:
    mutable std::mutex mutex_;
    std::vector<GenerationEvent> events_;
};

// Thread-safe. Stands in for the system model too: its availability is scripted (available by
// default).
class ScriptedLanguageModel final : public SystemLanguageModel {
public:
    struct Reply {
        std::string text{};           // sent as response text, in up to three pieces
        std::string reasoning{};      // sent first as reasoning text when not empty
        std::exception_ptr failure{};  // thrown instead, when set

        static Reply failing(std::exception_ptr failure) { return Reply{{}, {}, std::move(failure)}; }
    };
    // Answers a request when no scripted reply is queued.
    using Responder = std::function<Reply(const LanguageModelExecutorGenerationRequest&)>;

    void enqueue(Reply reply);
    void setResponder(Responder responder);
    void setAvailability(Availability availability);
    void setCapabilities(LanguageModelCapabilities capabilities);

    std::vector<LanguageModelExecutorGenerationRequest> requests() const;

    Availability availability() const override;
    LanguageModelCapabilities capabilities() const override;
    std::unique_ptr<LanguageModelExecutor> makeExecutor() const override;

    // Used by the executor: records the request and returns its reply.
    Reply answer(const LanguageModelExecutorGenerationRequest& request) const;

private:
    mutable std::mutex mutex_;
    mutable std::deque<Reply> replies_;
    mutable std::vector<LanguageModelExecutorGenerationRequest> requests_;
    Responder responder_;
    Availability availability_ = Availability::available();
    LanguageModelCapabilities capabilities_{{Capability::guidedGeneration}};
};

}  // namespace platform::languagemodel::testing
