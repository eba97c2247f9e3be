/*
 * Serves two providers from one object: the on-device system language model under "apple" and the
 * models of a local Ollama server under "ollama". It answers the registry queries and keeps Ollama
 * model handles in a map guarded by a mutex. It writes summaries with the same chunk, brief and
 * consolidate flow as the chunked service, but through a language-model session that decodes
 * replies into SummaryPayload via the Generable specialization below. Server and session failures
 * become AIFailure values, and either kind of cancellation is rethrown as CancellationError.
 */
#include "kestu/AI/FoundationModelsService.h"

#include "FoundationOllama/Sources/FoundationOllamaError.h"
#include "kestu/AI/OllamaProvider.h"
#include "kestu/AI/SummaryTranscript.h"
#include "kestu/Model/AIFailure.h"
#include "kestu/Model/CancellationError.h"
#include "kestu/Model/JSON.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/UnicodeText.h"
#include "platform/languagemodel/LanguageModelSession.h"

#include <algorithm>
#include <stdexcept>

namespace lm = platform::languagemodel;

// The structure the models are asked for: the chunked service's brief under the field names of
// this interface (camelCase), every action item field but the task optional.
template <>
struct platform::languagemodel::Generable<kestu::SummaryPayload> {
    // Unlike the chunked service's schema, assignee and dueDate are plain strings left out of
    // required, so the model may omit them instead of writing null.
    static GenerationSchema generationSchema() {
        using nlohmann::json;
        const json string = {{"type", "string"}};
        const json strings = {{"type", "array"}, {"items", string}};
        const json actionItem = {{"type", "object"},
                                 {"additionalProperties", false},
                                 {"properties", {{"task", string}, {"assignee", string}, {"dueDate", string}}},
                                 {"required", {"task"}}};
        return GenerationSchema(
            "SummaryPayload",
            json{{"type", "object"},
                 {"additionalProperties", false},
                 {"properties",
                  {{"overview", string},
                   {"keyPoints", strings},
                   {"decisions", strings},
                   {"actionItems", {{"type", "array"}, {"items", actionItem}}}}},
                 {"required", {"overview", "keyPoints", "decisions", "actionItems"}}});
    }

    // Every payload key and each item's task are required; a missing or null assignee or due date
    // reads as absent. Throws otherwise.
    static kestu::SummaryPayload fromGeneratedContent(const GeneratedContent& content) {
        using namespace kestu;
        // content.value() is read with the same strict object reader as the chunked decode, but
        // under camelCase keys.
        const JSONObjectReader object(content.value(), JSONPath());
        SummaryPayload payload;
        payload.overview = object.get<std::string>("overview");
        payload.keyPoints = object.get<std::vector<std::string>>("keyPoints");
        payload.decisions = object.get<std::vector<std::string>>("decisions");
        const JSON& items = object.require("actionItems");
        // invalid_argument is not an AIFailure; if it reaches requestBrief unchanged, it becomes a
        // provider failure carrying this text.
        if (!items.is_array()) throw std::invalid_argument("\"actionItems\" is not a list");
        for (const JSON& element : items) {
            const JSONObjectReader item(element, JSONPath());
            payload.actionItems.push_back({item.get<std::string>("task"), item.getOptional<std::string>("assignee"),
                                           item.getOptional<std::string>("dueDate")});
        }
        return payload;
    }
};

namespace kestu {

namespace {

namespace ollama = platform::ollama;
using foundation_ollama::FoundationOllamaError;

// The ids that requests are matched against; systemDescriptor builds its own id with the same
// text.
const AIProviderID apple("apple");
const AIProviderID ollamaProvider("ollama");

// What every Ollama model is given: the context a chunk was sized for.
foundation_ollama::OllamaOptions ollamaModelOptions() {
    // Sets the server's num_ctx option to ollamaContextTokens on every model handle created here.
    return {{"num_ctx", ollama::JSONValue(FoundationModelsService::ollamaContextTokens)}};
}

// The keep-alive passed with every model handle, two minutes, alongside the options above.
ollama::KeepAlive ollamaKeepAlive() { return ollama::KeepAlive::minutes(2); }

// The text a failure shows the user.
std::string localizedDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ollama::ClientError& failure) {
        // Client errors are worded by ollamaClientFailureText; other standard exceptions use
        // what(), and anything else gets the fixed fallback below.
        return ollamaClientFailureText(failure);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
    }
    return "The model could not complete the request";
}

AIFailure mapOllamaFailure(const std::exception_ptr& error) {
    // The runtime's and the module's errors describe themselves; so does everything else.
    return AIFailure::provider(localizedDescription(error));
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const lm::CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Runs a step that asks the server; a cancellation stays one, everything else is mapped.
template <typename Step>
auto mappingOllamaFailures(Step step) -> decltype(step()) {
    try {
        return step();
    } catch (...) {
        // The exception caught by the catch-all is inspected through current_exception, so a
        // cancellation of either type is recognised whatever was thrown.
        if (isCancellation(std::current_exception())) throw CancellationError();
        throw mapOllamaFailure(std::current_exception());
    }
}

AIModelDescriptor descriptorOf(const foundation_ollama::OllamaLanguageModel& model) {
    const std::string id = model.id().text();
    // The id doubles as the display name, and no context window is reported. Example: parameter
    // size "7B" and quantization "Q4_0" give the detail "7B · Q4_0".
    return AIModelDescriptor{AIModelID(id), id,
                             model.details().parameterSize + " \u00B7 " + model.details().quantizationLevel, std::nullopt};
}

}  // namespace

FoundationModelsService::FoundationModelsService(std::shared_ptr<const ollama::Client> client,
                                                 std::shared_ptr<OllamaServerManaging> serverRuntime,
                                                 std::shared_ptr<const lm::SystemLanguageModel> systemModel,
                                                 std::optional<Availability> systemAvailabilityOverride,
                                                 std::function<Date()> now)
    : client_(std::move(client)),
      serverRuntime_(std::move(serverRuntime)),
      systemModel_(std::move(systemModel)),
      systemAvailabilityOverride_(systemAvailabilityOverride),
      now_(std::move(now)) {}

// Built once as a function-local static, so the returned reference stays valid for the rest of the
// program.
const AIProviderDescriptor& FoundationModelsService::systemDescriptor() {
    static const AIProviderDescriptor descriptor{AIProviderID("apple"), "Apple Intelligence",
                                                 "Runs privately on this Mac", std::nullopt, std::nullopt};
    return descriptor;
}

const AIModelDescriptor& FoundationModelsService::systemModelDescriptor() {
    static const AIModelDescriptor descriptor{AIModelID(systemModelID), "System Model", "On-device Apple Intelligence", 4096};
    return descriptor;
}

// The same compact, strict encoding as SummaryPayload::encode, but with this interface's camelCase
// keys, so consolidation material matches the schema the model is given.
std::string FoundationModelsService::encodedBrief(const SummaryPayload& payload) {
    // nlohmann's objects keep their keys sorted; text that is not UTF-8 cannot be written.
    JSON items = JSON::array();
    for (const auto& item : payload.actionItems) {
        JSON object = {{"task", item.task}};
        if (item.assignee) object["assignee"] = *item.assignee;
        if (item.dueDate) object["dueDate"] = *item.dueDate;
        items.push_back(std::move(object));
    }
    const JSON object = {{"actionItems", std::move(items)},
                         {"decisions", payload.decisions},
                         {"keyPoints", payload.keyPoints},
                         {"overview", payload.overview}};
    try {
        return object.dump(-1, ' ', false, JSON::error_handler_t::strict);
    } catch (const JSON::exception&) {
        throw AIFailure::invalidResponse();
    }
}

FoundationModelsService::Availability FoundationModelsService::systemAvailability() const {
    // An override given at construction replaces the model's own report entirely.
    return systemAvailabilityOverride_ ? *systemAvailabilityOverride_ : systemModel_->availability();
}

void FoundationModelsService::checkSystemModelAvailability() const {
    const Availability availability = systemAvailability();
    if (availability.isAvailable()) return;
    using Reason = Availability::UnavailableReason;
    // Each known reason gets its own message; a reason outside these three falls through to the
    // generic message after the switch.
    switch (*availability.reason) {
        case Reason::deviceNotEligible: throw AIFailure::provider("The Apple system model is not supported on this Mac");
        case Reason::appleIntelligenceNotEnabled:
            throw AIFailure::provider("Enable Apple Intelligence to use the system model");
        case Reason::modelNotReady: throw AIFailure::provider("The Apple system model is not ready yet");
    }
    throw AIFailure::provider("The Apple system model is unavailable");
}

std::vector<AIProviderDescriptor> FoundationModelsService::providerDescriptors() {
    const Availability availability = systemAvailability();
    // Only an ineligible device hides the system provider; while it is disabled or not ready it is
    // still listed, and models() reports why. The order is fixed, not sorted.
    if (availability.reason == Availability::UnavailableReason::deviceNotEligible) return {ollamaProviderDescriptor()};
    return {systemDescriptor(), ollamaProviderDescriptor()};
}

std::vector<AIModelDescriptor> FoundationModelsService::models(const AIProviderID& provider) {
    if (provider == apple) {
        // Unlike model(), listing fails while the system model is unavailable for any reason.
        checkSystemModelAvailability();
        return {systemModelDescriptor()};
    }
    if (provider == ollamaProvider) {
        std::vector<AIModelDescriptor> descriptors;
        // Every listing goes to the server and replaces the cached handles.
        for (const auto& model : refreshOllamaModels()) descriptors.push_back(descriptorOf(*model));
        return descriptors;
    }
    throw AIFailure::providerUnavailable(provider);
}

AIModelDescriptor FoundationModelsService::model(const AIProviderID& provider, const AIModelID& modelID) {
    if (provider == apple) {
        // Described while Apple Intelligence is off or the model downloads; only an ineligible
        // device has no system model at all.
        if (systemAvailability().reason == Availability::UnavailableReason::deviceNotEligible ||
            modelID != AIModelID(systemModelID)) {
            throw AIFailure::modelUnavailable(modelID);
        }
        return systemModelDescriptor();
    }
    // May start the server and fetch the model when it is not cached yet.
    if (provider == ollamaProvider) return descriptorOf(*ollamaLanguageModel(modelID));
    throw AIFailure::providerUnavailable(provider);
}

std::vector<FoundationModelsService::OllamaModel> FoundationModelsService::refreshOllamaModels() {
    // Both the start-up and the listing run through mappingOllamaFailures, so their errors arrive
    // as AIFailure or CancellationError.
    mappingOllamaFailures([&] { serverRuntime_->ensureRunning(); });
    std::vector<OllamaModel> models = mappingOllamaFailures(
        [&] { return foundation_ollama::installedModels(client_, ollamaModelOptions(), ollamaKeepAlive()); });

    std::map<AIModelID, OllamaModel> cache;
    // emplace keeps the first of two models that share an id.
    for (const auto& model : models) cache.emplace(AIModelID(model->id().text()), model);
    {
        std::lock_guard lock(mutex_);
        // The cache is replaced as a whole, so a model that is no longer installed drops out. The
        // lock covers only this swap, not the server calls.
        ollamaModels_ = std::move(cache);
    }
    // Sorted by id with localizedStandardCompare after caching; the stable sort keeps the server's
    // order for ties.
    std::stable_sort(models.begin(), models.end(), [](const OllamaModel& a, const OllamaModel& b) {
        return localizedStandardCompare(a->id().text(), b->id().text()) < 0;
    });
    return models;
}

FoundationModelsService::OllamaModel FoundationModelsService::ollamaLanguageModel(const AIModelID& modelID) {
    OllamaModel cached;
    {
        std::lock_guard lock(mutex_);
        // The handle is copied out so the lock is released before the server is touched.
        if (const auto found = ollamaModels_.find(modelID); found != ollamaModels_.end()) cached = found->second;
    }
    if (cached) {
        serverRuntime_->ensureRunning();  // its failure reaches the caller as it is
        return cached;
    }
    // An empty id is rejected without parsing, just like one that ModelIdentifier::parse cannot
    // read; both fail with modelUnavailable before any server call.
    const auto identifier =
        modelID.rawValue.empty() ? std::nullopt : ollama::ModelIdentifier::parse(modelID.rawValue);
    if (!identifier) throw AIFailure::modelUnavailable(modelID);
    mappingOllamaFailures([&] { serverRuntime_->ensureRunning(); });
    OllamaModel model = mappingOllamaFailures(
        [&] { return foundation_ollama::installedModel(*identifier, client_, ollamaModelOptions(), ollamaKeepAlive()); });
    // The lock is held from here to the return, and operator[] replaces any handle another thread
    // cached in the meantime.
    std::lock_guard lock(mutex_);
    ollamaModels_[modelID] = model;
    return model;
}

DiscussionSummary FoundationModelsService::generateSummary(const Transcript& transcript,
                                                           const SpeakerNames& speakerNames,
                                                           const AIProviderID& providerID, const AIModelID& modelID) {
    LanguageModel model;
    std::int64_t chunkSize = 0;
    // The provider is resolved before the transcript is read, so an unknown provider or an
    // unavailable model fails even for an empty transcript.
    if (providerID == apple) {
        // The system provider accepts only systemModelID, and only while the model is available.
        if (modelID != AIModelID(systemModelID)) throw AIFailure::modelUnavailable(modelID);
        checkSystemModelAvailability();
        model = systemModel_;
        chunkSize = systemChunkSize;
    } else if (providerID == ollamaProvider) {
        model = ollamaLanguageModel(modelID);
        chunkSize = ollamaChunkSize;
    } else {
        throw AIFailure::providerUnavailable(providerID);
    }

    const std::vector<std::string> lines = summaryTranscriptLines(transcript.turns, speakerNames);
    if (lines.empty()) throw MeetingFailure::summary("The transcript does not contain any speech");
    // chunkSize is fixed per provider rather than derived from a model's context window as in the
    // chunked service.
    const std::vector<std::string> chunks = chunkSummaryTexts(lines, chunkSize, "\n\n");

    SummaryPayload payload;
    if (chunks.size() == 1) {
        // A single chunk gets the larger final response allowance and no length check.
        payload = requestBrief(model, oneChunkInstruction, chunks.front(), finalResponseTokens);
    } else {
        std::vector<std::string> briefs;
        for (const auto& chunk : chunks) {
            // Segment briefs are capped at partialResponseTokens, and limitedBrief checks their
            // encoded length before consolidation.
            briefs.push_back(limitedBrief(requestBrief(model, segmentInstruction, chunk, partialResponseTokens), chunkSize));
        }
        payload = consolidateBriefs(briefs, chunkSize, model);
    }
    return normalizedSummary(payload, providerID, modelID, now_());
}

std::string FoundationModelsService::limitedBrief(const SummaryPayload& payload, std::int64_t chunkSize) const {
    std::string text = encodedBrief(payload);
    // Characters are counted, not bytes, against largestBriefLength(chunkSize); a longer brief
    // fails rather than being cut.
    if (static_cast<std::int64_t>(characters(text).size()) > largestBriefLength(chunkSize)) {
        throw AIFailure::invalidResponse();
    }
    return text;
}

SummaryPayload FoundationModelsService::requestBrief(const LanguageModel& model, const char* instruction,
                                                     const std::string& content, std::int64_t responseTokens) {
    try {
        // Each request starts a fresh session with only the instructions, so no earlier exchange
        // is carried into the prompt.
        lm::LanguageModelSession session(model, {}, instructions);
        lm::GenerationOptions options;
        options.temperature = temperature;
        options.maximumResponseTokens = responseTokens;
        std::string prompt = instruction;
        prompt += "\n\n";
        prompt += content;
        return session.respond<SummaryPayload>(prompt, true, options).content;
    } catch (const AIFailure&) {
        throw;
    } catch (...) {
        if (isCancellation(std::current_exception())) throw CancellationError();
        throw AIFailure::provider(localizedDescription(std::current_exception()));
    }
}

SummaryPayload FoundationModelsService::consolidateBriefs(const std::vector<std::string>& briefs,
                                                          std::int64_t chunkSize, const LanguageModel& model) {
    std::vector<std::string> current = briefs;
    // generateSummary calls this only with two or more briefs; fewer is treated as an invalid
    // response.
    if (current.size() < 2) throw AIFailure::invalidResponse();
    while (true) {
        const std::vector<std::string> groups = chunkSummaryTexts(current, chunkSize, "\n");
        if (groups.empty()) throw AIFailure::invalidResponse();
        // When everything fits one group, that request is final: it gets finalResponseTokens and
        // its payload is returned without the length check.
        if (groups.size() == 1) {
            return requestBrief(model, consolidationInstruction, groups.front(), finalResponseTokens);
        }
        std::vector<std::string> next;
        for (const auto& group : groups) {
            next.push_back(
                limitedBrief(requestBrief(model, consolidationInstruction, group, partialResponseTokens), chunkSize));
        }
        // A pass must produce fewer briefs than it consumed, which bounds the loop. Example: six
        // briefs in three groups give three briefs, and if those fit one group the next pass ends.
        if (next.size() >= current.size()) throw AIFailure::invalidResponse();  // no group merged anything
        current = std::move(next);
    }
}

}  // namespace kestu
