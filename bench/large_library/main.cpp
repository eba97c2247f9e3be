// Kestu's start with a large library (2,000 meetings of 5,000 words each, about four years of two
// meetings a workday) against an empty one, and what the program then holds. Each start is a fresh
// process that runs the program's application object (offscreen) over a library folder; it reports
// when its first window has drawn the list (for the empty library: its first frame), then its
// resident memory a few seconds later. The library files are kept in the page cache by a first,
// unmeasured start of each.
//
//   bench_large_library [--runs N] [--work DIR] [--meetings N] [--words N]
//
// --work keeps the libraries in DIR for the next run (made when absent). Prints where each start's
// time went (process start, application object, dependencies, the program's object, first window,
// rows in the list, first frame with them; CPU seconds until then) and what it holds (SQLite's own
// memory, the rest of the heap in use, everything else), then:
//   library_start_2000_over_empty            start until the list shows, over the empty library's
//                                            (medians; goal <= 1.5)
//   library_memory_2000_over_database_bytes  resident memory with the large library shown, over the
//                                            database file's size (median; goal <= 0.5)
// and, from starts of their own that search the large library as soon as its list shows (a query
// that only titles match, so every transcript is searched; the blank search; another such query):
//   search_first_after_start_2000_over_later    the first search's time until the list shows its
//                                                result, over the last one's (medians; goal <= 2)
//   search_memory_2000_over_database_bytes      resident memory a few seconds after the last
//                                                search, over the database file's size (median;
//                                                goal <= 0.5)

#include "MeetingLibraryFixture.h"
#include "bench/support/ProcessFacts.h"

#include "kestu/App/AppDependencies.h"
#include "kestu/App/KestuApp.h"
#include "kestu/Library/MeetingSectionsModel.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// --- One start, in a child process -----------------------------------------------------------

// Prints "key S", S being the seconds since `spawned` (a steady-clock time in nanoseconds).
void mark(const char* key, long long spawned) {
    const long long now = Clock::now().time_since_epoch().count();
    std::printf("%s %.4f\n", key, static_cast<double>(now - spawned) / 1e9);
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The list of the first library window, once it exists.
QQuickItem* meetingList() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        if (!quick || !quick->isVisible()) continue;
        if (auto* list = quick->findChild<QQuickItem*>(QStringLiteral("meetingList"))) return list;
    }
    return nullptr;
}

// The queries of a search run: the first and the third are only in the fixture's titles
// ("Meeting 199", "Meeting 1990" ... "Meeting 1999" for the first), so every transcript is searched
// for them; the blank one between lists the whole library again, so that the list changes alike
// for both.
constexpr const char* searchQueries[] = {"Meeting 199", "", "Meeting 198"};

// How many of the fixture's `meetings` titles hold `query` (all of them for a blank one).
int titlesHolding(const std::string& query, int meetings) {
    if (query.empty()) return meetings;
    int found = 0;
    for (int i = 0; i < meetings; ++i) found += ("Meeting " + std::to_string(i)).find(query) != std::string::npos;
    return found;
}

// Types each query into the sidebar's list as soon as the one before has shown its result, and
// prints "search_N_seconds S" for each (until the list shows its result), then what is held
// `settle` seconds after the last.
void searchThenReport(QQuickItem* list, int meetings, double settle) {
    // The list's model: the sidebar's, which the list shows (a QML object, owned near the list).
    auto* model = qobject_cast<kestu::MeetingSectionsModel*>(list->property("model").value<QObject*>());
    if (!model) model = list->window()->findChild<kestu::MeetingSectionsModel*>();
    if (!model) {
        std::printf("no_search_model 1\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    static std::size_t step = 0;
    static Clock::time_point typed;
    static QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [list, model, meetings, settle] {
        const int found = titlesHolding(searchQueries[step], meetings);
        if (list->property("count").toInt() != found || model->count() != found) return;
        std::printf("search_%zu_seconds %.4f\n", step + 1,
                    std::chrono::duration<double>(Clock::now() - typed).count());
        if (++step < std::size(searchQueries)) {
            typed = Clock::now();
            model->setSearchText(QString::fromUtf8(searchQueries[step]));
            return;
        }
        poll.stop();
        QTimer::singleShot(static_cast<int>(settle * 1000), [] {
            std::printf("search_rss_bytes %.0f\n", kestu::bench::statusKb("VmRSS:") * 1024.0);
            std::fflush(stdout);
            std::_Exit(0);
        });
    });
    typed = Clock::now();
    model->setSearchText(QString::fromUtf8(searchQueries[0]));
    poll.start(1);
}

// Runs the application over the library in `home` and prints "shown_seconds S" (since `spawned`,
// a steady-clock time in nanoseconds) when its window has drawn a list of `expected` rows, then
// "rss_bytes B" and "hwm_bytes H" after `settle` seconds. With `search`, it searches as soon as the
// list shows instead (searchThenReport).
int start(const fs::path& home, long long spawned, int expected, double settle, bool search) {
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    ::setenv("PULSE_SERVER", "unix:/nonexistent", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("KESTU_TEST_ENDPOINT");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    mark("at_main", spawned);
    int argc = 1;
    char name[] = "kestu";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestu"));
    QApplication::setQuitOnLastWindowClosed(false);
    mark("at_application", spawned);
    const kestu::AppDependencies graph = kestu::AppDependencies::live();
    mark("at_dependencies", spawned);
    auto* app = new kestu::KestuApp(graph);
    mark("at_app", spawned);
    app->showFirstWindow();
    mark("at_window", spawned);

    bool listed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QQuickItem* list = meetingList();
        if (!list || listed || list->property("count").toInt() != expected) return;
        listed = true;
        poll.stop();
        if (search) {
            searchThenReport(list, expected, settle);
            return;
        }
        mark("at_rows", spawned);
        // Shown when the frame that holds these rows has been drawn.
        auto* window = list->window();
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&, window] {
            static bool reported = false;
            if (std::exchange(reported, true)) return;
            const long long now = Clock::now().time_since_epoch().count();
            std::printf("shown_seconds %.4f\n", static_cast<double>(now - spawned) / 1e9);
            std::printf("cpu_seconds %.3f\n", cpuSeconds());
            QTimer::singleShot(static_cast<int>(settle * 1000), [] {
                std::printf("rss_bytes %.0f\n", kestu::bench::statusKb("VmRSS:") * 1024.0);
                std::printf("hwm_bytes %.0f\n", kestu::bench::statusKb("VmHWM:") * 1024.0);
                std::printf("sqlite_bytes %.0f\n", static_cast<double>(sqlite3_memory_used()));
                const struct mallinfo2 heap = mallinfo2();  // every arena's chunks in use, and the mapped ones
                std::printf("heap_bytes %.0f\n", static_cast<double>(heap.uordblks + heap.hblkhd));
                std::fflush(stdout);
                std::_Exit(0);
            });
        });
        window->update();
    });
    poll.start(2);
    return application.exec();
}

// --- The parent ----------------------------------------------------------------------------------

fs::path databaseOf(const fs::path& home) { return home / "data" / "Kestu" / "kestu.sqlite"; }

void makeLibrary(const fs::path& home, int meetings, int words) {
    if (fs::exists(databaseOf(home))) return;
    fs::create_directories(databaseOf(home).parent_path());
    std::printf("writing a library of %d meetings of %d words...\n", meetings, words);
    const auto begin = Clock::now();
    {
        auto database = kestu::AppDatabase::open(databaseOf(home));
        if (meetings > 0) bench::MeetingLibraryFixture::write(*database, meetings, words);
    }
    // Everything in the database file itself, which the memory is compared with.
    sqlite3* db = nullptr;
    if (sqlite3_open(databaseOf(home).c_str(), &db) == SQLITE_OK)
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::printf("  %.0f s, %.2f GB\n", std::chrono::duration<double>(Clock::now() - begin).count(),
                static_cast<double>(fs::file_size(databaseOf(home))) / 1e9);
}

std::map<std::string, double> startOnce(const fs::path& home, int expected, bool search = false) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const long long spawned = Clock::now().time_since_epoch().count();
    return kestu::bench::runForFigures(self.string() + (search ? " --search " : " --start ") + home.string() + " " +
                                           std::to_string(spawned) + " " + std::to_string(expected) + " 3",
                                       false);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && (std::string(argv[1]) == "--start" || std::string(argv[1]) == "--search"))
        return start(argv[2], std::atoll(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                     std::string(argv[1]) == "--search");
    int runs = 5, meetings = 2000, words = 5000;
    fs::path work;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--work") work = argv[i + 1];
        else if (a == "--meetings") meetings = std::atoi(argv[i + 1]);
        else if (a == "--words") words = std::atoi(argv[i + 1]);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool keep = !work.empty();
    if (!keep) work = fs::temp_directory_path() / ("kestu-large-library-" + std::to_string(::getpid()));
    const fs::path empty = work / "empty", large = work / ("library-" + std::to_string(meetings));
    makeLibrary(empty, 0, 0);
    makeLibrary(large, meetings, words);
    std::printf("load average before: %s\n", kestu::bench::loadAverage().c_str());

    // A first start of each, not counted, reads the files into the page cache.
    startOnce(empty, 0);
    startOnce(large, meetings);
    std::vector<std::map<std::string, double>> emptyRuns, largeRuns;
    for (int r = 0; r < runs; ++r) {
        auto e = startOnce(empty, 0);
        auto l = startOnce(large, meetings);
        if (!e.count("shown_seconds") || !l.count("shown_seconds") || !l.count("rss_bytes")) {
            std::fprintf(stderr, "a start did not show its list\n");
            return 1;
        }
        std::printf("run %d: empty %.3f s, %d meetings %.3f s, holding %.0f MB (peak %.0f MB)\n", r + 1,
                    e["shown_seconds"], meetings, l["shown_seconds"], l["rss_bytes"] / 1e6, l["hwm_bytes"] / 1e6);
        emptyRuns.push_back(std::move(e));
        largeRuns.push_back(std::move(l));
    }
    const auto figure = [](const std::vector<std::map<std::string, double>>& all, const char* key) {
        std::vector<double> values;
        for (const auto& run : all) values.push_back(run.count(key) ? run.at(key) : 0.0);
        return median(values);
    };
    const double databaseBytes = static_cast<double>(fs::file_size(databaseOf(large)));
    std::printf("load average after: %s\n", kestu::bench::loadAverage().c_str());

    // Where the time went: each step's share of the start, from the medians of its marks.
    const char* steps[][2] = {{"at_main", "process start (loading the program)"},
                              {"at_application", "application object"},
                              {"at_dependencies", "dependencies (settings, database, services)"},
                              {"at_app", "the program's object"},
                              {"at_window", "first window made"},
                              {"at_rows", "rows in the list"},
                              {"shown_seconds", "first frame with them"}};
    std::printf("where the start went (median seconds, empty / %d meetings):\n", meetings);
    double emptyBefore = 0, largeBefore = 0;
    for (const auto& [key, label] : steps) {
        const double e = figure(emptyRuns, key), l = figure(largeRuns, key);
        std::printf("  %-45s %7.3f  %7.3f\n", label, e - emptyBefore, l - largeBefore);
        emptyBefore = e;
        largeBefore = l;
    }
    std::printf("  %-45s %7.3f  %7.3f\n", "CPU seconds until then", figure(emptyRuns, "cpu_seconds"),
                figure(largeRuns, "cpu_seconds"));
    const auto held = [&](const std::vector<std::map<std::string, double>>& all) {
        const double rss = figure(all, "rss_bytes"), sqlite = figure(all, "sqlite_bytes");
        const double heap = std::max(0.0, figure(all, "heap_bytes") - sqlite);
        return std::vector<double>{rss, sqlite, heap, std::max(0.0, rss - sqlite - heap), figure(all, "hwm_bytes")};
    };
    const std::vector<double> emptyHeld = held(emptyRuns), largeHeld = held(largeRuns);
    const char* parts[] = {"resident", "SQLite's memory (page cache, statements)", "the rest of the heap in use",
                           "everything else (code, Qt, QML, free heap)", "resident peak"};
    std::printf("what the program holds a few seconds later (median MB, empty / %d meetings):\n", meetings);
    for (size_t i = 0; i < emptyHeld.size(); ++i)
        std::printf("  %-45s %7.1f  %7.1f\n", parts[i], emptyHeld[i] / 1e6, largeHeld[i] / 1e6);

    const double emptyStart = figure(emptyRuns, "shown_seconds"), largeStart = figure(largeRuns, "shown_seconds");
    std::printf("start until the list shows (median of %d): empty %.3f s, %d meetings %.3f s; database %.2f GB\n", runs,
                emptyStart, meetings, largeStart, databaseBytes / 1e9);
    std::printf("library_start_2000_over_empty: %.2f\n", largeStart / emptyStart);
    std::printf("library_memory_2000_over_database_bytes: %.2f\n", largeHeld[0] / databaseBytes);

    // Searches right after a start, each in a start of its own.
    std::vector<std::map<std::string, double>> searchRuns;
    for (int r = 0; r < runs; ++r) {
        auto figures = startOnce(large, meetings, true);
        if (!figures.count("search_3_seconds") || !figures.count("search_rss_bytes")) {
            std::fprintf(stderr, "a start did not answer its searches\n");
            return 1;
        }
        std::printf("search run %d: first %.3f s, later %.3f s, holding %.0f MB\n", r + 1, figures["search_1_seconds"],
                    figures["search_3_seconds"], figures["search_rss_bytes"] / 1e6);
        searchRuns.push_back(std::move(figures));
    }
    const double firstSearch = figure(searchRuns, "search_1_seconds"), laterSearch = figure(searchRuns, "search_3_seconds");
    std::printf("search right after the start (median of %d): first %.3f s, later %.3f s, holding %.0f MB\n", runs,
                firstSearch, laterSearch, figure(searchRuns, "search_rss_bytes") / 1e6);
    std::printf("search_first_after_start_2000_over_later: %.2f\n", firstSearch / laterSearch);
    std::printf("search_memory_2000_over_database_bytes: %.2f\n", figure(searchRuns, "search_rss_bytes") / databaseBytes);
    if (!keep) fs::remove_all(work);
    return 0;
}
