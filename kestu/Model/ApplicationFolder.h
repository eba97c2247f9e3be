// Where Kestu keeps its files: the database, the meeting recordings and the speech models all
// live in one application folder, so every part of the app must find the same one.
#pragma once

#include <filesystem>
#include <optional>

namespace kestu {

// The user's application-support directory: $XDG_DATA_HOME when it is an absolute path, else
// ".local/share" in the home folder ($HOME, else the user's account entry); absent when no home
// folder can be found.
std::optional<std::filesystem::path> applicationSupportDirectory();

// "Kestu" inside the given application-support directory, or inside the temporary directory
// when there is none.
std::filesystem::path applicationFolder(const std::optional<std::filesystem::path>& applicationSupport);

// "Kestu" inside the user's application-support directory, as found now.
std::filesystem::path applicationFolder();

} // namespace kestu
