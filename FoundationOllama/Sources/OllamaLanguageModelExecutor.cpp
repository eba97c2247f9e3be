/*
 * Maps one generation request onto a streamed Ollama chat, and the reply chunks onto channel
 * events. respond checks reasoning and tool support against the model, then fills the chat's think
 * flag, format, tools, messages, options, model and keep-alive before streaming. Each chunk passes
 * through emitChunk, which threads an OutputState from chunk to chunk to remember the last entry
 * written and a tool call held until the final chunk. In required tool mode the whole stream is
 * gathered first and emitted only if some chunk carries a tool call; client, transport and stop
 * failures become language-model errors on the way out.
 */
#include "FoundationOllama/Sources/OllamaLanguageModelExecutor.h"

#include "FoundationOllama/Sources/FoundationOllamaError.h"
#include "FoundationOllama/Sources/OllamaLanguageModel.h"
#include "FoundationOllama/Sources/OllamaTranscriptConversion.h"
#include "platform/http/HttpClient.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace foundation_ollama {

namespace {

using Event = lm::GenerationEvent;
using ollama::JSONValue;
using platform::http::TransportError;
using platform::http::TransportErrorCode;

// Each entry gets its own event ID by appending this suffix to the request's ID, so request "r1"
// writes reasoning to "r1-reasoning" and the reply to "r1-response"; the trailing returns are
// reached only for values outside the enum.
const char* suffix(OllamaLanguageModelExecutor::OutputEntry entry) {
    switch (entry) {
        case OllamaLanguageModelExecutor::OutputEntry::reasoning: return "-reasoning";
        case OllamaLanguageModelExecutor::OutputEntry::response: return "-response";
        case OllamaLanguageModelExecutor::OutputEntry::toolCalls: return "-tools";
    }
    return "-response";
}

Event::Entry eventEntry(OllamaLanguageModelExecutor::OutputEntry entry) {
    switch (entry) {
        case OllamaLanguageModelExecutor::OutputEntry::reasoning: return Event::Entry::reasoning;
        case OllamaLanguageModelExecutor::OutputEntry::response: return Event::Entry::response;
        case OllamaLanguageModelExecutor::OutputEntry::toolCalls: return Event::Entry::toolCalls;
    }
    return Event::Entry::response;
}

void send(lm::LanguageModelExecutorGenerationChannel& channel, OllamaLanguageModelExecutor::OutputEntry entry,
          const std::string& requestID, Event::Action action) {
    channel.send(Event{eventEntry(entry), requestID + suffix(entry), std::move(action)});
}

// The seed is written as a signed 64-bit value, so larger unsigned seeds are capped at the largest
// int64 instead of wrapping negative; 42 stays 42, while 2^64-1 becomes 9223372036854775807.
std::int64_t clampedSeed(std::uint64_t seed) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(seed, largest));
}

bool hasToolCall(const std::vector<ollama::ChatResponse>& chunks) {
    for (const auto& chunk : chunks) {
        if (!chunk.message.toolCalls.empty()) return true;
    }
    return false;
}

}  // namespace

// Starts from the configured base and overwrites keys; the sampling mode is applied after
// temperature, so greedy sampling with a temperature of 0.7 still sends 0.0.
OllamaOptions OllamaLanguageModelExecutor::ollamaOptions(const lm::GenerationOptions& options, const OllamaOptions& base) {
    OllamaOptions result = base;
    if (options.temperature) result["temperature"] = JSONValue(*options.temperature);
    if (options.maximumResponseTokens) result["num_predict"] = JSONValue(*options.maximumResponseTokens);
    if (const auto& sampling = options.samplingMode) {
        using Kind = lm::GenerationOptions::SamplingMode::Kind;
        switch (sampling->kind) {
            case Kind::greedy: result["temperature"] = JSONValue(0.0); break;
            case Kind::randomTopK: result["top_k"] = JSONValue(sampling->topK); break;
            case Kind::randomProbabilityThreshold: result["top_p"] = JSONValue(sampling->probabilityThreshold); break;
        }
        // A seed is written only for the random modes, so any seed given with greedy sampling is
        // dropped.
        if (sampling->kind != Kind::greedy && sampling->seed) result["seed"] = JSONValue(clampedSeed(*sampling->seed));
    }
    return result;
}

OllamaLanguageModelExecutor::OutputState OllamaLanguageModelExecutor::emitChunk(
    const ollama::ChatResponse& chunk, OutputState state, const lm::LanguageModelExecutorGenerationRequest& request,
    lm::LanguageModelExecutorGenerationChannel& channel) {
    const std::string& id = request.id;
    // Thinking and content in one chunk are sent in that order, so lastEntry ends as response when
    // a chunk carries both.
    if (chunk.message.thinking && !chunk.message.thinking->empty()) {
        send(channel, OutputEntry::reasoning, id, Event::AppendText{*chunk.message.thinking, std::nullopt, 0});
        state.lastEntry = OutputEntry::reasoning;
    }
    if (!chunk.message.content.empty()) {
        send(channel, OutputEntry::response, id, Event::AppendText{chunk.message.content, std::nullopt, 0});
        state.lastEntry = OutputEntry::response;
    }
    for (const auto& call : chunk.message.toolCalls) {
        // Only one tool call per generation can be carried: a second call, in the same chunk or a
        // later one, fails the whole generation instead of replacing the first.
        if (state.pendingToolCall) throw FoundationOllamaError::parallelToolCallsUnsupported();
        state.pendingToolCall = PendingToolCall{call.name, jsonText(call.arguments)};
    }
    if (chunk.done) {
        // The held tool call is written once, on the done chunk, with the fixed suffix "-tool-0",
        // since this state holds a single call.
        if (state.pendingToolCall) {
            send(channel, OutputEntry::toolCalls, id,
                 Event::ToolCall{id + "-tool-0", state.pendingToolCall->name,
                                 Event::AppendArguments{state.pendingToolCall->arguments, 0}});
            state.pendingToolCall.reset();
            state.lastEntry = OutputEntry::toolCalls;
        }
        // Metadata and usage go to whichever entry was written last, and are not sent at all when
        // no text or tool call appeared; missing token counts are reported as 0.
        if (state.lastEntry) {
            // The server echoes the model's name; read it as an identifier's text when it is one.
            const auto model = ollama::ModelIdentifier::parse(chunk.model);
            send(channel, *state.lastEntry, id,
                 Event::UpdateMetadata{{{"model", model ? model->text() : chunk.model}, {"requestID", id}}});
            send(channel, *state.lastEntry, id,
                 Event::UpdateUsage{{chunk.promptEvalCount.value_or(0), 0}, {chunk.evalCount.value_or(0), 0}, {}});
        }
        state.pendingToolCall.reset();
    }
    return state;
}

void OllamaLanguageModelExecutor::respond(const lm::LanguageModelExecutorGenerationRequest& request,
                                          const lm::LanguageModel& model,
                                          lm::LanguageModelExecutorGenerationChannel& channel) {
    // The generic interface hands over any language model, so the concrete type is recovered here
    // before the typed overload runs.
    const auto* ollamaModel = dynamic_cast<const OllamaLanguageModel*>(&model);
    if (!ollamaModel) throw std::invalid_argument("An Ollama executor serves Ollama models only");
    respond(request, *ollamaModel, channel);
}

void OllamaLanguageModelExecutor::respond(const lm::LanguageModelExecutorGenerationRequest& request,
                                          const OllamaLanguageModel& model,
                                          lm::LanguageModelExecutorGenerationChannel& channel) {
    try {
        using ToolMode = lm::GenerationOptions::ToolCallingMode;
        const auto& options = request.generationOptions;
        ollama::ChatRequest chat;

        // Reasoning. Without "think" the server turns thinking on for every model that can
        // think, and the hidden reasoning then eats the reply's token limit: switch it off.
        if (request.contextOptions.reasoningLevel) {
            // Asking for a reasoning level on a model that cannot switch thinking, gpt-oss
            // included, fails before any request is sent.
            if (!model.supportsReasoning()) {
                throw lm::LanguageModelError::unsupportedCapability(
                    lm::Capability::reasoning, "The selected Ollama model does not support reasoning.");
            }
            chat.think = true;
        } else if (model.ollamaCapabilities().contains("thinking")) {
            chat.think = false;
        }

        // Tools are sent only when calling is not disallowed and at least one tool is enabled;
        // with none enabled, a model lacking "tools" still works.
        const bool sendsTools = options.toolCallingMode != ToolMode::disallowed && !request.enabledToolDefinitions.empty();
        if (sendsTools && !model.ollamaCapabilities().contains("tools")) {
            throw lm::LanguageModelError::unsupportedCapability(lm::Capability::toolCalling,
                                                                "The selected Ollama model does not support tools.");
        }

        if (request.schema) {
            // A schema that cannot be turned into JSON is reported as an unsupported generation
            // guide naming that schema.
            try {
                chat.format = jsonValue(*request.schema);
            } catch (const std::exception& error) {
                throw lm::LanguageModelError::unsupportedGenerationGuide(request.schema->name(), error.what());
            }
        }

        if (sendsTools) {
            std::vector<JSONValue> tools;
            for (const auto& definition : request.enabledToolDefinitions) {
                try {
                    tools.push_back(OllamaToolDefinition(definition).value);
                } catch (const std::exception& error) {
                    throw lm::LanguageModelError::unsupportedGenerationGuide(
                        std::nullopt, std::string("An Ollama tool schema could not be created: ") + error.what());
                }
            }
            chat.tools = std::move(tools);
        }

        chat.messages = chatMessages(model, request.transcript);
        chat.options = ollamaOptions(options, configuration_.options);
        chat.model = model.id();
        chat.keepAlive = configuration_.keepAlive;

        // Required mode buffers every chunk so that a reply with no tool call can be rejected
        // before anything reaches the channel; nothing is written until the stream ends.
        if (options.toolCallingMode == ToolMode::required) {
            std::vector<ollama::ChatResponse> chunks;
            configuration_.client->chatStream(
                chat, [&](const ollama::ChatResponse& chunk) { chunks.push_back(chunk); }, request.stop);
            if (request.stop.stop_requested()) throw lm::CancellationError();
            if (!hasToolCall(chunks)) throw FoundationOllamaError::requiredToolCallMissing();
            OutputState state;
            for (const auto& chunk : chunks) state = emitChunk(chunk, std::move(state), request, channel);
        } else {
            OutputState state;
            configuration_.client->chatStream(
                chat,
                [&](const ollama::ChatResponse& chunk) { state = emitChunk(chunk, std::move(state), request, channel); },
                request.stop);
        }
        // A stop is reported as a cancellation even when the stream call returned without
        // throwing.
        if (request.stop.stop_requested()) throw lm::CancellationError();
    } catch (const lm::CancellationError&) {
        throw lm::CancellationError();
    } catch (const ollama::ClientError& error) {
        // Only an HTTP 429 becomes a rate-limit error; every other client error is rethrown
        // unchanged.
        if (error.kind() == ollama::ClientError::Kind::responseFailed && error.statusCode() == 429) {
            throw lm::LanguageModelError::rateLimited(std::nullopt, error.detail());
        }
        throw;
    } catch (const TransportError& error) {
        // Timeouts and cancellations map to their language-model counterparts; other transport
        // codes propagate as they are.
        if (error.code() == TransportErrorCode::timedOut) throw lm::LanguageModelError::timeout(error.what());
        if (error.code() == TransportErrorCode::cancelled) throw lm::CancellationError();
        throw;
    }
}

}  // namespace foundation_ollama

// Hashes the same three things equality compares: the client pointer, each option's key and dumped
// value in map order, and the keep-alive's wire value, so equal configurations hash alike.
std::size_t std::hash<foundation_ollama::OllamaLanguageModelExecutor::Configuration>::operator()(
    const foundation_ollama::OllamaLanguageModelExecutor::Configuration& configuration) const noexcept {
    std::size_t hash = std::hash<const void*>()(configuration.clientID());
    // Each value is mixed into the running hash with a constant and shifts, so the order in which
    // values arrive changes the result.
    auto combine = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    for (const auto& [key, value] : configuration.options) {
        combine(std::hash<std::string>()(key));
        try {
            combine(std::hash<std::string>()(value.dump()));
        } catch (...) {
            combine(0);  // a number JSON cannot carry: equal options still hash alike
        }
    }
    const auto keepAlive = configuration.keepAlive.wireValue();
    combine(std::hash<std::string>()(keepAlive ? keepAlive->dump() : std::string()));
    return hash;
}
