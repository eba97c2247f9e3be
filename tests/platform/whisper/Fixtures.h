/*
 * Resolves a named model folder under the source tree's whisper fixtures.
 */
#pragma once
#include <filesystem>
#include <string>

inline std::filesystem::path fixtureFolder(const std::string& name) {
    return std::filesystem::path(KESTU_SOURCE_DIR) / "tests/platform/whisper/fixtures" / name;
}
