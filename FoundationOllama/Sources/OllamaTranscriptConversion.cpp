/*
 * Converts a transcript into Ollama chat messages in order. Instructions become system messages,
 * prompts become user messages and tool outputs become tool messages. Reasoning, responses and
 * tool calls are gathered into one pending assistant turn, which is flushed when another kind of
 * entry arrives or when the next piece would be out of order. Segment text is joined, structured
 * content is written as its JSON string, and images become PNG data and then base64. The JSON,
 * tool-definition and PNG helpers the executor uses live here too.
 */
#include "FoundationOllama/Sources/OllamaTranscriptConversion.h"

#include "FoundationOllama/Sources/FoundationOllamaError.h"
#include "FoundationOllama/Sources/OllamaLanguageModel.h"
#include "platform/http/Base64.h"
#include "platform/languagemodel/LanguageModel.h"
#include "platform/languagemodel/PNGWriter.h"

namespace foundation_ollama {

namespace {

using lm::Transcript;
using ollama::ChatMessage;
using ollama::JSONValue;
using ollama::Role;

lm::LanguageModelError unrepresentable(const Transcript::Entry& entry) {
    return lm::LanguageModelError::unsupportedTranscriptContent(
        {entry}, "The transcript contains content Ollama cannot represent.");
}

// The assistant turn being gathered: reasoning, then reply text, then tool calls.
struct PendingTurn {
    std::string response;
    std::string reasoning;
    std::vector<ollama::ToolCall> toolCalls;

    // A turn with nothing in it is never written as an empty assistant message.
    bool empty() const { return response.empty() && reasoning.empty() && toolCalls.empty(); }
};

void flushAssistantTurn(PendingTurn& pending, std::vector<ChatMessage>& messages) {
    if (pending.empty()) return;
    ChatMessage message;
    message.role = Role::assistant;
    message.content = std::move(pending.response);
    message.toolCalls = std::move(pending.toolCalls);
    if (!pending.reasoning.empty()) message.thinking = std::move(pending.reasoning);
    messages.push_back(std::move(message));
    // Reset after moving out, so the next turn starts empty instead of holding moved-from values.
    pending = PendingTurn{};
}

std::vector<std::string> base64Images(const std::vector<std::vector<std::uint8_t>>& images) {
    std::vector<std::string> encoded;
    for (const auto& image : images) encoded.push_back(platform::http::base64Encoded(image));
    return encoded;
}

// Text of an entry that must not carry images.
std::string textOnly(const std::vector<Transcript::Segment>& segments, const OllamaLanguageModel& model,
                     const Transcript::Entry& entry) {
    // Images are encoded before being refused, so a model without vision reports the missing
    // capability, and a model with vision reports unrepresentable content.
    auto [text, images] = segmentContent(segments, model, entry);
    if (!images.empty()) throw unrepresentable(entry);
    return text;
}

}  // namespace

OllamaToolDefinition::OllamaToolDefinition(const Transcript::ToolDefinition& definition) {
    JSONValue::Object function{{"name", definition.name},
                               {"description", definition.description},
                               {"parameters", jsonValue(definition.parameters)}};
    // The result has the shape {"type": "function", "function": {name, description, parameters}},
    // with the parameters parsed from the schema's JSON text.
    value = JSONValue(JSONValue::Object{{"type", "function"}, {"function", JSONValue(std::move(function))}});
}

std::pair<std::string, std::vector<std::vector<std::uint8_t>>> segmentContent(
    const std::vector<Transcript::Segment>& segments, const OllamaLanguageModel& model, const Transcript::Entry& entry) {
    std::string text;
    std::vector<std::vector<std::uint8_t>> images;
    for (const auto& segment : segments) {
        // Segments are joined with no separator, so text "a" followed by text "b" gives "ab".
        if (const auto* textSegment = std::get_if<Transcript::TextSegment>(&segment)) {
            text += textSegment->content;
        } else if (const auto* structured = std::get_if<Transcript::StructuredSegment>(&segment)) {
            text += structured->content.jsonString();
        } else if (const auto* attachment = std::get_if<Transcript::AttachmentSegment>(&segment)) {
            // Vision is checked only when an attachment appears, so a transcript without images
            // works on any model.
            if (!model.ollamaCapabilities().contains("vision")) {
                throw lm::LanguageModelError::unsupportedCapability(lm::Capability::vision,
                                                                    "The selected Ollama model does not support images.");
            }
            images.push_back(foundation_ollama::pngData(attachment->image));
        }
    }
    return {std::move(text), std::move(images)};
}

std::vector<ChatMessage> chatMessages(const OllamaLanguageModel& model, const Transcript& transcript) {
    std::vector<ChatMessage> messages;
    PendingTurn pending;
    for (const auto& entry : transcript.entries) {
        if (const auto* instructions = std::get_if<Transcript::Instructions>(&entry)) {
            flushAssistantTurn(pending, messages);
            auto [text, images] = segmentContent(instructions->segments, model, entry);
            messages.push_back(ChatMessage{Role::system, std::move(text), base64Images(images), {}, {}, {}});
        } else if (const auto* prompt = std::get_if<Transcript::Prompt>(&entry)) {
            flushAssistantTurn(pending, messages);
            auto [text, images] = segmentContent(prompt->segments, model, entry);
            messages.push_back(ChatMessage{Role::user, std::move(text), base64Images(images), {}, {}, {}});
        } else if (const auto* calls = std::get_if<Transcript::ToolCalls>(&entry)) {
            // Each tool-calls entry must hold exactly one call; zero or several fail, in keeping
            // with the single pending call the executor can emit.
            if (calls->calls.size() != 1) throw FoundationOllamaError::parallelToolCallsUnsupported();
            const auto& call = calls->calls.front();
            JSONValue arguments = jsonValue(call.arguments);
            // Arguments that parse but are not a JSON object, such as an array, are rejected, and
            // the error names the tool.
            if (!arguments.asObject()) throw FoundationOllamaError::invalidToolArguments(call.toolName);
            pending.toolCalls.push_back(ollama::ToolCall{call.toolName, std::move(arguments)});
        } else if (const auto* output = std::get_if<Transcript::ToolOutput>(&entry)) {
            flushAssistantTurn(pending, messages);
            messages.push_back(ChatMessage{Role::tool, textOnly(output->segments, model, entry), {}, {}, {}, {}});
        } else if (const auto* response = std::get_if<Transcript::Response>(&entry)) {
            // A second response starts a new assistant turn, so two responses in a row become two
            // messages rather than one joined text.
            if (!pending.response.empty()) flushAssistantTurn(pending, messages);
            pending.response += textOnly(response->segments, model, entry);
        } else if (const auto* reasoning = std::get_if<Transcript::Reasoning>(&entry)) {
            // Reasoning comes before reply and tool calls, so reasoning after either opens a new
            // turn; reasoning, response and a tool call, in that order, stay one message.
            if (!pending.response.empty() || !pending.toolCalls.empty()) flushAssistantTurn(pending, messages);
            pending.reasoning += textOnly(reasoning->segments, model, entry);
        }
    }
    // The last gathered assistant turn is written only here, after every entry has been read.
    flushAssistantTurn(pending, messages);
    return messages;
}

JSONValue jsonValue(const lm::GeneratedContent& content) { return JSONValue::parse(content.jsonString()); }

JSONValue jsonValue(const lm::GenerationSchema& schema) { return JSONValue::parse(schema.jsonString()); }

std::string jsonText(const JSONValue& value) { return value.dump(); }

std::vector<std::uint8_t> pngData(const lm::ImageAttachment& image) {
    try {
        // Only PNG writing failures become imageEncodingFailed; any other exception passes
        // through.
        return lm::pngData(image);
    } catch (const lm::PNGWritingError&) {
        throw FoundationOllamaError::imageEncodingFailed();
    }
}

}  // namespace foundation_ollama
