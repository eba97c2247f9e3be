#pragma once

// Fakes of the AI interfaces for tests: a provider, a registry with scripted replies, and a server
// runtime that records its calls.

#include "kestu/AI/AIProvider.h"
#include "kestu/AI/OllamaServerRuntime.h"
#include "kestu/Model/AIFailure.h"

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestu::testing {

// The failure of the given type that the call throws; absent when it returns or throws another.
template <typename Failure, typename Call>
std::optional<Failure> failureOf(Call call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure;
    } catch (...) {
    }
    return std::nullopt;
}

class FakeProvider : public AIProvider {
public:
    explicit FakeProvider(std::string id, std::string name) {
        descriptor_.id = AIProviderID(std::move(id));
        descriptor_.name = std::move(name);
    }

    const AIProviderDescriptor& descriptor() const override { return descriptor_; }
    std::vector<AIModelDescriptor> listModels() override {
        if (failure) std::rethrow_exception(failure);
        return models;
    }
    AIModelDescriptor model(const AIModelID& id) override {
        if (failure) std::rethrow_exception(failure);
        for (const auto& model : models) {
            if (model.id == id) return model;
        }
        throw AIFailure::modelUnavailable(id);
    }
    std::string generate(const AIGenerationRequest& request) override {
        if (failure) std::rethrow_exception(failure);
        return "reply to " + request.modelID.rawValue;
    }

    std::vector<AIModelDescriptor> models;
    std::exception_ptr failure;

private:
    AIProviderDescriptor descriptor_;
};

// A registry whose one model has a scripted context window and whose generate answers with a
// scripted function; it records every request.
class ScriptedRegistry : public AIProviderRegistering {
public:
    std::vector<AIProviderDescriptor> providerDescriptors() override { return {}; }
    std::vector<AIModelDescriptor> models(const AIProviderID&) override { return {}; }
    AIModelDescriptor model(const AIProviderID& provider, const AIModelID& model) override {
        if (modelFailure) std::rethrow_exception(modelFailure);
        if (provider.rawValue != "ollama") throw AIFailure::providerUnavailable(provider);
        return AIModelDescriptor{model, model.rawValue, std::nullopt, contextWindowTokens};
    }
    std::string generate(const AIProviderID& provider, const AIGenerationRequest& request) override {
        if (provider.rawValue != "ollama") throw AIFailure::providerUnavailable(provider);
        std::lock_guard lock(mutex_);
        requests.push_back(request);
        return reply(request);
    }

    std::optional<std::int64_t> contextWindowTokens;
    std::exception_ptr modelFailure;
    std::function<std::string(const AIGenerationRequest&)> reply;
    std::vector<AIGenerationRequest> requests;

private:
    std::mutex mutex_;
};

class FakeServerRuntime : public OllamaServerManaging {
public:
    void ensureRunning(std::stop_token) override {
        ++ensureCalls;
        if (onEnsure) onEnsure();
    }
    void stopOwnedServer() override { ++stopCalls; }

    std::function<void()> onEnsure;
    std::atomic<int> ensureCalls = 0;
    std::atomic<int> stopCalls = 0;
};

}  // namespace kestu::testing
