/*
 * Turns the server's model listing into OllamaLanguageModel values and derives the capabilities
 * each one declares. installedModels and installedModel both list the models, parse each listed
 * name into an identifier and ask the server to show a model, keeping it only when its shown
 * capabilities include "completion". The listed date, size, digest and details and the shown
 * capabilities are copied into the model together with one executor configuration, from which
 * makeExecutor builds a fresh executor on each call.
 */
#include "FoundationOllama/Sources/OllamaLanguageModel.h"

#include "FoundationOllama/Sources/FoundationOllamaError.h"

#include <algorithm>
#include <cctype>

namespace foundation_ollama {

namespace {

// Lowers case byte by byte through std::tolower, so model names and families compare without
// regard to case.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::shared_ptr<const OllamaLanguageModel> modelValue(const ollama::ModelIdentifier& id, const ollama::ListedModel& listed,
                                                      const ollama::ModelInformation& shown,
                                                      const OllamaLanguageModelExecutor::Configuration& configuration) {
    return std::make_shared<const OllamaLanguageModel>(
        id, listed.modifiedAt, listed.size, listed.digest, listed.details,
        std::set<std::string>(shown.capabilities.begin(), shown.capabilities.end()), configuration);
}

// Only the literal capability string "completion" counts; a model shown without it is skipped by
// the listing and rejected by look-up.
bool canComplete(const ollama::ModelInformation& shown) {
    return std::find(shown.capabilities.begin(), shown.capabilities.end(), "completion") != shown.capabilities.end();
}

}  // namespace

OllamaLanguageModel::OllamaLanguageModel(ollama::ModelIdentifier id, std::string modifiedAt, std::int64_t size,
                                         std::string digest, ollama::ModelDetails details,
                                         std::set<std::string> ollamaCapabilities,
                                         OllamaLanguageModelExecutor::Configuration executorConfiguration)
    : id_(std::move(id)),
      modifiedAt_(std::move(modifiedAt)),
      size_(size),
      digest_(std::move(digest)),
      details_(std::move(details)),
      ollamaCapabilities_(std::move(ollamaCapabilities)),
      executorConfiguration_(std::move(executorConfiguration)) {}

bool OllamaLanguageModel::supportsReasoning() const {
    // Both the model name and the family are checked, so a gpt-oss model is excluded whether it is
    // found by a name such as "GPT-OSS" or only by its family "gptoss".
    return ollamaCapabilities_.contains("thinking") && lowercased(id_.model) != "gpt-oss" &&
           lowercased(details_.family) != "gptoss";
}

lm::LanguageModelCapabilities OllamaLanguageModel::capabilities() const {
    // Guided generation is always declared; the others follow the server's strings, so a model
    // shown with "tools" and "vision" but not "thinking" gets guided generation, tool calling and
    // vision.
    lm::LanguageModelCapabilities capabilities{{lm::Capability::guidedGeneration}};
    if (ollamaCapabilities_.contains("tools")) capabilities.capabilities.push_back(lm::Capability::toolCalling);
    if (supportsReasoning()) capabilities.capabilities.push_back(lm::Capability::reasoning);
    if (ollamaCapabilities_.contains("vision")) capabilities.capabilities.push_back(lm::Capability::vision);
    return capabilities;
}

std::unique_ptr<lm::LanguageModelExecutor> OllamaLanguageModel::makeExecutor() const {
    return std::make_unique<OllamaLanguageModelExecutor>(executorConfiguration_);
}

std::vector<std::shared_ptr<const OllamaLanguageModel>> installedModels(std::shared_ptr<const ollama::Client> client,
                                                                        OllamaOptions options, ollama::KeepAlive keepAlive) {
    // Built once and copied into every model, so all listed models share the same client pointer,
    // options and keep-alive.
    const OllamaLanguageModelExecutor::Configuration configuration{client, std::move(options), keepAlive};
    std::vector<std::shared_ptr<const OllamaLanguageModel>> models;
    for (const auto& listed : client->listModels()) {
        // A name the client cannot read cannot be asked for either: leave it out.
        const auto id = ollama::ModelIdentifier::parse(listed.name);
        if (!id) continue;
        const auto shown = client->showModel(*id);
        if (canComplete(shown)) models.push_back(modelValue(*id, listed, shown, configuration));
    }
    return models;
}

std::shared_ptr<const OllamaLanguageModel> installedModel(const ollama::ModelIdentifier& id,
                                                          std::shared_ptr<const ollama::Client> client,
                                                          OllamaOptions options, ollama::KeepAlive keepAlive) {
    const std::string wanted = lowercased(id.text());
    const auto listing = client->listModels();
    // The first listed model whose parsed name matches after lower-casing both sides wins; the
    // listed identifier, not the asked one, is kept, so the model carries the server's spelling.
    std::optional<std::pair<ollama::ModelIdentifier, ollama::ListedModel>> match;
    for (const auto& listed : listing) {
        const auto listedID = ollama::ModelIdentifier::parse(listed.name);
        if (listedID && lowercased(listedID->text()) == wanted) {
            match.emplace(*listedID, listed);
            break;
        }
    }
    if (!match) throw FoundationOllamaError::modelNotInstalled(id.text());
    // The show request uses the identifier as asked; the case-folded match above only established
    // that it is installed.
    const auto shown = client->showModel(id);
    if (!canComplete(shown)) throw FoundationOllamaError::modelDoesNotSupportCompletion(id.text());
    return modelValue(match->first, match->second, shown,
                      OllamaLanguageModelExecutor::Configuration{std::move(client), std::move(options), keepAlive});
}

}  // namespace foundation_ollama
