#pragma once
// Downloading the recognizer's models from the model hub. Each model variant comes from the public
// repository that publishes it in the Transformers layout; its files are kept in one folder per
// variant, "openai_whisper-<variant>", inside the local folder of the model repository (the hub
// client's repositoryFolder(downloadBase, modelRepository)).

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/hub/HubClient.h"

namespace platform::whisper {

// The local grouping of the recognizer's models under a download base.
inline constexpr const char* kModelRepository = "openai";

// The public repository that serves a variant ("small_216MB" -> "openai/whisper-small"), or
// nothing for a variant this recognizer does not know.
std::optional<std::string> variantSourceRepository(const std::string& variant);

// repositoryFolder(downloadBase, modelRepository) / ("openai_whisper-" + variant).
std::filesystem::path variantFolder(const std::filesystem::path& downloadBase, const std::string& modelRepository,
                                    const std::string& variant);

// Downloads the configuration and weight files of `variant` (one model.safetensors, or the index
// and every shard it names) into its variant folder and returns that folder. Files already in
// place are fetched again. Progress runs from 0 to 1 over the weight files. Throws
// hub::HubError, WhisperModelError for an unknown variant, or inference::ModelFileError for an
// index that is unreadable or names a shard outside the folder.
std::filesystem::path downloadVariant(const hub::HubClient& hub, const std::string& variant,
                                      const std::filesystem::path& downloadBase, const std::string& modelRepository,
                                      const hub::ProgressHandler& progress = {}, std::stop_token stop = {});

}  // namespace platform::whisper
