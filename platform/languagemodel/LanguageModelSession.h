#pragma once

// A conversation with one language model: instructions, then prompts and the model's replies.
// A structured reply is asked for with a Generable type: the type's schema travels with the
// request and the joined reply text is decoded into the type.

#include "platform/languagemodel/LanguageModel.h"

#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::languagemodel {

// A reply the session could not use.
class GenerationError : public std::runtime_error {
public:
    enum class Kind { decodingFailure };
    explicit GenerationError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

template <typename Content>
struct Response {
    Content content;
};

// Not thread-safe: one request at a time.
class LanguageModelSession {
public:
    LanguageModelSession(std::shared_ptr<const LanguageModel> model,
                         std::vector<Transcript::ToolDefinition> tools = {}, std::string instructions = {});

    const Transcript& transcript() const { return transcript_; }

    // The reply as generated content following the schema. The schema is sent as the request's
    // schema; includeSchemaInPrompt adds no text, since models of this layer receive the schema
    // itself. Fails with GenerationError::decodingFailure when the reply is not JSON, and with
    // whatever the model's executor reports.
    GeneratedContent respond(const std::string& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                             const GenerationOptions& options, std::stop_token stop = {});

    template <typename T>
    Response<T> respond(const std::string& prompt, bool includeSchemaInPrompt, const GenerationOptions& options,
                        std::stop_token stop = {}) {
        GeneratedContent content = respond(prompt, Generable<T>::generationSchema(), includeSchemaInPrompt, options, stop);
        try {
            return Response<T>{Generable<T>::fromGeneratedContent(content)};
        } catch (const std::exception&) {
            throw GenerationError(GenerationError::Kind::decodingFailure);
        }
    }

private:
    std::shared_ptr<const LanguageModel> model_;
    std::vector<Transcript::ToolDefinition> tools_;
    Transcript transcript_;
};

}  // namespace platform::languagemodel
