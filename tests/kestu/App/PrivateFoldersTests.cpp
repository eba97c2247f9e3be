// The folders made private at start, and what the log and the warning say.
#include "kestu/App/PrivateFolders.h"
#include "support/FileModes.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using kestu::AppEnvironment;
using kestu::testing::modeOf;
using kestu::testing::TemporaryDirectory;

// Builds the expected folder lists by hand; vector equality is order-sensitive, so each list is
// written in sorted path order.
TEST(PrivateFolders, EachFolderOnceAndNoneInsideAnother) {
    TemporaryDirectory home;
    // With every path inside one folder, that folder alone is listed.
    EXPECT_EQ(kestu::privateFolders(AppEnvironment::inFolder(home / "Kestu")), std::vector<fs::path>{home / "Kestu"});

    AppEnvironment separate = AppEnvironment::inFolder(home / "data" / "Kestu");
    // The defaults file lies outside the data folder, so its parent folder is expected in the
    // list, not the file.
    separate.userDefaultsFile = home / "config" / "Kestu" / "defaults.json";
    separate.parakeetStoreRoot = home / "models" / "ParakeetEngine";
    EXPECT_EQ(kestu::privateFolders(separate),
              (std::vector<fs::path>{home / "config" / "Kestu", home / "data" / "Kestu", home / "models" / "ParakeetEngine"}));
}

TEST(PrivateFolders, ChangesAreLoggedAndWhatCannotChangeIsAWarningWithWhatToDo) {
    TemporaryDirectory home;
    // The apostrophe checks the shell quoting of the warning's chmod command, where ' becomes
    // '\''.
    const fs::path folder = home / "it's Kestu";
    fs::create_directories(folder / "Meetings");
    std::ofstream(folder / "kestu.sqlite") << "";
    std::ofstream(folder / "Meetings" / "locked") << "";
    // Modes are set outright so the logged "were" values do not depend on the test process's
    // umask.
    for (const fs::path& path : {folder, folder / "Meetings"}) fs::permissions(path, fs::perms(0755));
    for (const fs::path& path : {folder / "kestu.sqlite", folder / "Meetings" / "locked"}) fs::permissions(path, fs::perms(0644));
    const std::string locked = (folder / "Meetings" / "locked").string();
    // chattr +i fails without the right privilege or on file systems lacking the attribute;
    // `immutable` records whether the locked file really cannot change.
    const bool immutable = std::system(("chattr +i \"" + locked + "\" 2>/dev/null").c_str()) == 0;

    const kestu::PrivateFoldersOutcome outcome = kestu::makeFoldersPrivate(AppEnvironment::inFolder(folder));
    // An immutable file cannot be deleted, so the attribute is cleared before the temporary
    // directory is removed.
    if (immutable) std::system(("chattr -i \"" + locked + "\"").c_str());

    EXPECT_EQ(modeOf(folder / "kestu.sqlite"), 0600);
    std::vector<std::string> expected = {
        "Kestu made " + folder.string() + " private: its permissions were 0755, now 0700.",
        "Kestu made " + (folder / "Meetings").string() + " private: its permissions were 0755, now 0700.",
        "Kestu made " + (folder / "kestu.sqlite").string() + " private: its permissions were 0644, now 0600."};
    // Without the attribute, the locked file is an ordinary file and is changed and logged like
    // the others.
    if (!immutable) expected.push_back("Kestu made " + locked + " private: its permissions were 0644, now 0600.");
    // Both lists are sorted because the order of the log's lines is not part of what is checked.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> log = outcome.log;
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, expected);
    if (!immutable) {
        EXPECT_EQ(outcome.warning, "");
        // The log is checked first; only the warning needs an immutable file.
        GTEST_SKIP() << "this file system or user cannot make a file immutable";
    }
    EXPECT_EQ(outcome.warning,
              "Kestu could not make its files private: other users of this computer may be able to read them.\n" +
                  locked + ": its permissions cannot be changed by this user (Operation not permitted).\n"
                  "As the owner of the files, run:\n"
                  "  chmod -R go-rwx '" + home.path().string() + "/it'\\''s Kestu'\n"
                  "On a disk that does not keep permissions (FAT, NTFS, some network folders), move Kestu's folders "
                  "to your home folder instead.");
}
