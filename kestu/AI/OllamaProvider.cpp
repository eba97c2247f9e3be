/*
 * Implements the Ollama provider over the platform Ollama client. Listing, describing and
 * generating each run their client call through withServerRetry: after a connection failure it
 * asks the server runtime to start the server and repeats the call once. mappedFailure then turns
 * any escaping error into an AIFailure. generate records the model id under the mutex before
 * asking. releaseResources later sends each recorded model an unload chat and forgets it only when
 * that chat succeeds. Helpers convert the app's JSON values and message roles into the client's
 * types.
 */
#include "kestu/AI/OllamaProvider.h"

#include "kestu/Model/AIFailure.h"
#include "kestu/Model/UnicodeText.h"
#include "platform/http/HttpClient.h"

#include <algorithm>

namespace kestu {

namespace {

namespace ollama = platform::ollama;
using platform::http::TransportError;
using platform::http::TransportErrorCode;

// Joins size and quantization with a middle dot, e.g. "8B · Q4_K_M"; the separator is still there
// when either field is empty.
std::string detailsText(const ollama::ModelDetails& details) {
    return details.parameterSize + " \u00B7 " + details.quantizationLevel;
}

// The largest integer among the model information entries whose key ends with
// ".context_length"; numbers with a fraction and other kinds do not count.
std::optional<std::int64_t> contextLength(const std::map<std::string, ollama::JSONValue>& modelInfo) {
    static constexpr std::string_view suffix = ".context_length";
    std::optional<std::int64_t> largest;
    for (const auto& [key, value] : modelInfo) {
        if (!key.ends_with(suffix)) continue;
        // value_or(*integer) seeds the first match with itself, so entries of 4096 and then 131072
        // give 131072; with no matching integer entry the result stays empty.
        if (const auto* integer = value.asInteger()) largest = std::max(largest.value_or(*integer), *integer);
    }
    return largest;
}

// Copies recursively, so nested arrays and objects keep their structure; the return after the
// switch covers a kind outside the listed cases.
ollama::JSONValue toClientJSON(const AIJSONValue& value) {
    switch (value.kind()) {
        case AIJSONValue::Kind::boolean: return ollama::JSONValue(value.boolValue());
        case AIJSONValue::Kind::integer: return ollama::JSONValue(value.integerValue());
        case AIJSONValue::Kind::number: return ollama::JSONValue(value.numberValue());
        case AIJSONValue::Kind::string: return ollama::JSONValue(value.stringValue());
        case AIJSONValue::Kind::array: {
            ollama::JSONValue::Array array;
            for (const auto& element : value.arrayValue()) array.push_back(toClientJSON(element));
            return ollama::JSONValue(std::move(array));
        }
        case AIJSONValue::Kind::object: {
            ollama::JSONValue::Object object;
            for (const auto& [key, element] : value.objectValue()) object.emplace(key, toClientJSON(element));
            return ollama::JSONValue(std::move(object));
        }
        case AIJSONValue::Kind::null: return ollama::JSONValue(nullptr);
    }
    return ollama::JSONValue(nullptr);
}

ollama::Role toClientRole(AIMessageRole role) {
    switch (role) {
        case AIMessageRole::system: return ollama::Role::system;
        case AIMessageRole::assistant: return ollama::Role::assistant;
        case AIMessageRole::user: return ollama::Role::user;
    }
    return ollama::Role::user;
}

std::optional<ollama::ModelIdentifier> identifierFor(const AIModelID& id) {
    // An empty id is rejected before parsing, and callers turn the empty result into
    // modelUnavailable.
    if (id.rawValue.empty()) return std::nullopt;
    return ollama::ModelIdentifier::parse(id.rawValue);
}

// Every final failure that is not an AIFailure becomes AIFailure::provider; a failed server
// start-up keeps its own text.
AIFailure mappedFailure(const std::exception_ptr& error) {
    // Rethrowing lets the catches below sort the pending exception by type, and the first matching
    // catch wins. Any other exception falls through to the generic unavailable text.
    try {
        std::rethrow_exception(error);
    } catch (const AIFailure& failure) {
        return failure;
    } catch (const OllamaServerRuntimeError& failure) {
        return AIFailure::provider(failure.what());
    } catch (const ollama::ClientError& failure) {
        return AIFailure::provider(ollamaClientFailureText(failure));
    } catch (...) {
    }
    return AIFailure::provider("Ollama is unavailable and could not be started automatically");
}

bool isConnectionFailure(const TransportError& error) {
    // Only these two codes lead to a server start; timeouts and every other transport error are
    // rethrown unchanged.
    return error.code() == TransportErrorCode::cannotConnectToHost ||
           error.code() == TransportErrorCode::networkConnectionLost;
}

}  // namespace

const AIProviderDescriptor& ollamaProviderDescriptor() {
    // Built once on first use as a function-local static and shared by every provider instance.
    static const AIProviderDescriptor descriptor = [] {
        AIProviderDescriptor descriptor;
        descriptor.id = AIProviderID("ollama");
        descriptor.name = "Ollama";
        descriptor.modelsDescription = "Only models already installed in Ollama are shown";
        descriptor.setupTitle = "Get Ollama";
        descriptor.setupURL = OllamaProvider::setupURL;
        return descriptor;
    }();
    return descriptor;
}

std::string ollamaClientFailureText(const ollama::ClientError& error) {
    if (error.kind() == ollama::ClientError::Kind::decodingFailed) {
        return "Ollama returned a response that Kestu could not read";
    }
    return "Ollama could not complete the request. " + error.detail();
}

OllamaProvider::OllamaProvider(std::string baseURL, std::shared_ptr<OllamaServerManaging> serverRuntime,
                               Timeouts timeouts)
    : descriptor_(ollamaProviderDescriptor()),
      client_(ollama::ClientConfiguration{baseURL, userAgent, timeouts.request, timeouts.generation}),
      serverRuntime_(serverRuntime ? std::move(serverRuntime) : OllamaServerRuntime::live(baseURL)) {}

template <typename Call>
auto OllamaProvider::withServerRetry(Call call) -> decltype(call()) {
    // If the first call fails with any other exception, or with a transport error that is not a
    // connection failure, that error propagates unchanged. After a connection failure, errors from
    // ensureRunning or from the second call reach the caller.
    try {
        return call();
    } catch (const TransportError& error) {
        if (!isConnectionFailure(error)) throw;
    }
    serverRuntime_->ensureRunning();
    return call();  // final, whatever happens
}

std::vector<AIModelDescriptor> OllamaProvider::listModels() {
    try {
        const auto installed = withServerRetry([&] { return client_.listModels(); });
        std::vector<AIModelDescriptor> models;
        models.reserve(installed.size());
        for (const auto& entry : installed) {
            models.push_back(AIModelDescriptor{AIModelID(entry.name), entry.name, detailsText(entry.details), std::nullopt});
        }
        // stable_sort keeps the server's order for names that compare equal.
        std::stable_sort(models.begin(), models.end(),
                         [](const auto& a, const auto& b) { return localizedStandardCompare(a.name, b.name) < 0; });
        return models;
    } catch (...) {
        throw mappedFailure(std::current_exception());
    }
}

AIModelDescriptor OllamaProvider::model(const AIModelID& id) {
    try {
        const auto identifier = identifierFor(id);
        if (!identifier) throw AIFailure::modelUnavailable(id);
        const auto information = withServerRetry([&] { return client_.showModel(*identifier); });
        return AIModelDescriptor{id, id.rawValue, detailsText(information.details), contextLength(information.modelInfo)};
    } catch (const ollama::ClientError& error) {
        // A 404 from the show request means the server lacks that model, so it is reported the
        // same way as an unparsable id; other client errors get the generic mapping.
        if (error.kind() == ollama::ClientError::Kind::responseFailed && error.statusCode() == 404) {
            throw AIFailure::modelUnavailable(id);
        }
        throw mappedFailure(std::current_exception());
    } catch (...) {
        throw mappedFailure(std::current_exception());
    }
}

std::string OllamaProvider::generate(const AIGenerationRequest& request) {
    try {
        ollama::ChatRequest chat;
        for (const auto& message : request.messages) {
            ollama::ChatMessage converted;
            converted.role = toClientRole(message.role);
            converted.content = message.content;
            chat.messages.push_back(std::move(converted));
        }
        const auto identifier = identifierFor(request.modelID);
        if (!identifier) throw AIFailure::modelUnavailable(request.modelID);
        {
            // Recorded before asking, so that a model that failed to answer is still unloaded.
            std::lock_guard lock(mutex_);
            usedModelIDs_.insert(*identifier);
        }
        chat.model = *identifier;
        // Only a JSON-schema format constrains the reply; any other format sends no format field.
        if (request.responseFormat.kind() == AIResponseFormat::Kind::jsonSchema) {
            chat.format = toClientJSON(request.responseFormat.schema());
        }
        std::map<std::string, ollama::JSONValue> options{{"temperature", ollama::JSONValue(request.temperature)}};
        // Without it the server cuts a long prompt at its own default context, silently dropping
        // the instructions at its start.
        if (request.contextWindowTokens) options.emplace("num_ctx", ollama::JSONValue(*request.contextWindowTokens));
        chat.options = std::move(options);
        // Thinking is off, and after the reply the model stays loaded for two minutes, so a
        // following request within that time finds it loaded.
        chat.think = false;
        chat.keepAlive = ollama::KeepAlive::minutes(2);

        const auto reply = withServerRetry([&] { return client_.chat(chat); });
        // A reply of only whitespace fails as an invalid response instead of yielding empty text.
        const std::string_view text = trimmingWhitespaceAndNewlines(reply.message.content);
        if (text.empty()) throw AIFailure::invalidResponse();
        return std::string(text);
    } catch (...) {
        throw mappedFailure(std::current_exception());
    }
}

void OllamaProvider::releaseResources(std::stop_token stop) {
    // Works on a copy so the lock is not held across network calls; ids recorded during the loop
    // are left for a later release.
    std::set<ollama::ModelIdentifier> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = usedModelIDs_;
    }
    for (const auto& identifier : snapshot) {
        if (stop.stop_requested()) return;
        ollama::ChatRequest unload;
        unload.model = identifier;
        // A chat with no messages and no keep-alive asks the server to unload the model at once.
        unload.keepAlive = ollama::KeepAlive::none();
        try {
            client_.chat(unload);
        } catch (...) {
            continue;  // stays recorded: a later release tries again
        }
        // The lock is taken again for each model because generate may insert ids at the same time.
        std::lock_guard lock(mutex_);
        usedModelIDs_.erase(identifier);
    }
}

std::vector<std::string> OllamaProvider::usedModelIDs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    // Ids come out in the set's order, each in its text form.
    for (const auto& identifier : usedModelIDs_) ids.push_back(identifier.text());
    return ids;
}

}  // namespace kestu
