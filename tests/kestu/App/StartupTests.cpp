// Info keys, the analytics start-up and the updater's mirrored state.
#include "kestu/App/ApplicationAnalytics.h"
#include "kestu/App/InfoDictionary.h"
#include "kestu/App/SoftwareUpdater.h"
#include "kestu/Workflow/Analytics.h"
#include "platform/analytics/AnalyticsClient.h"
#include "platform/http/testing/FakeHttpServer.h"
#include "platform/updater/Updater.h"

#include "QtTestApplication.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace kestu;
using kestu::testing::processEventsUntil;
using kestu::testing::processPendingEvents;
using kestu::testing::testApplication;
using platform::http::testing::FakeHttpServer;
using platform::http::testing::RecordedRequest;
using platform::http::testing::Reply;

namespace {

// Remembers which keys were read.
struct RecordingInfo final : InfoDictionary {
    // The recorder parses through the wrapped JSONInfoDictionary and only adds a log of the keys
    // asked for.
    explicit RecordingInfo(std::string json) : info(json) {}
    // The key is logged before the lookup, so a key counts as read even when its value is absent
    // or not a string.
    std::optional<std::string> string(std::string_view key) const override {
        read.insert(std::string(key));
        return info.string(key);
    }
    JSONInfoDictionary info;
    // Mutable because string() is const but must still log each key.
    mutable std::set<std::string> read;
};

}  // namespace

TEST(InfoDictionary, ReadsOnlyStringValues) {
    // There is one key per JSON type. Only "a" and "b" are strings, so every other key reads as
    // nullopt, just like an absent one.
    const JSONInfoDictionary info(R"({"a":"text","b":"","c":3,"d":null,"e":["x"],"f":true})");
    EXPECT_EQ(info.string("a"), "text");
    // An empty string is still a string and comes back as itself. Only nonEmptyString treats it as
    // absent.
    EXPECT_EQ(info.string("b"), "");
    for (const char* key : {"c", "d", "e", "f", "missing"}) EXPECT_EQ(info.string(key), std::nullopt) << key;
    EXPECT_EQ(nonEmptyString(info, "b"), std::nullopt);
    // Text that is not JSON, and JSON whose top level is an array, both yield nullopt instead of
    // throwing.
    EXPECT_EQ(JSONInfoDictionary("not json").string("a"), std::nullopt);
    EXPECT_EQ(JSONInfoDictionary(R"(["a"])").string("a"), std::nullopt);
}

TEST(InfoDictionary, TheBuildWritesTheKeysAsJSON) {
    // KESTU_INFO_JSON names the file given to the test as a macro. It must open, parse and carry a
    // non-empty version.
    std::ifstream file(KESTU_INFO_JSON);
    ASSERT_TRUE(file) << KESTU_INFO_JSON;
    std::stringstream text;
    text << file.rdbuf();
    const JSONInfoDictionary info(text.str());
    EXPECT_TRUE(nonEmptyString(info, infoKeys::version));
}

TEST(ApplicationAnalytics, StartsOnlyWhenBothKeysAreNonEmptyStrings) {
    // starts says whether a client must come back. readsHost says whether the host key may be
    // looked at at all.
    struct Case {
        const char* info;
        bool starts;
        bool readsHost;
    };
    // Only the first row has both keys as non-empty strings. In the last three rows the token is
    // empty, not a string or absent, and the host key is never read, so the token is checked
    // first.
    const Case cases[] = {
        {R"({"ANALYTICS_PROJECT_TOKEN":"tok","ANALYTICS_HOST":"https://eu.example.com"})", true, true},
        {R"({"ANALYTICS_PROJECT_TOKEN":"tok"})", false, true},
        {R"({"ANALYTICS_PROJECT_TOKEN":"tok","ANALYTICS_HOST":""})", false, true},
        {R"({"ANALYTICS_PROJECT_TOKEN":"tok","ANALYTICS_HOST":42})", false, true},
        {R"({"ANALYTICS_PROJECT_TOKEN":"","ANALYTICS_HOST":"https://eu.example.com"})", false, false},
        {R"({"ANALYTICS_PROJECT_TOKEN":7,"ANALYTICS_HOST":"https://eu.example.com"})", false, false},
        {R"({"ANALYTICS_HOST":"https://eu.example.com"})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        // A fresh recorder per row keeps one row's read log out of the next.
        RecordingInfo info(c.info);
        std::optional<platform::analytics::Configuration> started;
        // The factory records the configuration it is handed and then starts a real client. The
        // test sees both whether start reached the factory and what it passed.
        auto analytics = ApplicationAnalytics::start(info, [&](platform::analytics::Configuration configuration) {
            started = configuration;
            return platform::analytics::Client::start(configuration);
        });
        EXPECT_EQ(analytics != nullptr, c.starts);
        EXPECT_EQ(started.has_value(), c.starts);
        // The log is a set, so a count of 1 means the key was read at least once.
        EXPECT_EQ(info.read.count(infoKeys::analyticsHost) == 1, c.readsHost);
        if (started) {
            EXPECT_EQ(started->projectToken, "tok");
            EXPECT_EQ(started->host, "https://eu.example.com");
        }
    }
}

TEST(ApplicationAnalytics, SharedEventsReachTheHostByNameOnly) {
    FakeHttpServer server;
    // Every capture is answered with 200 and an empty object, so delivery succeeds and only the
    // request bodies matter.
    server.on("POST", "/capture/", [](const RecordedRequest&) { return Reply::json(200, "{}"); });
    // The host key points at the fake server, so the real client's requests land where the test
    // can read them.
    const JSONInfoDictionary info(nlohmann::json{{"ANALYTICS_PROJECT_TOKEN", "phc_token"},
                                                 {"ANALYTICS_HOST", server.baseURL()}}
                                      .dump());
    auto analytics = ApplicationAnalytics::start(info);
    ASSERT_TRUE(analytics);
    // Events go through sharedAnalytics(), not the returned object, so this also checks that start
    // makes its client the shared one.
    sharedAnalytics()->capture("meeting_recording_started");
    sharedAnalytics()->capture("meeting_deleted");
    // Waits up to five seconds for queued events to be sent, so the requests can be counted
    // straight after.
    analytics->flush(std::chrono::seconds(5));
    const auto requests = server.requests("/capture/");
    ASSERT_EQ(requests.size(), 2u);
    std::set<std::string> identities;
    // Pairs each request with the event it should carry. The recorded order must follow the
    // capture order.
    for (const auto& [request, event] : {std::pair{requests[0], "meeting_recording_started"},
                                         std::pair{requests[1], "meeting_deleted"}}) {
        const auto body = nlohmann::json::parse(request.body);
        std::set<std::string> keys;
        for (const auto& item : body.items()) keys.insert(item.key());
        // Exactly these four keys and no others, so no properties travel with an event.
        EXPECT_EQ(keys, (std::set<std::string>{"api_key", "event", "distinct_id", "timestamp"}));
        EXPECT_EQ(body["event"], event);
        EXPECT_EQ(body["api_key"], "phc_token");
        identities.insert(body["distinct_id"].get<std::string>());
    }
    // Both requests carry the same distinct_id, so one run is one identity.
    EXPECT_EQ(identities.size(), 1u) << "one identity for the run";
    // Destroying the returned object turns analytics off, while sharedAnalytics() stays callable.
    analytics.reset();
    // Off again: events go nowhere.
    sharedAnalytics()->capture("meeting_deleted");
    // Still two requests: the capture after reset sent nothing.
    EXPECT_EQ(server.requests("/capture/").size(), 2u);
}

// --- Updater ---------------------------------------------------------------------------------

namespace {

struct RecordingDriver final : platform::updater::UserDriver {
    // The updater may call the show methods from a thread other than the test's, so add and count
    // take this lock.
    std::mutex mutex;
    // One line per message, in the order shown, formatted so tests can compare plain strings.
    std::vector<std::string> shown;
    void showUpToDate(const std::string& version) override { add("up to date " + version); }
    // The second argument is ignored; only the version and the download address go into the line.
    void showUpdateAvailable(const platform::updater::Release& release, const std::string&) override {
        add("available " + release.version + " " + release.url);
    }
    void showCheckFailed(const std::string& message) override { add("failed " + message); }
    void add(std::string text) {
        std::lock_guard lock(mutex);
        shown.push_back(std::move(text));
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return shown.size();
    }
};

}  // namespace

TEST(SoftwareUpdater, WithoutAUsableFeedNeverCanCheck) {
    testApplication();
    // An empty feed, a plain http address and text that is not an address all leave the updater
    // unstarted.
    for (const char* feed : {"", "http://updates.example.com/feed.json", "not an address"}) {
        SoftwareUpdater updater(feed, "1.0", std::make_shared<RecordingDriver>());
        // Runs whatever the constructor queued, so a late refresh cannot turn the value true after
        // the checks below.
        processPendingEvents();
        EXPECT_FALSE(updater.isStarted()) << feed;
        EXPECT_FALSE(updater.canCheckForUpdates()) << feed;
    }
}

TEST(SoftwareUpdater, MirrorsTheUpdaterOnTheGuiThreadAndIsFalseDuringACheck) {
    testApplication();
    FakeHttpServer server;
    server.on("GET", "/feed.json", [](const RecordedRequest&) {
        // The 300 ms delay keeps the check in flight long enough for the event loop to see
        // canCheckForUpdates go false.
        Reply reply = Reply::json(200, R"({"version":"2.0","url":"https://example.com/download"})");
        reply.delay = std::chrono::milliseconds(300);
        return reply;
    });
    auto driver = std::make_shared<RecordingDriver>();
    SoftwareUpdater updater(server.baseURL() + "/feed.json", "1.0", driver);
    ASSERT_TRUE(updater.isStarted());
    // Starting does not set the value directly. It is mirrored from the updater by a refresh that
    // runs on the GUI thread.
    EXPECT_FALSE(updater.canCheckForUpdates()) << "false until the first refresh on the GUI thread";
    int notifications = 0;
    // Connected before the first refresh runs, so every change is counted, starting with false to
    // true.
    QObject::connect(&updater, &SoftwareUpdater::canCheckForUpdatesChanged, [&] { ++notifications; });
    ASSERT_TRUE(processEventsUntil([&] { return updater.canCheckForUpdates(); }));
    EXPECT_EQ(notifications, 1);

    // The check turns the value false while it runs and true again afterwards. That adds two
    // notifications to the first one, three in all.
    updater.checkForUpdates();
    ASSERT_TRUE(processEventsUntil([&] { return !updater.canCheckForUpdates(); }));
    ASSERT_TRUE(processEventsUntil([&] { return updater.canCheckForUpdates(); }));
    EXPECT_EQ(notifications, 3);
    // The feed offers 2.0 against the running 1.0, so the driver shows one "available" line with
    // the feed's version and address.
    ASSERT_EQ(driver->count(), 1u);
    EXPECT_EQ(driver->shown[0], "available 2.0 https://example.com/download");
    const auto requests = server.requests("/feed.json");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The request is a GET with an empty body, so the check sends nothing beyond asking for the
    // feed.
    EXPECT_TRUE(requests[0].body.empty()) << "the check sends nothing about the user";

    // Refreshing to the value it already has notifies nobody.
    updater.refreshCanCheckForUpdates();
    updater.refreshCanCheckForUpdates();
    EXPECT_EQ(notifications, 3);
}

TEST(SoftwareUpdater, AChangeReportedAfterTheUpdaterIsGoneDoesNothing) {
    testApplication();
    FakeHttpServer server;
    server.on("GET", "/feed.json", [](const RecordedRequest&) {
        return Reply::json(200, R"({"version":"1.0","url":"https://example.com/download"})");
    });
    // Two updaters start together: each start posts a refresh to the GUI thread. One goes before
    // its refresh runs; the one that stays shows that the refreshes were queued and have run.
    SoftwareUpdater kept(server.baseURL() + "/feed.json", "1.0", std::make_shared<RecordingDriver>());
    // Counted from the gone updater's own signal. A refresh that still reached it after
    // destruction would show up here.
    int notificationsOfTheGone = 0;
    {
        SoftwareUpdater gone(server.baseURL() + "/feed.json", "1.0", std::make_shared<RecordingDriver>());
        QObject::connect(&gone, &SoftwareUpdater::canCheckForUpdatesChanged, [&] { ++notificationsOfTheGone; });
        ASSERT_TRUE(gone.isStarted());
        EXPECT_FALSE(gone.canCheckForUpdates()) << "its refresh has not run yet";
    }
    // Nothing has been processed yet, so both refreshes still wait in the event queue.
    ASSERT_FALSE(kept.canCheckForUpdates()) << "the refreshes are still queued";
    ASSERT_TRUE(processEventsUntil([&] { return kept.canCheckForUpdates(); })) << "the kept updater's refresh never ran";
    // processEventsUntil can stop as soon as the kept updater is true. This drains whatever
    // remains, including the refresh the gone updater posted.
    processPendingEvents();
    EXPECT_EQ(notificationsOfTheGone, 0);
}

// --- Single instance -----------------------------------------------------------------------------

#include "kestu/App/SingleInstance.h"
#include <QFile>
#include <QFileInfo>
#include "support/TemporaryDirectory.h"

#include <QLockFile>

#include <future>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

TEST(SingleInstance, ASecondLaunchAsksTheFirstForAWindowAndLeaves) {
    testApplication();
    kestu::testing::TemporaryDirectory runtime;
    const QString library = QString::fromStdString((runtime / "Kestu").string());
    const QString folder = QString::fromStdString((runtime / "kestu").string());
    SingleInstance first(library, folder);
    // No instance runs yet, so the first claim becomes primary and creates the socket folder.
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    // Only the permission bits are compared; 0700 gives the group and others no access.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "only the user may reach the socket";

    int activations = 0;
    // Counts the activation requests the first instance receives from later launches.
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    // The second launch blocks on the socket; the first answers from its event loop, here busy for
    // longer than a launch waits to reach it (as while it starts): taken connections are answered late.
    auto second = std::async(std::launch::async, [library, folder] {
        // Built on its own thread because claim blocks until the first instance answers.
        SingleInstance instance(library, folder);
        return instance.claim();
    });
    // Sleeping on the GUI thread keeps the first's event loop idle for 3.5 s, so the second's
    // connection waits unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // Events now run and the first instance answers. The loop stops once the second's claim has
    // returned.
    ASSERT_TRUE(processEventsUntil([&] {
        return second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    EXPECT_EQ(second.get(), SingleInstance::Role::secondary);
    processPendingEvents();
    // The late answer still delivers exactly one activation request.
    EXPECT_EQ(activations, 1);
}

// An instance that was just killed keeps its lock while it exits, and its socket takes a connection
// that nobody answers: the new launch waits for it to be gone and becomes the running instance.
TEST(SingleInstance, ALaunchRightAfterAKillWaitsForTheExitingInstanceAndTakesOver) {
    testApplication();
    kestu::testing::TemporaryDirectory runtime;
    const QString library = QString::fromStdString((runtime / "Kestu").string());
    const QString folder = QString::fromStdString((runtime / "kestu").string());
    // Both folders are made by hand, so the lock file and the socket below can be placed in them
    // before any claim.
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    ASSERT_EQ(::mkdir(QFile::encodeName(library).constData(), 0700), 0);
    SingleInstance next(library, folder);
    // Holds the same lock file the new instance will try to take, as a still-exiting instance
    // would.
    QLockFile exiting(next.lockPath());
    ASSERT_TRUE(exiting.tryLock(0));
    const std::string socketPath = next.socketPath().toStdString();
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Guards the strcpy: the path and its terminating zero must fit in sun_path.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The socket listens but never accepts. Connections queue in the backlog of 4 and get no
    // reply, like an instance that is going away.
    ASSERT_EQ(::listen(listening, 4), 0);

    std::promise<void> claimStarted;
    // The thread waits until the claim is about to start. After 800 ms it closes and unlinks the
    // socket, then releases the lock.
    std::thread goingAway([&, started = claimStarted.get_future()]() mutable {
        started.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));  // still exiting meanwhile
        ::close(listening);
        ::unlink(socketPath.c_str());
        exiting.unlock();
    });
    // Released just before claim, so the 800 ms runs while the claim is already waiting.
    claimStarted.set_value();
    // Far longer than any exit takes: the claim ends as soon as the lock is free.
    const SingleInstance::Role role = next.claim(60000);
    goingAway.join();
    // If the role is wrong, the problem text says why.
    EXPECT_EQ(role, SingleInstance::Role::primary) << next.problem().toStdString();
}

TEST(SingleInstance, RefusesAFolderThatIsALinkOrAnotherUsersAndSaysWhy) {
    testApplication();
    kestu::testing::TemporaryDirectory runtime;
    std::filesystem::create_directory(runtime / "elsewhere");
    // The socket folder is a symbolic link to a real directory, which claim must refuse rather
    // than follow.
    std::filesystem::create_directory_symlink(runtime / "elsewhere", runtime / "kestu");
    const QString library = QString::fromStdString((runtime / "Kestu").string());
    SingleInstance link(library, QString::fromStdString((runtime / "kestu").string()));
    EXPECT_EQ(link.claim(), SingleInstance::Role::failed);
    // The problem text is the sentence shown to the user, including what to do.
    EXPECT_EQ(link.problem(), "it is not a folder; remove it and start Kestu again");

    std::filesystem::create_directory(runtime / "foreign");
    // Only the superuser can give a folder to uid + 1. Without that, only the link case above is
    // checked.
    if (::chown((runtime / "foreign").c_str(), ::getuid() + 1, ::getgid()) != 0) {
        GTEST_SKIP() << "only the superuser can give a folder to another user";
    }
    SingleInstance foreign(library, QString::fromStdString((runtime / "foreign").string()));
    EXPECT_EQ(foreign.claim(), SingleInstance::Role::failed);
    EXPECT_EQ(foreign.problem(), "the folder belongs to another user; remove it and start Kestu again");
}

TEST(SingleInstance, WithoutARuntimeFolderTheFolderIsTheUsersOwnNotASharedOne) {
    testApplication();
    kestu::testing::TemporaryDirectory home;
    // Each row sets or unsets XDG_RUNTIME_DIR and XDG_STATE_HOME and gives the expected folder.
    // The runtime folder wins when set, then the state folder, then HOME/.local/state. Relative
    // values are ignored and fall through to HOME, as the last row shows.
    const struct {
        std::optional<std::string> runtime, state;
        std::filesystem::path expected;
    } cases[] = {
        {(home / "run").string(), std::nullopt, home / "run" / "kestu"},
        {std::nullopt, (home / "state").string(), home / "state" / "kestu"},
        {std::nullopt, std::nullopt, home / ".local" / "state" / "kestu"},
        {"relative", "relative", home / ".local" / "state" / "kestu"},
    };
    // qgetenv returns a null array for an unset variable, which restore uses to tell unset from
    // empty.
    const QByteArray savedHome = qgetenv("HOME"), savedRuntime = qgetenv("XDG_RUNTIME_DIR"),
                     savedState = qgetenv("XDG_STATE_HOME");
    qputenv("HOME", QByteArray(home.path().c_str()));
    for (const auto& c : cases) {
        // Rows share one environment, so each row sets or unsets both variables.
        c.runtime ? qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(*c.runtime)) : qunsetenv("XDG_RUNTIME_DIR");
        c.state ? qputenv("XDG_STATE_HOME", QByteArray::fromStdString(*c.state)) : qunsetenv("XDG_STATE_HOME");
        EXPECT_EQ(SingleInstance::defaultFolder().toStdString(), c.expected.string());
    }
    // The folder and the folders above it are made as needed.
    SingleInstance instance(QString::fromStdString((home / "Kestu").string()));
    // claim makes that folder and any missing parents, then the socket inside it.
    EXPECT_EQ(instance.claim(), SingleInstance::Role::primary) << instance.problem().toStdString();
    EXPECT_EQ(QFileInfo(instance.socketPath()).path().toStdString(), (home / ".local" / "state" / "kestu").string());
    EXPECT_TRUE(std::filesystem::exists(instance.socketPath().toStdString()));
    const auto restore = [](const char* name, const QByteArray& value) {
        value.isNull() ? qunsetenv(name) : qputenv(name, value);
    };
    restore("HOME", savedHome);
    restore("XDG_RUNTIME_DIR", savedRuntime);
    restore("XDG_STATE_HOME", savedState);
}

// The instance belongs to the library, not to the session: launches with another runtime folder,
// or with none (a second login, `su`, a terminal without a session), on the same library reach the
// running instance and leave. One that cannot reach it is told that Kestu already runs there.
TEST(SingleInstance, LaunchesWithOtherRuntimeFoldersOnOneLibraryMeetOneInstance) {
    testApplication();
    kestu::testing::TemporaryDirectory home;
    // saved holds the values in this order, and the restore loop walks both arrays by the same
    // index.
    const char* variables[] = {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"};
    std::vector<QByteArray> saved;
    for (const char* name : variables) saved.push_back(qgetenv(name));
    qputenv("HOME", QByteArray(home.path().c_str()));
    // XDG_DATA_HOME decides where the library, and so the lock, lives. Only the runtime folder
    // varies below.
    qputenv("XDG_DATA_HOME", QByteArray((home / "data").c_str()));
    qunsetenv("XDG_STATE_HOME");
    // Points XDG_RUNTIME_DIR at a fresh folder under HOME, or unsets it for nullopt.
    const auto runtimeFolder = [&](const std::optional<std::string>& name) {
        if (!name) {
            qunsetenv("XDG_RUNTIME_DIR");
            return;
        }
        std::filesystem::create_directories(home / *name);
        qputenv("XDG_RUNTIME_DIR", QByteArray((home / *name).c_str()));
    };

    runtimeFolder("run-1");
    SingleInstance first;
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary) << first.problem().toStdString();
    // The lock sits in the library under XDG_DATA_HOME, not in the runtime folder, so launches
    // from other sessions meet the same lock.
    EXPECT_EQ(first.lockPath().toStdString(), (home / "data" / "Kestu" / "instance.lock").string());
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });

    // One later launch has another runtime folder and one has none; each must reach the first
    // instance and leave.
    for (const std::optional<std::string>& runtime : {std::optional<std::string>("run-2"), std::optional<std::string>()}) {
        SCOPED_TRACE(runtime.value_or("no runtime folder"));
        runtimeFolder(runtime);
        // Each launch claims on its own thread while this thread processes events so the first can
        // answer.
        auto later = std::async(std::launch::async, [] {
            SingleInstance instance;
            return std::pair(instance.claim(), instance.problem().toStdString());
        });
        ASSERT_TRUE(processEventsUntil([&] {
            return later.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        }));
        const auto [role, problem] = later.get();
        EXPECT_EQ(role, SingleInstance::Role::secondary) << problem;
    }
    processPendingEvents();
    // Two later launches give two activation requests.
    EXPECT_EQ(activations, 2);

    // Its socket out of reach (as in another user namespace, or on another computer sharing the
    // folder): nothing names it, and it is not where this launch would look.
    ASSERT_TRUE(QFile::remove(first.addressPath()));
    runtimeFolder("run-3");
    SingleInstance unreached;
    // The lock is held and no answer comes within 300 ms, so the launch reports alreadyRunning
    // rather than primary or secondary.
    EXPECT_EQ(unreached.claim(300), SingleInstance::Role::alreadyRunning);
    EXPECT_EQ(unreached.problem(), "it did not answer");

    // Puts each variable back, unsetting those that were unset before.
    for (size_t i = 0; i < saved.size(); ++i) {
        saved[i].isNull() ? qunsetenv(variables[i]) : qputenv(variables[i], saved[i]);
    }
}
