// Opening the library at start with the event loop running: a long fill of an older library's
// search texts shows its progress in a window once the open has taken a second, the window goes
// when the open ends, and a quick open shows none. The fill is paced by the test, batch by batch,
// so that nothing here depends on how fast the machine is.
#include "kestu/App/LibraryOpening.h"
#include "kestu/Storage/RepositoryTestSupport.h"
#include "QtTestApplication.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>

using namespace kestu;
using namespace kestu::test;
using kestu::testing::processEventsUntil;
using namespace std::chrono_literals;

namespace {

QGuiApplication& application() {
    if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return *existing;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "library-opening-tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QGuiApplication(argc, argv);
    return *app;
}

// A fill that waits at each batch until the test lets it go past it, and can fail at one.
class PacedFill {
public:
    // Lets the fill go on past the batch that ends at `done` meetings.
    void allowUpTo(std::size_t done) {
        std::lock_guard lock(mutex_);
        allowed_ = done;
        changed_.notify_all();
    }
    void allowAll() { allowUpTo(std::numeric_limits<std::size_t>::max()); }
    // The batch that ends at `done` fails once it is let go.
    void failAt(std::size_t done) {
        std::lock_guard lock(mutex_);
        failAt_ = done;
    }

    void operator()(std::size_t done, std::size_t) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done <= allowed_; });
        if (done == failAt_) throw std::runtime_error("The disk went away");
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t allowed_ = 0;
    std::size_t failAt_ = std::numeric_limits<std::size_t>::max();

public:
    // The last batch told to the opening.
    std::atomic<long long> reported{-1};
};

class LibraryOpeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        writeOlderLibrary(url, meetingsWithTranscripts(100));
    }

    // Opens the library at `url` through the paced fill.
    LibraryOpening::Open pacedOpen() {
        return [this, fill = fill](const SearchTextFillProgress& progress) {
            return AppDatabase::open(url, [&](std::size_t done, std::size_t total) {
                (*fill)(done, total);
                progress(done, total);
                fill->reported = static_cast<long long>(done);
            });
        };
    }

    static QQuickItem* itemNamed(QQuickItem* item, const QString& name) {
        if (item->objectName() == name) return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = itemNamed(child, name)) return found;
        return nullptr;
    }
    static QString shownCount(QWindow* window) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        QQuickItem* count = quick ? itemNamed(quick->contentItem(), QStringLiteral("preparationCount")) : nullptr;
        return count ? count->property("text").toString() : QString();
    }
    static bool shows(QWindow* window, const QString& count) {
        return window && window->isVisible() && shownCount(window) == count;
    }
    static int shownWindows() {
        int shown = 0;
        for (QWindow* window : QGuiApplication::topLevelWindows()) shown += window->isVisible() ? 1 : 0;
        return shown;
    }
    std::size_t searchTexts(AppDatabase& database) {
        return database.writer()->read([](sqlite::Connection& db) {
            std::size_t count = 0;
            db.forEachRow("SELECT id FROM transcriptSearchText", {}, [&](const sqlite::Row&) { ++count; });
            return count;
        });
    }

    TemporaryDirectory directory;
    const std::filesystem::path url = directory / "kestu.sqlite";
    std::shared_ptr<PacedFill> fill = std::make_shared<PacedFill>();
};

// Lets a held fill go when a test ends early, before the opening waits for it.
struct Release {
    std::shared_ptr<PacedFill> fill;
    ~Release() { fill->allowAll(); }
};

TEST_F(LibraryOpeningTest, ALongFillShowsItsProgressUntilItEnds) {
    LibraryOpening opening(pacedOpen());
    const Release release{fill};
    opening.start();

    ASSERT_TRUE(processEventsUntil([&] { return shows(opening.window(), QStringLiteral("0 of 100 meetings")); }))
        << "no window with the fill's start came: " << shownCount(opening.window()).toStdString();
    EXPECT_EQ(opening.window()->title(), QStringLiteral("Kestu"));
    fill->allowUpTo(32);
    EXPECT_TRUE(processEventsUntil([&] { return shows(opening.window(), QStringLiteral("32 of 100 meetings")); }))
        << shownCount(opening.window()).toStdString();
    fill->allowUpTo(64);
    EXPECT_TRUE(processEventsUntil([&] { return shows(opening.window(), QStringLiteral("64 of 100 meetings")); }))
        << shownCount(opening.window()).toStdString();
    EXPECT_FALSE(opening.isFinished());

    fill->allowAll();
    ASSERT_TRUE(processEventsUntil([&] { return opening.isFinished(); }));
    EXPECT_EQ(opening.window(), nullptr);
    EXPECT_EQ(shownWindows(), 0) << "the window went with the open";
    const std::shared_ptr<AppDatabase> database = opening.result();
    ASSERT_TRUE(database);
    EXPECT_EQ(searchTexts(*database), 100u);
}

// A new library, one already filled (both with no fill to wait for, however slowly they open) and
// an older one whose fill ends before the window's second: no window at any time.
TEST_F(LibraryOpeningTest, AQuickOpenShowsNothing) {
    fill->allowAll();
    struct Case {
        const char* name;
        std::filesystem::path library;
        std::chrono::milliseconds delay;
    };
    for (const Case& entry : {Case{"older", url, 10min}, Case{"already filled", url, 0ms},
                              Case{"new", directory / "new.sqlite", 0ms}}) {
        SCOPED_TRACE(entry.name);
        LibraryOpening opening(
            [&](const SearchTextFillProgress& progress) { return AppDatabase::open(entry.library, progress); },
            entry.delay);
        opening.start();
        bool shown = false;
        ASSERT_TRUE(processEventsUntil([&] {
            shown = shown || opening.window() != nullptr || shownWindows() > 0;
            return opening.isFinished();
        }));
        EXPECT_FALSE(shown);
        ASSERT_TRUE(opening.result());
        EXPECT_EQ(searchTexts(*opening.result()), entry.library == url ? 100u : 0u);
    }
}

// A fill that fails while its window shows: the window goes, the failure is what the open threw,
// the library keeps nothing of the fill, and the next open fills it.
TEST_F(LibraryOpeningTest, AFailedFillClosesTheWindowAndThrowsItsFailure) {
    {
        LibraryOpening opening(pacedOpen(), 0ms);
        const Release release{fill};
        fill->failAt(32);
        opening.start();
        ASSERT_TRUE(processEventsUntil([&] { return shows(opening.window(), QStringLiteral("0 of 100 meetings")); }));
        fill->allowAll();
        ASSERT_TRUE(processEventsUntil([&] { return opening.isFinished(); }));
        EXPECT_EQ(opening.window(), nullptr);
        EXPECT_EQ(shownWindows(), 0);
        try {
            opening.result();
            ADD_FAILURE() << "the failure was not thrown";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "The disk went away");
        }
    }
    const auto database = AppDatabase::open(url);
    EXPECT_EQ(searchTexts(*database), 100u);
}

// A later launch during a fill brings the window at once, before its second, and again after the
// user closed it; closed, it stays closed while the fill goes on.
TEST_F(LibraryOpeningTest, ALaterLaunchBringsTheWindowForward) {
    LibraryOpening opening(pacedOpen(), 10min);
    const Release release{fill};
    opening.start();
    ASSERT_TRUE(processEventsUntil([&] { return fill->reported == 0; }));
    QCoreApplication::processEvents();  // what the fill posted before it told the test
    opening.activate();
    ASSERT_TRUE(processEventsUntil([&] { return shows(opening.window(), QStringLiteral("0 of 100 meetings")); }))
        << shownCount(opening.window()).toStdString();

    opening.window()->close();
    EXPECT_FALSE(opening.window() && opening.window()->isVisible());
    fill->allowUpTo(32);
    ASSERT_TRUE(processEventsUntil([&] { return fill->reported == 32; }));
    QCoreApplication::processEvents();  // what the fill posted before it told the test
    EXPECT_FALSE(opening.window() && opening.window()->isVisible()) << "a batch brought the closed window back";

    opening.activate();
    EXPECT_TRUE(processEventsUntil([&] { return shows(opening.window(), QStringLiteral("32 of 100 meetings")); }))
        << shownCount(opening.window()).toStdString();
    fill->allowAll();
    ASSERT_TRUE(processEventsUntil([&] { return opening.isFinished(); }));
    EXPECT_EQ(shownWindows(), 0);
}

}  // namespace
