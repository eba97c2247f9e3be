/*
 * Turns a transcript into a DiscussionSummary by asking a registry model for JSON briefs that
 * follow responseSchema. generateSummary derives a character budget from the model's reported
 * context and splits the transcript lines by it. It then either asks for one brief, or asks for
 * one brief per chunk and passes their encoded text to consolidateBriefs, which merges groups of
 * briefs pass by pass. Every reply goes through SummaryPayload::decode, and the last payload is
 * trimmed and stamped by normalizedSummary using the injected clock.
 */
#include "kestu/AI/DiscussionSummaryService.h"

#include "kestu/Model/AIFailure.h"
#include "kestu/Model/JSON.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/UUID.h"
#include "kestu/Model/UnicodeText.h"

#include <algorithm>

namespace kestu {

namespace {

std::optional<std::string> trimmedOrAbsent(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Absent and whitespace-only input both come back absent, so a blank assignee or due date
    // never reaches the summary.
    const std::string_view trimmed = trimmingWhitespaceAndNewlines(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::vector<std::string> trimmedNonEmpty(const std::vector<std::string>& texts) {
    std::vector<std::string> kept;
    for (const auto& text : texts) {
        const std::string_view trimmed = trimmingWhitespaceAndNewlines(text);
        // Entries that trim to nothing are dropped, and the rest keep their order.
        if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
    return kept;
}

AIJSONValue stringType() { return AIJSONValue::object({{"type", AIJSONValue::string("string")}}); }

AIJSONValue arrayOf(AIJSONValue items) {
    return AIJSONValue::object({{"type", AIJSONValue::string("array")}, {"items", std::move(items)}});
}

// Allows null as well as a string. Because both item fields are listed under required, the model
// must write each key and uses null to leave it empty.
AIJSONValue nullableString() {
    return AIJSONValue::object(
        {{"type", AIJSONValue::array({AIJSONValue::string("string"), AIJSONValue::string("null")})}});
}

AIJSONValue stringArray(std::initializer_list<const char*> names) {
    AIJSONValue::Array array;
    for (const char* name : names) array.push_back(AIJSONValue::string(name));
    return AIJSONValue::array(std::move(array));
}

// Every object is closed with additionalProperties false and lists all of its properties as
// required.
AIJSONValue buildResponseSchema() {
    const AIJSONValue actionItem = AIJSONValue::object({
        {"type", AIJSONValue::string("object")},
        {"additionalProperties", AIJSONValue::boolean(false)},
        {"properties",
         AIJSONValue::object({{"task", stringType()}, {"assignee", nullableString()}, {"due_date", nullableString()}})},
        {"required", stringArray({"task", "assignee", "due_date"})},
    });
    return AIJSONValue::object({
        {"type", AIJSONValue::string("object")},
        {"additionalProperties", AIJSONValue::boolean(false)},
        {"properties", AIJSONValue::object({
                           {"overview", stringType()},
                           {"key_points", arrayOf(stringType())},
                           {"decisions", arrayOf(stringType())},
                           {"action_items", arrayOf(actionItem)},
                       })},
        {"required", stringArray({"overview", "key_points", "decisions", "action_items"})},
    });
}

// The text of a brief as sent back to the model; not valid UTF-8 means the brief is unusable.
std::string encodedBrief(const SummaryPayload& payload) {
    try {
        // encode dumps with the strict error handler, so text that is not valid UTF-8 throws here
        // and turns into invalidResponse instead of a JSON exception.
        return payload.encode();
    } catch (const JSON::exception&) {
        throw AIFailure::invalidResponse();
    }
}

}  // namespace

std::optional<SummaryPayload> SummaryPayload::decode(std::string_view text) {
    // The shared strict readers: a missing or null required key, or a value of another type,
    // fails; a missing or null assignee or due date reads as absent.
    try {
        const JSON document = json::parse(text);
        const JSONObjectReader object(document, JSONPath());
        SummaryPayload payload;
        payload.overview = object.get<std::string>("overview");
        payload.keyPoints = object.get<std::vector<std::string>>("key_points");
        payload.decisions = object.get<std::vector<std::string>>("decisions");
        const JSON& items = object.require("action_items");
        // action_items is checked by hand because each element is read with its own object reader;
        // any value that is not an array makes the whole reply unusable.
        if (!items.is_array()) return std::nullopt;
        for (const JSON& element : items) {
            const JSONObjectReader item(element, JSONPath());
            // assignee and due_date go through getOptional, so a missing key reads the same as an
            // explicit null.
            payload.actionItems.push_back({item.get<std::string>("task"), item.getOptional<std::string>("assignee"),
                                           item.getOptional<std::string>("due_date")});
        }
        return payload;
    } catch (const JSONDecodingError&) {
        return std::nullopt;
    }
}

std::string SummaryPayload::encode() const {
    // nlohmann's objects keep their keys sorted.
    JSON items = JSON::array();
    for (const auto& item : actionItems) {
        // assignee and due_date are written only when present, so decode reads them back as absent
        // and the round trip gives an equal payload.
        JSON object = {{"task", item.task}};
        if (item.assignee) object["assignee"] = *item.assignee;
        if (item.dueDate) object["due_date"] = *item.dueDate;
        items.push_back(std::move(object));
    }
    const JSON object = {{"action_items", std::move(items)},
                         {"decisions", decisions},
                         {"key_points", keyPoints},
                         {"overview", overview}};
    // Indent -1 gives one compact line, and the strict handler makes invalid UTF-8 throw instead
    // of being replaced.
    return object.dump(-1, ' ', false, JSON::error_handler_t::strict);
}

DiscussionSummaryService::DiscussionSummaryService(std::shared_ptr<AIProviderRegistering> registry,
                                                   std::function<Date()> now)
    : registry_(std::move(registry)), now_(std::move(now)) {}

const AIJSONValue& DiscussionSummaryService::responseSchema() {
    // A function-local static is initialised once, even when several threads call this at the same
    // time.
    static const AIJSONValue schema = buildResponseSchema();
    return schema;
}

std::int64_t DiscussionSummaryService::assumedContextWindow(const std::optional<std::int64_t>& modelContextWindow) {
    // Example: a model reporting 32768 tokens is treated as 16384, one reporting nothing as 8192,
    // and one reporting 4096 keeps 4096.
    return std::min(modelContextWindow.value_or(defaultContextWindowTokens), largestContextWindowTokens);
}

std::int64_t DiscussionSummaryService::chunkBudget(std::int64_t contextWindowTokens) {
    // Contexts of 2048 tokens or less leave nothing after the reserve and get the floor of 1
    // character. Example: 8192 gives (8192 - 2048) x 3 = 18432 characters, 16384 gives 43008 and
    // 3072 gives 3072.
    if (contextWindowTokens <= reservedTokens) return smallestChunkBudget;
    return std::max((contextWindowTokens - reservedTokens) * charactersPerToken, smallestChunkBudget);
}

DiscussionSummary DiscussionSummaryService::generateSummary(const Transcript& transcript,
                                                            const SpeakerNames& speakerNames,
                                                            const AIProviderID& providerID, const AIModelID& modelID) {
    const std::vector<std::string> lines = summaryTranscriptLines(transcript.turns, speakerNames);
    // Checked before the registry is consulted, so an empty transcript fails without any provider
    // call.
    if (lines.empty()) throw MeetingFailure::summary("The transcript does not contain any speech");

    const AIModelDescriptor descriptor = registry_->model(providerID, modelID);
    const std::int64_t context = assumedContextWindow(descriptor.contextWindowTokens);
    const std::int64_t budget = chunkBudget(context);
    const std::vector<std::string> chunks = chunkSummaryTexts(lines, budget, "\n\n");

    SummaryPayload payload;
    if (chunks.size() == 1) {
        payload = requestBrief(chunks.front(), providerID, modelID, oneChunkInstruction, context);
    } else {
        // A budget that cannot hold two compact briefs side by side would make nearly every
        // consolidation group a single brief: after a segment request per few characters of
        // transcript the briefs would never merge. Refuse before sending anything.
        if (budget < smallestPairingBudget) throw AIFailure::invalidResponse();
        std::vector<std::string> briefs;
        briefs.reserve(chunks.size());
        for (const auto& chunk : chunks) {
            // Each segment reply is decoded and then re-encoded, so only its schema fields reach
            // consolidation, as one compact line per brief.
            briefs.push_back(encodedBrief(requestBrief(chunk, providerID, modelID, segmentInstruction, context)));
        }
        payload = consolidateBriefs(briefs, providerID, modelID, budget, context);
    }
    return normalizedSummary(payload, providerID, modelID);
}

SummaryPayload DiscussionSummaryService::consolidateBriefs(const std::vector<std::string>& briefs,
                                                           const AIProviderID& providerID, const AIModelID& modelID,
                                                           std::int64_t budget, std::int64_t contextWindowTokens) {
    std::vector<std::string> current = briefs;
    // Each pass must yield fewer briefs than it started with, so the loop ends. Example: seven
    // briefs grouped into three give three briefs, and those grouped into one give one.
    while (current.size() >= 2) {
        const std::vector<std::string> groups = chunkSummaryTexts(current, budget, "\n");
        // Each group gives one brief: a pass whose groups merge nothing cannot make progress.
        // Known before its requests, so none of them is sent.
        if (groups.size() >= current.size()) throw AIFailure::invalidResponse();
        std::vector<std::string> next;
        next.reserve(groups.size());
        for (const auto& group : groups) {
            next.push_back(encodedBrief(
                requestBrief(group, providerID, modelID, consolidationInstruction, contextWindowTokens)));
        }
        current = std::move(next);
    }
    // Reached when the input list was empty or a pass produced no groups.
    if (current.empty()) throw AIFailure::invalidResponse();
    // The survivor is the encoded text of a payload that was already decoded once; here it is read
    // back into structured form.
    auto payload = SummaryPayload::decode(current.front());
    if (!payload) throw AIFailure::invalidResponse();
    return *payload;
}

SummaryPayload DiscussionSummaryService::requestBrief(const std::string& material, const AIProviderID& providerID,
                                                      const AIModelID& modelID, const char* instruction,
                                                      std::int64_t contextWindowTokens) {
    AIGenerationRequest request;
    request.modelID = modelID;
    std::string user = instruction;
    user += "\n\n";
    user += material;
    // The fixed system prompt goes first. The user message is the instruction, a blank line, then
    // the material.
    request.messages = {AIMessage{AIMessageRole::system, systemPrompt}, AIMessage{AIMessageRole::user, std::move(user)}};
    request.responseFormat = AIResponseFormat::jsonSchema(responseSchema());
    request.temperature = temperature;
    // The same assumed context that the budget was derived from, so the prompt size and the
    // requested window agree.
    request.contextWindowTokens = contextWindowTokens;

    const std::string reply = registry_->generate(providerID, request);
    auto payload = SummaryPayload::decode(reply);
    // Any reply outside the schema, including one with prose around the JSON, fails the whole
    // summary; no retry is made.
    if (!payload) throw AIFailure::invalidResponse();
    return *payload;
}

DiscussionSummary DiscussionSummaryService::normalizedSummary(const SummaryPayload& payload,
                                                              const AIProviderID& providerID,
                                                              const AIModelID& modelID) const {
    // Delegates to the free function with the clock injected at construction, so the timestamp is
    // read only once the final payload exists.
    return kestu::normalizedSummary(payload, providerID, modelID, now_());
}

DiscussionSummary normalizedSummary(const SummaryPayload& payload, const AIProviderID& providerID,
                                    const AIModelID& modelID, Date generatedAt) {
    DiscussionSummary summary;
    summary.overview = std::string(trimmingWhitespaceAndNewlines(payload.overview));
    // Only the overview is mandatory; empty lists of key points, decisions or action items are
    // accepted.
    if (summary.overview.empty()) throw AIFailure::invalidResponse();
    summary.keyPoints = trimmedNonEmpty(payload.keyPoints);
    summary.decisions = trimmedNonEmpty(payload.decisions);
    for (const auto& item : payload.actionItems) {
        const std::string_view task = trimmingWhitespaceAndNewlines(item.task);
        if (task.empty()) continue;
        // UUID::random gives each item a fresh id, so normalizing the same payload twice yields
        // different item ids.
        summary.actionItems.push_back(
            DiscussionActionItem{UUID::random(), std::string(task), trimmedOrAbsent(item.assignee), trimmedOrAbsent(item.dueDate)});
    }
    summary.generatedAt = generatedAt;
    // Only the raw id strings are stored in the summary.
    summary.providerID = providerID.rawValue;
    summary.modelID = modelID.rawValue;
    return summary;
}

}  // namespace kestu
