#pragma once

// What the Ollama server is sent, made from the language-model layer's own terms: chat messages
// from a session transcript, function tools from tool definitions, JSON values from generated
// content and schemas, and PNG data from images.

#include "platform/languagemodel/Transcript.h"
#include "platform/ollama/Values.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace foundation_ollama {

class OllamaLanguageModel;

// A function tool as the server expects it in the request's "tools" list.
struct OllamaToolDefinition {
    // Fails when the tool's parameter schema cannot be written as JSON.
    explicit OllamaToolDefinition(const platform::languagemodel::Transcript::ToolDefinition& definition);

    platform::ollama::JSONValue value;
};

// The transcript as chat messages. Fails with LanguageModelError for content the server cannot
// take and with FoundationOllamaError for tool calls and images it cannot carry.
std::vector<platform::ollama::ChatMessage> chatMessages(const OllamaLanguageModel& model,
                                                        const platform::languagemodel::Transcript& transcript);

// The text and PNG images of an entry's segments.
std::pair<std::string, std::vector<std::vector<std::uint8_t>>> segmentContent(
    const std::vector<platform::languagemodel::Transcript::Segment>& segments, const OllamaLanguageModel& model,
    const platform::languagemodel::Transcript::Entry& entry);

// Generated content as a JSON value; fails with std::invalid_argument when it is not JSON.
platform::ollama::JSONValue jsonValue(const platform::languagemodel::GeneratedContent& content);
// A schema as a JSON value; fails with std::invalid_argument when it cannot be written.
platform::ollama::JSONValue jsonValue(const platform::languagemodel::GenerationSchema& schema);
// Compact JSON text.
std::string jsonText(const platform::ollama::JSONValue& value);

// Fails with FoundationOllamaError::imageEncodingFailed.
std::vector<std::uint8_t> pngData(const platform::languagemodel::ImageAttachment& image);

}  // namespace foundation_ollama
