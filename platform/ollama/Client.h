#pragma once

// A client for the Ollama server's public HTTP API: installed models, one model's details, chat
// and streamed chat. Every call blocks the calling thread and can be cancelled with a stop token.
//
// Failures: platform::http::TransportError when the server cannot be reached or the exchange is
// cut (its code tells a refused connection from a lost one or a time-out), or ClientError of one
// of four kinds.

#include "platform/ollama/Values.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::ollama {

class ClientError : public std::runtime_error {
public:
    enum class Kind {
        requestFailed,   // the request could not be built
        responseFailed,  // the server answered with an error status or an "error" object
        decodingFailed,  // the answer could not be read
        unexpected,      // anything else
    };

    ClientError(Kind kind, std::string detail, std::optional<int> statusCode = std::nullopt);

    Kind kind() const noexcept { return kind_; }
    // The HTTP status of the answer, for response and decoding failures.
    std::optional<int> statusCode() const noexcept { return statusCode_; }
    // The detail text (response and decoding failures) or message (the two other kinds).
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
    std::optional<int> statusCode_;
};

struct ClientConfiguration {
    std::string host;       // base URL of the server, such as "http://localhost:11434"
    std::string userAgent;  // sent with every request when not empty
    // Longest silence of the server on listing and showing models.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
    // Longest silence on a chat. A model on a CPU-only machine can think for minutes before it
    // answers a long prompt, and a chat that is not streamed says nothing until it is done.
    std::chrono::milliseconds generationTimeout = std::chrono::minutes(30);
};

class Client {
public:
    explicit Client(ClientConfiguration configuration);

    const ClientConfiguration& configuration() const { return configuration_; }

    // GET /api/tags
    std::vector<ListedModel> listModels(std::stop_token stop = {}) const;
    // POST /api/show
    ModelInformation showModel(const ModelIdentifier& model, std::stop_token stop = {}) const;
    // POST /api/chat with "stream": false
    ChatResponse chat(const ChatRequest& request, std::stop_token stop = {}) const;
    // POST /api/chat with "stream": true; calls onChunk for every chunk of the newline-delimited
    // reply as it arrives. An "error" line inside the stream fails with a response failure. An
    // exception thrown by onChunk ends the stream and reaches the caller unchanged.
    void chatStream(const ChatRequest& request, const std::function<void(const ChatResponse&)>& onChunk,
                    std::stop_token stop = {}) const;

private:
    ClientConfiguration configuration_;
};

}  // namespace platform::ollama
