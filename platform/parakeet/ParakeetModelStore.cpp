// The recognizer's model store: where each model's archive lives, whether it is there and usable,
// and fetching it from the model hub.

#include <algorithm>
#include <exception>
#include <system_error>

#include "platform/hub/HubClient.h"
#include "platform/files/PrivateFiles.h"
#include "platform/nemo/NemoArchive.h"
#include "platform/nemo/NemoConfig.h"
#include "platform/nemo/SentencePieceTokenizer.h"
#include "platform/parakeet/ParakeetEncoderFile.h"
#include "platform/parakeet/ParakeetRecognizer.h"
#include "platform/parakeet/ParakeetTensorLayout.h"

namespace platform::parakeet {

namespace fs = std::filesystem;

std::string repositoryOf(Model model) {
    switch (model) {
        case Model::tdt110M: return "nvidia/parakeet-tdt_ctc-110m";
        case Model::tdtV2: return "nvidia/parakeet-tdt-0.6b-v2";
        case Model::tdtV3: return "nvidia/parakeet-tdt-0.6b-v3";
        case Model::tdtJapanese: return "nvidia/parakeet-tdt_ctc-0.6b-ja";
    }
    throw RecognizerError("Unknown Parakeet model");
}

fs::path modelFile(const ModelStore& store, Model model) {
    return hub::HubClient::repositoryFolder(store.root, repositoryOf(model)) / "model.nemo";
}

fs::path encoderFile(const ModelStore& store, Model model) {
    return modelFile(store, model).replace_filename("model.encoder-int8");
}

namespace {

bool isNonEmptyFile(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || ec) return false;
    const auto size = fs::file_size(file, ec);
    return !ec && size > 0;
}

// The archive's own check: archive, configuration, tokenizer and tensor shapes.
bool isArchiveValid(const fs::path& file) {
    try {
        const nemo::NemoArchive archive = nemo::NemoArchive::open(file);
        const std::string configText = archive.configText();
        const nemo::NemoConfig config = nemo::NemoConfig::parse(configText);

        const auto tokenizerBytes = archive.read(archive.resolveArtifact(config.text("tokenizer.model_path")));
        const auto tokenizer = nemo::SentencePieceTokenizer::fromBytes(tokenizerBytes.text());
        if (config.has("decoder.vocab_size") && config.integer("decoder.vocab_size") != tokenizer.size()) return false;

        // The checkpoint's pickle is read; the tensor data are not touched.
        const inference::TorchCheckpoint checkpoint = archive.checkpoint();
        for (const auto& [name, shape] : expectedTensorShapes(configText)) {
            if (!checkpoint.contains(name)) return false;
            const auto& info = checkpoint.info(name);
            if (info.shape != shape || info.type == inference::CheckpointType::I64) return false;
        }
        return true;
    } catch (const nemo::NemoIOError& e) {
        throw RecognizerError(e.what());
    } catch (const nemo::NemoError&) {
        return false;  // a damaged archive, configuration, tokenizer or checkpoint
    } catch (const RecognizerError&) {
        return false;  // a configuration of a network this engine does not run
    }
}

}  // namespace

bool isModelPresent(const ModelStore& store, Model model, EncoderPrecision precision) {
    return isNonEmptyFile(modelFile(store, model)) &&
           (precision == EncoderPrecision::float32 || isNonEmptyFile(encoderFile(store, model)));
}

bool isModelValid(const ModelStore& store, Model model, EncoderPrecision precision) {
    const fs::path archive = modelFile(store, model);
    if (!isArchiveValid(archive)) return false;
    if (precision == EncoderPrecision::float32) return true;
    const fs::path encoder = encoderFile(store, model);
    try {
        openEncoderFile(encoder, archive, nemo::NemoArchive::open(archive).configText());
        return true;
    } catch (const inference::QuantisedWeightFileIOError& e) {
        // A missing 8-bit encoder is one to make again, not a library that cannot be read.
        std::error_code ec;
        if (fs::symlink_status(encoder, ec).type() == fs::file_type::not_found) return false;
        throw RecognizerError(e.what());
    } catch (const nemo::NemoIOError& e) {
        throw RecognizerError(e.what());
    } catch (const std::exception&) {
        return false;  // damaged, of another format, or made from another archive
    }
}

namespace {

// The repository's archive: the one named after the repository, else its only root `.nemo`
// (one repository renamed its file).
std::string archiveName(const std::vector<std::string>& files, const std::string& repository) {
    const std::string preferred = repository.substr(repository.find('/') + 1) + ".nemo";
    std::vector<std::string> candidates;
    for (const std::string& f : files) {
        if (f.find('/') == std::string::npos && f.size() > 5 && f.compare(f.size() - 5, 5, ".nemo") == 0) {
            candidates.push_back(f);
        }
    }
    if (std::find(candidates.begin(), candidates.end(), preferred) != candidates.end()) return preferred;
    if (candidates.size() == 1) return candidates.front();
    if (candidates.empty()) throw RecognizerError("The repository " + repository + " holds no .nemo model");
    throw RecognizerError("The repository " + repository + " holds several .nemo models");
}

}  // namespace

namespace {

void fetchArchive(const ModelStore& store, Model model, const std::function<void(double)>& progress,
                  std::stop_token stop) {
    const std::string repository = repositoryOf(model);
    const fs::path destination = modelFile(store, model);
    try {
        hub::HubSettings settings;
        if (!store.hubBaseURL.empty()) settings.baseAddress = store.hubBaseURL;
        settings.accessToken = store.accessToken;
        const hub::HubClient client(settings);
        const std::string name = archiveName(client.listFiles(repository, "main", stop), repository);
        files::createPrivateFolders(destination.parent_path());
        // The hub client writes beside the destination and renames into place when complete, so a
        // present archive is replaced only by a whole, verified one.
        client.downloadFile(repository, name, destination, progress, stop);
    } catch (const hub::HubError& e) {
        if (e.kind() == hub::HubErrorKind::cancelled) throw CancelledError(e.what());
        // The hub's failure stays inside, for callers that tell its kinds apart.
        std::throw_with_nested(RecognizerError(e.what()));
    } catch (const fs::filesystem_error& e) {
        throw RecognizerError(std::string("Cannot store the model: ") + e.what());
    }
}

}  // namespace

void downloadModel(const ModelStore& store, Model model, bool force, EncoderPrecision precision,
                   const std::function<void(double)>& progress, std::stop_token stop) {
    if (!force && isModelPresent(store, model, precision)) return;
    const bool archivePresent = isModelPresent(store, model, EncoderPrecision::float32);
    if (precision == EncoderPrecision::float32) {
        fetchArchive(store, model, progress, stop);
        return;
    }
    // The 8-bit encoder is made from the archive present when that checks out (an absent, damaged
    // or stale 8-bit encoder is made again, without fetching 2.5 GB anew); otherwise the archive is
    // fetched first.
    bool fetch = !archivePresent;
    if (archivePresent) {
        try {
            fetch = !isArchiveValid(modelFile(store, model));
        } catch (const RecognizerError&) {
            fetch = true;
        }
    }
    // The fetch takes the larger part of the progress, converting the rest.
    const double fetchShare = fetch ? 0.9 : 0.0;
    if (fetch) {
        fetchArchive(store, model, [&](double f) { if (progress) progress(fetchShare * f); }, stop);
    }
    writeEncoderFile(modelFile(store, model), encoderFile(store, model),
                     [&](double f) { if (progress) progress(fetchShare + (1.0 - fetchShare) * f); }, stop);
}

}  // namespace platform::parakeet
