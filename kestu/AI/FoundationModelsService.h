// Summaries and the model catalogue through the language-model interface: the system's own model
// ("apple") or a model installed on the local Ollama server ("ollama"), each asked for a
// structured brief through a language-model session. Long transcripts are cut into chunks whose
// briefs are consolidated until one remains, as in the chunked service.
//
// Every operation blocks the calling thread; call them from worker threads.
#pragma once

#include "FoundationOllama/Sources/OllamaLanguageModel.h"
#include "kestu/AI/AIProvider.h"
#include "kestu/AI/DiscussionSummaryService.h"
#include "kestu/AI/OllamaServerRuntime.h"
#include "kestu/Model/Date.h"
#include "platform/languagemodel/LanguageModel.h"
#include "platform/ollama/Client.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestu {

// Thread-safe: one mutex guards the cache of Ollama models, never held while the server or a
// model is asked.
class FoundationModelsService final : public AIModelRegistering, public DiscussionSummaryGenerating {
public:
    using Availability = platform::languagemodel::SystemLanguageModel::Availability;
    using OllamaModel = std::shared_ptr<const foundation_ollama::OllamaLanguageModel>;

    static constexpr const char* systemModelID = "system-default";
    static constexpr std::int64_t systemChunkSize = 7680;
    static constexpr std::int64_t ollamaChunkSize = 19968;
    static constexpr std::int64_t finalResponseTokens = 1024;
    static constexpr std::int64_t partialResponseTokens = 512;
    static constexpr double temperature = 0.2;
    // The context a chunk of Ollama text is sized for: 6,656 tokens of chunk, 1,024 of reply and
    // room for the instructions. The server's own default (2048 or 4096 tokens) would silently
    // cut a chunk from the front, instructions first.
    static constexpr std::int64_t ollamaContextTokens = 8192;

    static constexpr const char* instructions =
        "You summarize meeting transcripts faithfully. Write in the same language as the discussion. Use only facts "
        "stated in the supplied material. Keep speaker labels exactly as supplied and never infer identities. Include "
        "decisions, assignees, and due dates only when they were explicit.";
    static constexpr const char* oneChunkInstruction = "Create one concise structured brief from this transcript.";
    static constexpr const char* segmentInstruction =
        "Create a compact structured brief from this transcript segment. Preserve details needed for a later "
        "consolidation.";
    static constexpr const char* consolidationInstruction =
        "Consolidate these partial briefs into one concise structured brief. Remove duplication and do not add "
        "information.";

    // client: the Ollama client of the default local server (user agent "Kestu/1.0").
    FoundationModelsService(std::shared_ptr<const platform::ollama::Client> client,
                            std::shared_ptr<OllamaServerManaging> serverRuntime,
                            std::shared_ptr<const platform::languagemodel::SystemLanguageModel> systemModel =
                                platform::languagemodel::SystemLanguageModel::defaultModel(),
                            std::optional<Availability> systemAvailabilityOverride = std::nullopt,
                            std::function<Date()> now = [] { return Date::now(); });

    static const AIProviderDescriptor& systemDescriptor();
    static const AIModelDescriptor& systemModelDescriptor();
    // The longest brief text a chunk size admits: under half a chunk, so that consolidation always
    // merges at least two briefs.
    static std::int64_t largestBriefLength(std::int64_t chunkSize) { return (chunkSize - 1) / 2; }
    // A brief as the model is shown it again: one line of JSON, keys sorted, in the field names of
    // the structure the model is asked for.
    static std::string encodedBrief(const SummaryPayload& payload);

    std::vector<AIProviderDescriptor> providerDescriptors() override;
    std::vector<AIModelDescriptor> models(const AIProviderID& provider) override;
    AIModelDescriptor model(const AIProviderID& provider, const AIModelID& model) override;

    DiscussionSummary generateSummary(const Transcript& transcript, const SpeakerNames& speakerNames,
                                      const AIProviderID& providerID, const AIModelID& modelID) override;

    // Fails with AIFailure::provider and the reason's text when the system model is unavailable.
    void checkSystemModelAvailability() const;
    // The installed model of that id: from the cache, else looked up and cached.
    OllamaModel ollamaLanguageModel(const AIModelID& modelID);
    // The installed models that can complete text, sorted by id; replaces the cache.
    std::vector<OllamaModel> refreshOllamaModels();

private:
    using LanguageModel = std::shared_ptr<const platform::languagemodel::LanguageModel>;

    Availability systemAvailability() const;
    SummaryPayload requestBrief(const LanguageModel& model, const char* instruction, const std::string& content,
                                std::int64_t responseTokens);
    SummaryPayload consolidateBriefs(const std::vector<std::string>& briefs, std::int64_t chunkSize,
                                     const LanguageModel& model);
    // The brief's text, held to the limit of the chunk size.
    std::string limitedBrief(const SummaryPayload& payload, std::int64_t chunkSize) const;

    const std::shared_ptr<const platform::ollama::Client> client_;
    const std::shared_ptr<OllamaServerManaging> serverRuntime_;
    const std::shared_ptr<const platform::languagemodel::SystemLanguageModel> systemModel_;
    const std::optional<Availability> systemAvailabilityOverride_;
    const std::function<Date()> now_;

    std::mutex mutex_;
    std::map<AIModelID, OllamaModel> ollamaModels_;
};

}  // namespace kestu
