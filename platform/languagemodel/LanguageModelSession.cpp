/*
 * Runs a structured generation for a session. respond builds a request from a copy of the
 * transcript plus the new prompt, and a fresh executor streams the reply into a ReplyCollector.
 * The collected response text is parsed as JSON, and only then are the prompt and a structured
 * response entry committed to the transcript. An executor that throws or a reply that does not
 * parse leaves the transcript as it was.
 */
#include "platform/languagemodel/LanguageModelSession.h"

#include <nlohmann/json.hpp>

namespace platform::languagemodel {

namespace {

// Joins the text of the response entry; reasoning and tool calls are not part of the reply.
class ReplyCollector final : public LanguageModelExecutorGenerationChannel {
public:
    void send(const GenerationEvent& event) override {
        if (event.entry != GenerationEvent::Entry::response) return;
        if (const auto* append = std::get_if<GenerationEvent::AppendText>(&event.action)) text += append->text;
    }
    std::string text;
};

}  // namespace

GenerationError::GenerationError(Kind kind)
    : std::runtime_error("The model's reply does not match the requested structure."), kind_(kind) {}

LanguageModelSession::LanguageModelSession(std::shared_ptr<const LanguageModel> model,
                                           std::vector<Transcript::ToolDefinition> tools, std::string instructions)
    : model_(std::move(model)), tools_(std::move(tools)) {
    // An instructions entry is added only when there is text or at least one tool. The tool
    // definitions are copied into it and also kept in tools_ for every request.
    if (!instructions.empty() || !tools_.empty()) {
        Transcript::Instructions entry;
        if (!instructions.empty()) entry.segments.push_back(Transcript::TextSegment{std::move(instructions)});
        entry.toolDefinitions = tools_;
        transcript_.entries.push_back(std::move(entry));
    }
}

GeneratedContent LanguageModelSession::respond(const std::string& prompt, const GenerationSchema& schema,
                                               bool /*includeSchemaInPrompt*/, const GenerationOptions& options,
                                               std::stop_token stop) {
    LanguageModelExecutorGenerationRequest request;
    request.id = newRequestID();
    request.transcript = transcript_;
    request.transcript.entries.push_back(Transcript::Prompt{{Transcript::TextSegment{prompt}}});
    request.generationOptions = options;
    request.enabledToolDefinitions = tools_;
    request.schema = schema;
    request.stop = stop;

    ReplyCollector reply;
    model_->makeExecutor()->respond(request, *model_, reply);

    // Parses without exceptions: an empty reply or a half-written object becomes a discarded value
    // and is reported as decodingFailure.
    nlohmann::json value = nlohmann::json::parse(reply.text, nullptr, false);
    if (value.is_discarded()) throw GenerationError(GenerationError::Kind::decodingFailure);
    GeneratedContent content(value);

    // request is not used again, so its transcript, which already ends with the prompt, can be
    // moved in instead of copied.
    transcript_ = std::move(request.transcript);
    transcript_.entries.push_back(Transcript::Response{{Transcript::StructuredSegment{content}}});
    return content;
}

}  // namespace platform::languagemodel
