// Private folders and files: created 0700/0600 whatever the umask, and a tree left readable by
// others made private without following links out of it.
#include "platform/files/PrivateFiles.h"
#include "support/FileModes.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using kestu::testing::modeOf;
using kestu::testing::ScopedUmask;
using kestu::testing::TemporaryDirectory;
using namespace platform::files;

namespace {

// chmod sets the exact mode afterwards because the mode a file is created with is cut by the
// umask.
void makeFile(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Only the last folder gets the mode; parents created along the way keep the default.
void makeFolder(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace

TEST(PrivateFiles, NewFoldersArePrivateWhateverTheUmask) {
    // With mask 0277, a folder created with 0777 would come out 0500, which even its owner cannot
    // write into. Both new levels must still end as 0700, while the existing 0755 folder is left
    // as it was.
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(modeText(mask));
        TemporaryDirectory root;
        makeFolder(root / "existing", 0755);
        {
            ScopedUmask umask(mask);
            createPrivateFolders(root / "existing" / "new" / "newer");
            // A second call on a tree that already exists must neither fail nor change any mode.
            createPrivateFolders(root / "existing" / "new" / "newer");  // a second time: nothing to do
        }
        EXPECT_EQ(modeOf(root / "existing"), 0755) << "a folder that was there is not the writer's to change";
        EXPECT_EQ(modeOf(root / "existing" / "new"), 0700);
        EXPECT_EQ(modeOf(root / "existing" / "new" / "newer"), 0700);
    }
}

TEST(PrivateFiles, AFileInTheWayOfAFolderIsAnError) {
    TemporaryDirectory root;
    makeFile(root / "file", 0600);
    std::error_code error;
    // The error-code overload reports not_a_directory; the next line checks that the throwing
    // overload raises filesystem_error for the same path.
    createPrivateFolders(root / "file" / "below", error);
    EXPECT_EQ(error, std::errc::not_a_directory);
    EXPECT_THROW(createPrivateFolders(root / "file" / "below"), fs::filesystem_error);
}

TEST(PrivateFiles, FilesOpenedForWritingArePrivate) {
    TemporaryDirectory root;
    makeFile(root / "older", 0644);
    // A zero umask would let a default 0644 show, so 0600 here comes from the function and not
    // from the mask.
    ScopedUmask umask(0);
    for (const char* name : {"new", "older"}) {
        SCOPED_TRACE(name);
        const int fd = openPrivateFile(root / name, O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(modeOf(root / name), 0600);
    }
    // A missing parent folder is not created: the call returns -1.
    EXPECT_EQ(openPrivateFile(root / "missing" / "file", O_WRONLY), -1);
}

TEST(PrivateFiles, ATreeIsMadePrivateAndEachChangeIsReported) {
    TemporaryDirectory outside;
    makeFile(outside / "shared.txt", 0644);
    makeFolder(outside / "shared", 0755);

    TemporaryDirectory home;
    const fs::path root = home / "Kestu";
    struct Item {
        const char* path;
        bool folder;
        mode_t before;
        mode_t after;
    };
    // In every row, after = before & 0700: group and other bits are removed and the owner's bits
    // are kept, never added. So 0444 becomes 0400, and 0400, 0600 and 0700 stay as they are.
    const Item items[] = {
        {"", true, 0755, 0700},
        {"kestu.sqlite", false, 0644, 0600},
        {"kestu.sqlite-wal", false, 0664, 0600},
        {"kestu.sqlite-shm", false, 0666, 0600},
        {"Meetings", true, 0775, 0700},
        {"Meetings/A", true, 0711, 0700},
        {"Meetings/A/recording.m4a", false, 0640, 0600},
        {"Models", true, 0700, 0700},
        {"Models/read-only", false, 0444, 0400},
        {"Models/private", false, 0600, 0600},
        {"Models/owner-only", false, 0400, 0400},
    };
    for (const Item& item : items) {
        if (item.folder) makeFolder(root / item.path, item.before);
        else makeFile(root / item.path, item.before);
    }
    // Both links point outside the tree. Since chmod on a link path changes its target,
    // makePrivate must leave links alone for the outside modes to survive.
    fs::create_symlink(outside / "shared.txt", root / "Models" / "link-to-file");
    fs::create_symlink(outside / "shared", root / "Models" / "link-to-folder");

    const PrivacyReport report = makePrivate(root);

    EXPECT_TRUE(report.problems.empty());
    std::map<fs::path, std::pair<mode_t, mode_t>> changes;
    for (const PrivacyChange& change : report.changed) changes[change.path] = {change.before, change.after};
    for (const Item& item : items) {
        SCOPED_TRACE(item.path);
        // An empty path stands for the root itself.
        const fs::path path = *item.path ? root / item.path : root;
        EXPECT_EQ(modeOf(path), int(item.after));
        const auto reported = changes.find(path);
        if (item.before == item.after) {
            EXPECT_EQ(reported, changes.end()) << "reported though unchanged";
        } else {
            ASSERT_NE(reported, changes.end()) << "not reported";
            EXPECT_EQ(reported->second, std::make_pair(item.before, item.after));
        }
    }
    // 8 = the rows whose before and after differ; unchanged items are not reported.
    EXPECT_EQ(report.changed.size(), 8u);
    EXPECT_EQ(modeOf(outside / "shared.txt"), 0644) << "a link was followed out of the folder";
    EXPECT_EQ(modeOf(outside / "shared"), 0755) << "a link was followed out of the folder";

    // Running it again on a tree that is already private reports no changes.
    EXPECT_TRUE(makePrivate(root).changed.empty()) << "a private tree needs nothing";
}

TEST(PrivateFiles, AMissingFolderIsLeftMissingAndAFileInItsPlaceAlone) {
    TemporaryDirectory home;
    // A missing root is not created and reports nothing.
    const PrivacyReport missing = makePrivate(home / "Kestu");
    EXPECT_TRUE(missing.changed.empty());
    EXPECT_TRUE(missing.problems.empty());
    EXPECT_FALSE(fs::exists(home / "Kestu"));

    makeFile(home / "Kestu", 0644);
    const PrivacyReport file = makePrivate(home / "Kestu");
    EXPECT_TRUE(file.changed.empty());
    // A file where the folder should be is neither changed nor reported.
    EXPECT_TRUE(file.problems.empty()) << "the writer that needs the folder says what is in its way";
    EXPECT_EQ(modeOf(home / "Kestu"), 0644);
}

// A file whose permissions cannot change (here: made immutable, which stops even root) is
// reported with the reason, and the rest is made private all the same.
TEST(PrivateFiles, AFileThatCannotBeMadePrivateIsReported) {
    TemporaryDirectory home;
    const fs::path root = home / "Kestu";
    makeFolder(root, 0755);
    makeFile(root / "locked", 0644);
    makeFile(root / "other", 0644);
    // chattr +i makes the file's mode unchangeable. Where the file system or user cannot do that,
    // the test is skipped rather than failed.
    if (std::system(("chattr +i '" + (root / "locked").string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system or user cannot make a file immutable";
    const PrivacyReport report = makePrivate(root);
    // Immutability is removed before any ASSERT can end the test, so the temporary folder can
    // still delete the file.
    std::system(("chattr -i '" + (root / "locked").string() + "'").c_str());

    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].path, root / "locked");
    EXPECT_EQ(report.problems[0].reason.rfind("its permissions cannot be changed by this user (", 0), 0u)
        << report.problems[0].reason;
    // The locked file keeps 0644 and is the only problem reported, while the other file and the
    // root are still made private.
    EXPECT_EQ(modeOf(root / "locked"), 0644);
    EXPECT_EQ(modeOf(root / "other"), 0600);
    EXPECT_EQ(modeOf(root), 0700);
}
