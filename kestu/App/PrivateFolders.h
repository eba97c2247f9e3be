// Kestu's folders kept to their owner at every start: the library, the recordings, the models,
// the settings and Kestu's cache. Files left readable by others (by an earlier version, or copied in) are made
// private, and what changed is written to the log.
#pragma once

#include "kestu/App/AppDependencies.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kestu {

struct PrivateFoldersOutcome {
    std::vector<std::string> log;  // one line per folder or file made private
    std::string warning;           // empty, or what could not be made private and what to do
};

// The folders that hold `environment`'s files, none inside another.
std::vector<std::filesystem::path> privateFolders(const AppEnvironment& environment);

// Makes every folder of `privateFolders(environment)` that exists private, with its contents.
PrivateFoldersOutcome makeFoldersPrivate(const AppEnvironment& environment);

}  // namespace kestu
