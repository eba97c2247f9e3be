/*
 * Finds the outermost distinct folders an AppEnvironment names and passes each one to
 * platform::files::makePrivate. Every permission change reported becomes one log line. Folders
 * with problems are gathered into one warning that lists each problem and gives a quoted chmod
 * command for each such folder.
 */
#include "kestu/App/PrivateFolders.h"

#include "platform/files/PrivateFiles.h"

#include <algorithm>

namespace kestu {

namespace fs = std::filesystem;

namespace {

// Decides by path text alone, without touching the disk. /a/b against /a gives "b", so it is
// inside; /ab against /a gives "../ab", so it is outside. An empty result, when no relative path
// can be formed, counts as outside.
bool isInside(const fs::path& item, const fs::path& folder) {
    const fs::path relative = item.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// Wraps the path in single quotes for a shell and turns each quote inside it into '\'' so the
// command still reads as one word: a folder named it's becomes 'it'\''s'.
std::string quoted(const fs::path& path) {
    std::string text = "'";
    for (const char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

}  // namespace

std::vector<fs::path> privateFolders(const AppEnvironment& environment) {
    std::vector<fs::path> folders;
    for (const fs::path& folder :
         {environment.databaseURL.parent_path(), environment.recordingsRoot, environment.userDefaultsFile.parent_path(),
          environment.whisperDownloadBase, environment.parakeetStoreRoot, environment.diarizerModelFolder,
          environment.cacheFolder}) {
        // Unset entries are skipped. Normalising makes /a/./b and /a/b compare equal, so the
        // dedupe below removes one of them.
        if (!folder.empty()) folders.push_back(folder.lexically_normal());
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    // Sorted, a folder comes before what it holds.
    std::vector<fs::path> outermost;
    // Paths compare element by element, so a folder's descendants follow it directly (/a, /a/b,
    // /ab). Checking only the last kept folder is therefore enough.
    for (const fs::path& folder : folders) {
        if (outermost.empty() || !isInside(folder, outermost.back())) outermost.push_back(folder);
    }
    return outermost;
}

PrivateFoldersOutcome makeFoldersPrivate(const AppEnvironment& environment) {
    PrivateFoldersOutcome outcome;
    std::vector<fs::path> troubled;
    std::string problems;
    for (const fs::path& folder : privateFolders(environment)) {
        const platform::files::PrivacyReport report = platform::files::makePrivate(folder);
        for (const platform::files::PrivacyChange& change : report.changed) {
            outcome.log.push_back("Kestu made " + change.path.string() + " private: its permissions were " +
                                  platform::files::modeText(change.before) + ", now " +
                                  platform::files::modeText(change.after) + ".");
        }
        for (const platform::files::PrivacyProblem& problem : report.problems)
            problems += "\n" + problem.path.string() + ": " + problem.reason + ".";
        if (!report.problems.empty()) troubled.push_back(folder);
    }
    // With no problems the warning stays empty.
    if (troubled.empty()) return outcome;
    outcome.warning = "Kestu could not make its files private: other users of this computer may be able to read them." +
                      problems + "\nAs the owner of the files, run:";
    for (const fs::path& folder : troubled) outcome.warning += "\n  chmod -R go-rwx " + quoted(folder);
    outcome.warning +=
        "\nOn a disk that does not keep permissions (FAT, NTFS, some network folders), move Kestu's folders "
        "to your home folder instead.";
    return outcome;
}

}  // namespace kestu
