/*
 * Test doubles for the language-model interface. RecordingChannel keeps every event it receives,
 * under a mutex. ScriptedLanguageModel hands out ScriptedExecutors. For each request, the executor
 * calls answer, which records the request and returns the next queued Reply, or else the
 * responder's reply. The executor then turns that reply into events: a failure is rethrown, a stop
 * request becomes CancellationError, non-empty reasoning goes out as one event, and the text goes
 * out as up to three response pieces.
 */
#include "platform/languagemodel/testing/ScriptedLanguageModel.h"

#include <algorithm>
#include <stdexcept>

namespace platform::languagemodel::testing {

void RecordingChannel::send(const GenerationEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::vector<GenerationEvent> RecordingChannel::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

namespace {

class ScriptedExecutor final : public LanguageModelExecutor {
public:
    explicit ScriptedExecutor(const ScriptedLanguageModel& model) : model_(model) {}

    void respond(const LanguageModelExecutorGenerationRequest& request, const LanguageModel&,
                 LanguageModelExecutorGenerationChannel& channel) override {
        // The reply is taken before the stop check, so a cancelled request is still recorded and
        // still consumes a queued reply.
        const auto reply = model_.answer(request);
        if (reply.failure) std::rethrow_exception(reply.failure);
        if (request.stop.stop_requested()) throw CancellationError();
        using Event = GenerationEvent;
        if (!reply.reasoning.empty()) {
            channel.send(Event{Event::Entry::reasoning, request.id + "-reasoning", Event::AppendText{reply.reasoning, std::nullopt, 0}});
        }
        // The step is a third of the text, rounded up. For example, 10 characters give a step of 4
        // and pieces of 4, 4 and 2. An empty text sends no response event, and the max keeps the
        // step at least 1.
        const std::size_t step = std::max<std::size_t>(1, (reply.text.size() + 2) / 3);
        for (std::size_t start = 0; start < reply.text.size(); start += step) {
            channel.send(Event{Event::Entry::response, request.id + "-response",
                               Event::AppendText{reply.text.substr(start, step), std::nullopt, 0}});
        }
    }

private:
    // This is a reference, so the model must outlive every executor it makes.
    const ScriptedLanguageModel& model_;
};

}  // namespace

void ScriptedLanguageModel::enqueue(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

void ScriptedLanguageModel::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void ScriptedLanguageModel::setAvailability(Availability availability) {
    std::lock_guard lock(mutex_);
    availability_ = availability;
}

void ScriptedLanguageModel::setCapabilities(LanguageModelCapabilities capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
}

std::vector<LanguageModelExecutorGenerationRequest> ScriptedLanguageModel::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

SystemLanguageModel::Availability ScriptedLanguageModel::availability() const {
    std::lock_guard lock(mutex_);
    return availability_;
}

LanguageModelCapabilities ScriptedLanguageModel::capabilities() const {
    std::lock_guard lock(mutex_);
    return capabilities_;
}

std::unique_ptr<LanguageModelExecutor> ScriptedLanguageModel::makeExecutor() const {
    return std::make_unique<ScriptedExecutor>(*this);
}

// The responder is copied and then called after the lock is released. This lets a responder call
// the model's other methods without deadlocking on mutex_.
ScriptedLanguageModel::Reply ScriptedLanguageModel::answer(const LanguageModelExecutorGenerationRequest& request) const {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (!replies_.empty()) {
            Reply reply = std::move(replies_.front());
            replies_.pop_front();
            return reply;
        }
        responder = responder_;
    }
    // Reached when no reply is queued and no responder has been set, meaning the test scripted too
    // few replies.
    if (!responder) throw std::logic_error("The scripted model has no reply left");
    return responder(request);
}

}  // namespace platform::languagemodel::testing
