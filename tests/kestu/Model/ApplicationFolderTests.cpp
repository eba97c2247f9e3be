/*
 * Tests applicationFolder's choice of folder. An absolute XDG_DATA_HOME is used directly.
 * Otherwise the folder is .local/share under an absolute HOME, and failing that under the
 * account's home from the password database. "Kestu" is appended in each case. A second form takes
 * an optional support folder and falls back to the system temporary folder.
 */
#include "kestu/Model/ApplicationFolder.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

using namespace kestu;

// ctest runs each test in a process of its own, so the environment is ours to change.
TEST(ApplicationFolder, FollowsTheUsersDataFolder) {
    // The expected home when HOME is unset or relative comes from the password database entry for
    // the current user.
    const std::filesystem::path accountHome = getpwuid(getuid())->pw_dir;
    struct Case {
        const char* dataHome;
        const char* home;
        std::filesystem::path expected;
    };
    // Relative values are ignored: a relative XDG_DATA_HOME falls back to HOME, and a relative
    // HOME falls back to the account home.
    const Case cases[] = {
        {"/data/home", "/home/someone", "/data/home/Kestu"},
        {"relative/path", "/home/someone", "/home/someone/.local/share/Kestu"},
        {nullptr, "/home/someone", "/home/someone/.local/share/Kestu"},
        {nullptr, "relative", accountHome / ".local/share/Kestu"},
        {nullptr, nullptr, accountHome / ".local/share/Kestu"},
    };
    for (const Case& c : cases) {
        // Each case sets or removes both variables, so no value carries over from the previous
        // case.
        c.dataHome ? setenv("XDG_DATA_HOME", c.dataHome, 1) : unsetenv("XDG_DATA_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(applicationFolder(), c.expected)
            << "XDG_DATA_HOME=" << (c.dataHome ? c.dataHome : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

TEST(ApplicationFolder, UsesTheTemporaryFolderWithoutAnApplicationSupportDirectory) {
    EXPECT_EQ(applicationFolder(std::nullopt), std::filesystem::temp_directory_path() / "Kestu");
    EXPECT_EQ(applicationFolder(std::filesystem::path("/support")), std::filesystem::path("/support/Kestu"));
}
