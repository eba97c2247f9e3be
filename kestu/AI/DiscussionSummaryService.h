// The structured summary of a meeting, written by a model of the provider registry as JSON that
// follows a fixed schema. A transcript that fits the model's budget is summarised in one request;
// a longer one is cut into chunks, each chunk gets a compact brief, and the briefs are
// consolidated group by group until one remains.
#pragma once

#include "kestu/AI/AIProvider.h"
#include "kestu/AI/SummaryTranscript.h"
#include "kestu/Model/AIValues.h"
#include "kestu/Model/Date.h"
#include "kestu/Model/DiscussionSummary.h"
#include "kestu/Model/Transcript.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestu {

class DiscussionSummaryGenerating {
public:
    virtual ~DiscussionSummaryGenerating() = default;
    // Blocks until the summary is written; fails with MeetingFailure, AIFailure or the
    // provider's failure.
    virtual DiscussionSummary generateSummary(const Transcript& transcript, const SpeakerNames& speakerNames,
                                              const AIProviderID& providerID, const AIModelID& modelID) = 0;
};

// One brief: exactly what the model is asked to return.
struct SummaryPayload {
    struct ActionItem {
        std::string task;
        std::optional<std::string> assignee;
        std::optional<std::string> dueDate;

        friend bool operator==(const ActionItem&, const ActionItem&) = default;
    };

    std::string overview;
    std::vector<std::string> keyPoints;
    std::vector<std::string> decisions;
    std::vector<ActionItem> actionItems;

    friend bool operator==(const SummaryPayload&, const SummaryPayload&) = default;

    // Reads a model's reply; absent when it is not exactly one JSON object of this form (text
    // around the object, a missing key or a wrong type). Keys beyond these are ignored.
    static std::optional<SummaryPayload> decode(std::string_view text);
    // One line of compact JSON with sorted keys; an absent assignee or due date is left out.
    std::string encode() const;
};

// The summary of a brief: every text trimmed, empty key points, decisions and tasks dropped, a
// blank assignee or due date absent, a new id per action item. Fails with
// AIFailure::invalidResponse when the overview is blank. Shared by both summary services.
DiscussionSummary normalizedSummary(const SummaryPayload& payload, const AIProviderID& providerID,
                                    const AIModelID& modelID, Date generatedAt);

// Thread-safe: holds nothing that changes, so summaries of different meetings may overlap.
class DiscussionSummaryService final : public DiscussionSummaryGenerating {
public:
    static constexpr std::int64_t defaultContextWindowTokens = 8192;
    static constexpr std::int64_t largestContextWindowTokens = 16384;
    static constexpr std::int64_t reservedTokens = 2048;
    static constexpr std::int64_t charactersPerToken = 3;
    static constexpr std::int64_t smallestChunkBudget = 1;
    // What a compact brief is budgeted at. A transcript of several chunks is summarised only when
    // a consolidation group can hold two such briefs and the line feed between them.
    static constexpr std::int64_t briefTokens = 512;
    static constexpr std::int64_t smallestPairingBudget = 2 * briefTokens * charactersPerToken + 1;
    static constexpr double temperature = 0.2;

    static constexpr const char* systemPrompt =
        "You summarize meeting transcripts faithfully. Write in the same language as the discussion. Use only facts "
        "stated in the supplied material. Keep speaker labels exactly as supplied and never infer identities. Include "
        "decisions, assignees, and due dates only when they were explicit. Return only JSON matching the provided "
        "schema.";
    static constexpr const char* oneChunkInstruction = "Create one concise structured brief from this transcript.";
    static constexpr const char* segmentInstruction =
        "Create a compact structured brief from this transcript segment. Preserve details needed for a later "
        "consolidation.";
    static constexpr const char* consolidationInstruction =
        "Consolidate these partial JSON briefs into one concise structured brief. Remove duplication and do not add "
        "information.";

    DiscussionSummaryService(std::shared_ptr<AIProviderRegistering> registry, std::function<Date()> now);

    DiscussionSummary generateSummary(const Transcript& transcript, const SpeakerNames& speakerNames,
                                      const AIProviderID& providerID, const AIModelID& modelID) override;

    // The JSON Schema sent with every request; built once.
    static const AIJSONValue& responseSchema();
    // The context the service sizes its prompts for: the model's own (8192 tokens when it reports
    // none), at most 16384.
    static std::int64_t assumedContextWindow(const std::optional<std::int64_t>& modelContextWindow);
    // Characters of transcript per request for that context: (context - 2048) x 3, at least 1.
    // Below smallestPairingBudget (a context of 3072 tokens or less) only a transcript that fits
    // one chunk is summarised; a longer one is refused before any request.
    static std::int64_t chunkBudget(std::int64_t contextWindowTokens);

    SummaryPayload consolidateBriefs(const std::vector<std::string>& briefs, const AIProviderID& providerID,
                                     const AIModelID& modelID, std::int64_t budget, std::int64_t contextWindowTokens);
    SummaryPayload requestBrief(const std::string& material, const AIProviderID& providerID, const AIModelID& modelID,
                                const char* instruction, std::int64_t contextWindowTokens);
    DiscussionSummary normalizedSummary(const SummaryPayload& payload, const AIProviderID& providerID,
                                        const AIModelID& modelID) const;

private:
    const std::shared_ptr<AIProviderRegistering> registry_;
    const std::function<Date()> now_;
};

}  // namespace kestu
