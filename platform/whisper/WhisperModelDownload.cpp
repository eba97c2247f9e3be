/*
 * Fetches one recognizer variant's configuration and weight files from the model hub into a local
 * per-variant folder. The variant name is first mapped to its public source repository; the folder
 * is then created and the three config files fetched. The weights are chosen from the repository's
 * file list: a single safetensors file, or the shards named by a downloaded index.
 */
#include "platform/whisper/WhisperModelDownload.h"
#include "platform/files/PrivateFiles.h"

#include <algorithm>
#include <map>

#include "platform/inference/SafeTensors.h"
#include "platform/whisper/WhisperConfig.h"

namespace platform::whisper {

namespace fs = std::filesystem;

std::optional<std::string> variantSourceRepository(const std::string& variant) {
    // This fixed table is the only source of known variants; any other name yields nothing.
    static const std::map<std::string, std::string> sources = {
        {"small_216MB", "openai/whisper-small"},
        {"large-v3-v20240930_turbo_632MB", "openai/whisper-large-v3-turbo"},
        {"large-v3-v20240930_626MB", "openai/whisper-large-v3"},
    };
    auto it = sources.find(variant);
    if (it == sources.end()) return std::nullopt;
    return it->second;
}

fs::path variantFolder(const fs::path& downloadBase, const std::string& modelRepository, const std::string& variant) {
    return hub::HubClient::repositoryFolder(downloadBase, modelRepository) / ("openai_whisper-" + variant);
}

fs::path downloadVariant(const hub::HubClient& hub, const std::string& variant, const fs::path& downloadBase,
                         const std::string& modelRepository, const hub::ProgressHandler& progress, std::stop_token stop) {
    const auto source = variantSourceRepository(variant);
    if (!source) throw WhisperModelError("Unknown Whisper model variant " + variant);
    const fs::path folder = variantFolder(downloadBase, modelRepository, variant);
    // The folder is created before the first download because every file is written straight into
    // it.
    files::createPrivateFolders(folder);
    for (const char* name : {"config.json", "generation_config.json", "preprocessor_config.json"}) {
        hub.downloadFile(*source, name, folder / name, {}, stop);
    }
    // The file listing decides the weight layout. A single model.safetensors wins over an index
    // when both are present.
    const auto files = hub.listFiles(*source, "main", stop);
    std::vector<std::string> weights;
    if (std::find(files.begin(), files.end(), "model.safetensors") != files.end()) {
        weights.push_back("model.safetensors");
    } else if (std::find(files.begin(), files.end(), "model.safetensors.index.json") != files.end()) {
        const fs::path index = folder / "model.safetensors.index.json";
        hub.downloadFile(*source, "model.safetensors.index.json", index, {}, stop);
        // The index is downloaded first and read locally; each shard it names is queued once per
        // index entry.
        for (const auto& [shard, names] : inference::readShardIndex(index)) weights.push_back(shard);
    } else {
        throw WhisperModelError(*source + " has no safetensors weights");
    }
    const double count = static_cast<double>(weights.size());
    for (size_t i = 0; i < weights.size(); ++i) {
        hub.downloadFile(*source, weights[i], folder / weights[i],
                         [&](double f) {
                             // Progress is measured over files: with 2 shards and the second half
                             // done, it reports (1 + 0.5) / 2 = 0.75. Per-file fractions are
                             // clamped so a bad report cannot push past the file's share.
                             if (progress) progress((static_cast<double>(i) + std::clamp(f, 0.0, 1.0)) / count);
                         },
                         stop);
    }
    // A final 1.0 is sent once all weights are in place.
    if (progress) progress(1.0);
    return folder;
}

}  // namespace platform::whisper
