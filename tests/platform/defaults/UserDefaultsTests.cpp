/*
 * Tests the JSON-file-backed user defaults store by writing through one store and reading through
 * a new one over the same file. Each value must read back only as its own type, except that
 * integers also read as numbers. Nothing is written until the first set, and removal and
 * replacement reach the file. Also covered: non-finite numbers are refused, separate stores and
 * threads do not lose each other's writes, damaged files are kept aside, and an unwritable
 * location names itself in the error. The standard location is derived from XDG_CONFIG_HOME or
 * HOME.
 */
#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/TemporaryDirectory.h"

using platform::defaults::UserDefaults;
using platform::defaults::UserDefaultsError;

namespace {

// Reads the whole file into a string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a fresh temporary directory. The file sits inside an App folder that does not
// exist yet, so the store itself must create the parent.
class UserDefaultsTest : public ::testing::Test {
protected:
    kestu::testing::TemporaryDirectory dir;
    std::filesystem::path file = dir / "App" / "defaults.json";
};

TEST_F(UserDefaultsTest, EmptyStoreReadsNothingAndTouchesNoFile) {
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.string("a"));
    EXPECT_FALSE(defaults.boolean("a"));
    EXPECT_FALSE(defaults.integer("a"));
    EXPECT_FALSE(defaults.number("a"));
    EXPECT_FALSE(defaults.data("a"));
    EXPECT_FALSE(defaults.contains("a"));
    // Reading alone must not create the file.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(UserDefaultsTest, EachTypeReadsBackOnlyAsItself) {
    {
        UserDefaults defaults(file);
        // Non-ASCII text and embedded quotes check that strings are escaped and unescaped without
        // change.
        defaults.setString("s", "héllo \"quoted\"");
        defaults.setString("empty", "");
        defaults.setBoolean("b", true);
        // The magnitude of this value exceeds 2^53, so a double cannot hold it exactly; reading it
        // back equal shows integers are kept as integers.
        defaults.setInteger("i", -9007199254740993LL);
        defaults.setNumber("d", 2.5);
        defaults.setData("bytes", {0x00, 0xFF, 0x7B, 0x22});
        defaults.setData("noBytes", {});
    }
    UserDefaults later(file);  // a later run of the application
    EXPECT_EQ(later.string("s"), "héllo \"quoted\"");
    EXPECT_EQ(later.string("empty"), "");
    EXPECT_EQ(later.boolean("b"), true);
    EXPECT_EQ(later.integer("i"), -9007199254740993LL);
    EXPECT_EQ(later.number("d"), 2.5);
    EXPECT_EQ(later.number("i"), double(-9007199254740993LL));  // integers read as numbers too
    EXPECT_EQ(later.data("bytes"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x7B, 0x22}));
    EXPECT_EQ(later.data("noBytes"), std::vector<std::uint8_t>{});

    // Nothing else converts: a value of another type reads as absent.
    EXPECT_FALSE(later.string("b"));
    EXPECT_FALSE(later.boolean("i"));
    EXPECT_FALSE(later.integer("d"));  // 2.5 must not silently become 2
    EXPECT_FALSE(later.integer("s"));
    EXPECT_FALSE(later.data("s"));
    EXPECT_FALSE(later.string("bytes"));
}

TEST_F(UserDefaultsTest, DataOfEveryLengthRoundTrips) {
    UserDefaults defaults(file);
    // Lengths 0 through 6 with bytes from 250 up to at most 255, so no value wraps.
    for (std::size_t length = 0; length < 7; ++length) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < length; ++i) bytes.push_back(std::uint8_t(250 + i));
        defaults.setData("k", bytes);
        // A new store is used for each read, so the value comes from the file rather than from
        // memory.
        EXPECT_EQ(UserDefaults(file).data("k"), bytes) << "length " << length;
    }
}

TEST_F(UserDefaultsTest, SetReplacesAnyTypeAndRemoveForgets) {
    UserDefaults defaults(file);
    defaults.setInteger("k", 3);
    // Setting a value of another type replaces the old one instead of keeping both.
    defaults.setString("k", "three");
    EXPECT_FALSE(defaults.integer("k"));
    EXPECT_EQ(defaults.string("k"), "three");
    defaults.remove("k");
    // Removing a key that was never set is not an error.
    defaults.remove("never-there");
    EXPECT_FALSE(defaults.contains("k"));
    EXPECT_FALSE(UserDefaults(file).contains("k"));
}

TEST_F(UserDefaultsTest, NonFiniteNumbersAreRefusedAndNothingChanges) {
    UserDefaults defaults(file);
    defaults.setNumber("d", 1.0);
    // Both NaN and infinity throw, and the 1.0 already in the file survives.
    EXPECT_THROW(defaults.setNumber("d", std::nan("")), UserDefaultsError);
    EXPECT_THROW(defaults.setNumber("d", INFINITY), UserDefaultsError);
    EXPECT_EQ(UserDefaults(file).number("d"), 1.0);
}

TEST_F(UserDefaultsTest, TwoStoresOverOneFileSeeEachOthersChanges) {
    // The test requires each store to see the other's writes, so reads and writes cannot work from
    // a copy taken at construction.
    UserDefaults a(file), b(file);
    a.setString("x", "1");
    EXPECT_EQ(b.string("x"), "1");
    b.setString("y", "2");
    EXPECT_EQ(a.string("y"), "2");
    a.setString("x", "3");  // must keep b's "y", not write back a stale copy
    UserDefaults fresh(file);
    EXPECT_EQ(fresh.string("x"), "3");
    EXPECT_EQ(fresh.string("y"), "2");
}

TEST_F(UserDefaultsTest, DamagedFileReadsEmptyAndIsKeptAsideOnTheNextWrite) {
    std::filesystem::create_directories(file.parent_path());
    // The three cases are malformed JSON, a JSON array instead of an object, and an empty file;
    // each reads as an empty store.
    for (std::string damaged : {"{not json", "[1, 2]", ""}) {
        std::ofstream(file) << damaged;
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.contains("x"));
        defaults.setString("x", "new");
        EXPECT_EQ(UserDefaults(file).string("x"), "new");
        auto aside = file;
        aside += ".damaged";
        // The old contents are kept byte for byte beside the file. Each round replaces both files,
        // so this compares against the current case only.
        EXPECT_EQ(readFile(aside), damaged);
    }
}

TEST_F(UserDefaultsTest, WritesLeaveNoTemporaryFilesBehind) {
    UserDefaults defaults(file);
    for (int i = 0; i < 5; ++i) defaults.setInteger("n", i);
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(file.parent_path())) {
        (void)e;
        ++entries;
    }
    // After five writes only defaults.json remains in the folder.
    EXPECT_EQ(entries, 1);
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    // One store shared by threads, and separate stores over the same file (as separate
    // processes would hold them): no write may be lost to another's stale copy.
    UserDefaults defaults(file), other(file), third(file);
    // Threads 0 and 1 share one object, while threads 2 and 3 each have a store of their own.
    UserDefaults* stores[] = {&defaults, &defaults, &other, &third};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Keys are unique per thread and iteration, giving 4 × 25 = 100 keys; the read in
                // between interleaves reads with the other threads' writes.
                stores[t]->setInteger("t" + std::to_string(t) + "-" + std::to_string(i), i);
                (void)stores[t]->integer("t0-0");
            }
        });
    }
    for (auto& th : threads) th.join();
    UserDefaults fresh(file);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(fresh.integer("t" + std::to_string(t) + "-" + std::to_string(i)), i);
}

TEST_F(UserDefaultsTest, AnUnwritableLocationFailsWithItsReason) {
    // A plain file sits where a directory is needed, so the store cannot create its parent folder.
    std::ofstream(dir / "plain-file") << "x";
    UserDefaults defaults(dir / "plain-file" / "defaults.json");
    try {
        defaults.setString("k", "v");
        FAIL() << "expected a failure";
    } catch (const UserDefaultsError& e) {
        EXPECT_NE(std::string(e.what()).find("plain-file"), std::string::npos) << e.what();
    }
    // A failed set must leave no value in memory either.
    EXPECT_FALSE(defaults.contains("k"));
}

TEST(UserDefaultsStandardFile, FollowsXdgConfigHomeElseHome) {
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const char* oldHome = std::getenv("HOME");
    // The values are copied because setenv may invalidate the pointers getenv returned.
    std::string savedConfig = oldConfig ? oldConfig : "", savedHome = oldHome ? oldHome : "";

    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // An absolute XDG_CONFIG_HOME is used directly, with App/defaults.json appended.
    EXPECT_EQ(UserDefaults::standardFile("App"), "/cfg/App/defaults.json");
    ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    ::setenv("HOME", "/home/u", 1);
    // The relative XDG value set above is ignored, so the path falls back to HOME/.config.
    EXPECT_EQ(UserDefaults::standardFile("App"), "/home/u/.config/App/defaults.json");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserDefaults::standardFile("App"), "/home/u/.config/App/defaults.json");

    if (oldConfig) ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
