// What the library view model costs the GUI thread, over the 500-meeting library of
// bench/meeting_stream (every other meeting in other languages):
// - when one meeting changes (one renamed per round): the repository's delivery time (save until
//   the live list's handler is called, on the repository's thread) against the GUI thread's busy
//   time for the posted list until the model's last signal for the renamed row:
//     gui_apply_over_stream_delivery: X
// - while the user types a search into the sidebar (a key every 120 ms, a query that matches
//   nothing, three times over; the first time folds every meeting): the GUI thread's time per
//   keystroke (the sidebar's list taking the text and its results) over one frame at 60 Hz:
//     search_keystroke_gui_ms_over_frame: Y   (goal <= 1.0)

// Before any Qt header: the service bundles reach the Ollama client's headers, which name `forever`.
#include "kestu/Workflow/ServiceBundles.h"

#include "MeetingLibraryFixture.h"

#include "kestu/Library/MeetingSectionsModel.h"
#include "kestu/LibraryViewModel/MeetingLibraryFactory.h"
#include "kestu/Storage/SQLiteMeetingRepository.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <unistd.h>

using namespace kestu;
using Clock = std::chrono::steady_clock;

namespace {

// An odd count, so median() below returns the exact middle of the nine sorted rounds (index 4).
constexpr int rounds = 9;

// Times the GUI thread's work on posted calls (how results and lists reach the view model).
class TimedApplication final : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    // Switched on and off by main around each measured step; while it is off, notify() adds
    // nothing to busyMilliseconds.
    std::atomic<bool> timing = false;
    double busyMilliseconds = 0;

    // Only QEvent::MetaCall events are timed, which are the posted calls that carry results and
    // lists to the view model. Their times add up within a step. For example, posted calls of 0.4,
    // 0.3 and 1.1 ms leave busyMilliseconds at 1.8.
    bool notify(QObject* receiver, QEvent* event) override {
        if (!timing || event->type() != QEvent::MetaCall) return QCoreApplication::notify(receiver, event);
        const auto start = Clock::now();
        const bool handled = QCoreApplication::notify(receiver, event);
        busyMilliseconds += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return handled;
    }
};

// Notes when the repository hands a list to the view model.
struct TimedObserve final : ObserveMeetingsUseCase {
    // The observe use case being wrapped. execute() passes its subscription on unchanged and only
    // wraps the meetings handler.
    std::shared_ptr<ObserveMeetingsUseCase> inner;
    // Held as a raw steady-clock count so it can be atomic across threads. main turns it back into
    // a time_point after each round.
    std::atomic<Clock::rep> deliveredAt{0};
    std::atomic<double> handlerMilliseconds{0};
    explicit TimedObserve(std::shared_ptr<ObserveMeetingsUseCase> inner) : inner(std::move(inner)) {}
    // The wrapped handler stamps the delivery time before calling the view model's handler. It
    // then records how long that handler ran, on whichever thread calls it.
    LiveListSubscription execute(MeetingRepository::MeetingsHandler onMeetings,
                                 MeetingRepository::FailureHandler onFailure) override {
        return inner->execute(
            [this, onMeetings = std::move(onMeetings)](const std::vector<Meeting>& meetings) {
                const auto now = Clock::now();
                deliveredAt = now.time_since_epoch().count();
                onMeetings(meetings);
                handlerMilliseconds = std::chrono::duration<double, std::milli>(Clock::now() - now).count();
            },
            std::move(onFailure));
    }
};

struct NoPlayer final : MeetingAudioPlaying {
    MeetingPlaybackSnapshot load(const MeetingID&) override { return {}; }
    void play() override {}
    void pause() override {}
    void seek(double) override {}
    MeetingPlaybackSnapshot playbackSnapshot() override { return {}; }
    void clear() override {}
};
struct NoAIModels final : LoadAIModelsUseCase {
    AIModelsSnapshot execute() override { return {}; }
};
struct NoSpeechModels final : LoadTranscriptionModelsUseCase {
    TranscriptionModelSnapshot execute() override { return {}; }
};

// Needs a non-empty vector. An even count gives the upper of the two middle values; for example
// {1, 2, 3, 4} gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // Must be the application object so that its notify() override sees the posted calls.
    TimedApplication application(argc, argv);
    const auto directory =
        std::filesystem::temp_directory_path() / ("kestu-library-view-model-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    {
        auto database = AppDatabase::open(directory / "kestu.sqlite");
        // The fixture is kept because meetingAt() below supplies the meeting renamed in each
        // round.
        const bench::MeetingLibraryFixture library = bench::MeetingLibraryFixture::write(
            *database, bench::meetingCount, bench::wordsPerMeeting, /*mixedLanguages=*/true);
        auto repository = std::make_shared<SQLiteMeetingRepository>(database->writer());

        MeetingServices meetings{repository, std::make_shared<MeetingAssetStore>(directory / "Meetings"), nullptr,
                                 nullptr, std::make_shared<NoPlayer>()};
        auto dependencies = MeetingLibraryFactory::makeDependencies(meetings, {}, {},
                                                                    std::make_shared<MeetingWorkflowState>());
        // The wrapper replaces observeMeetings before the view model is constructed. Swapped in
        // later, the view model would subscribe without the timing.
        auto observe = std::make_shared<TimedObserve>(dependencies.observeMeetings);
        dependencies.observeMeetings = observe;
        dependencies.loadAIModels = std::make_shared<NoAIModels>();
        dependencies.loadTranscriptionModels = std::make_shared<NoSpeechModels>();
        MeetingLibraryViewModel viewModel(dependencies);

        // Runs the event loop in 5 ms slices with short sleeps until the condition holds. There is
        // no timeout, so a condition that never comes true loops forever.
        auto serveUntil = [&](auto condition) {
            while (!condition()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        };
        // Freed once finished.
        const QPointer<PendingOperation> loading = viewModel.load();
        // The QPointer goes null once the operation is freed, so both a null and a finished
        // operation count as loaded. The loop also waits until every fixture meeting is in the
        // view model.
        serveUntil([&] { return (!loading || loading->isFinished()) && viewModel.meetings().size() == bench::meetingCount; });

        std::string wantedTitle;
        Clock::time_point lastSignal;
        // Only the first index of each change is checked. lastSignal is overwritten on each match,
        // so it holds the time of the last signal for the renamed title.
        QObject::connect(viewModel.meetingsModel(), &QAbstractItemModel::dataChanged,
                         [&](const QModelIndex& first) {
                             if (first.data(MeetingListModel::TitleRole).toString().toStdString() == wantedTitle) {
                                 lastSignal = Clock::now();
                             }
                         });

        std::vector<double> delivery, gui, handler;
        for (int round = 0; round < rounds; ++round) {
            // Spreads the renamed meetings across the library: round 0 picks 11, round 1 picks 48,
            // round 2 picks 85.
            const Meeting changed =
                library.meetingAt((round * 37 + 11) % bench::meetingCount).withTitle("Renamed " + std::to_string(round));
            wantedTitle = changed.title();
            lastSignal = {};
            application.busyMilliseconds = 0;
            // Timing starts before the save so that every posted call the save causes is counted.
            application.timing = true;
            const auto start = Clock::now();
            // The save runs on a separate thread that is joined at once. The main thread handles
            // none of the posted calls until serveUntil runs the loop.
            std::thread([&] { repository->saveMeeting(changed); }).join();
            serveUntil([&] { return lastSignal != Clock::time_point{}; });
            application.timing = false;
            // Delivery time is the span from just before the save to the wrapper's stamp.
            const Clock::time_point deliveredAt{Clock::duration(observe->deliveredAt.load())};
            delivery.push_back(std::chrono::duration<double, std::milli>(deliveredAt - start).count());
            gui.push_back(application.busyMilliseconds);
            handler.push_back(observe->handlerMilliseconds.load());
        }

        const double deliveryMedian = median(delivery);
        const double guiMedian = median(gui);
        std::printf("library: %d meetings; one renamed per round\n", bench::meetingCount);
        std::printf("save until the repository delivers the list (median of %d): %.2f ms\n", rounds, deliveryMedian);
        std::printf("view model's handler on the repository's thread (copy and fingerprints, median): %.2f ms\n",
                    median(handler));
        std::printf("GUI thread busy until the model's last signal (median of %d): %.2f ms\n", rounds, guiMedian);
        // For example, 2.4 ms of GUI work over an 8 ms delivery prints 0.300.
        std::printf("gui_apply_over_stream_delivery: %.3f\n", guiMedian / deliveryMedian);

        // The sidebar's list while the user types.
        MeetingSectionsModel sections;
        sections.setViewModel(&viewModel);
        // Typing starts only once the sidebar lists every meeting.
        serveUntil([&] { return sections.rowCount() == bench::meetingCount; });
        auto serveFor = [&](std::chrono::milliseconds span) {
            const auto end = Clock::now() + span;
            while (Clock::now() < end) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        };
        // Eight characters, so each round has eight keystrokes and the run has 24. No meeting
        // matches the full query, so the list ends empty.
        const QString query = QStringLiteral("zqxj wvk");
        std::vector<double> keystrokes, latencies;
        for (int round = 0; round < 3; ++round) {
            // Types the query prefix by prefix: "z", "zq", "zqx" and so on.
            for (qsizetype typed = 1; typed <= query.size(); ++typed) {
                application.busyMilliseconds = 0;
                application.timing = true;
                const auto start = Clock::now();
                sections.setSearchText(query.left(typed));
                // A keystroke's cost is this direct call plus the posted work handled before the
                // next key.
                const double direct = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                // Between keys the loop is served for a fixed 120 ms. After the last key it waits
                // for the empty list and records how long that took.
                if (typed < query.size()) {
                    serveFor(std::chrono::milliseconds(120));
                } else {
                    serveUntil([&] { return sections.rowCount() == 0; });
                    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
                application.timing = false;
                keystrokes.push_back(direct + application.busyMilliseconds);
            }
            // Clearing the search and waiting for the full list lets each round start from the
            // same state.
            sections.setSearchText({});
            serveUntil([&] { return sections.rowCount() == bench::meetingCount; });
        }
        const double keystroke = median(keystrokes);
        std::printf("typing a search (%zu keystrokes): GUI thread %.2f ms per keystroke (median; the most %.2f ms); "
                    "the last key's list shown after %.0f ms the first time, %.0f ms later\n",
                    keystrokes.size(), keystroke, *std::max_element(keystrokes.begin(), keystrokes.end()),
                    latencies.front(), latencies.back());
        // One frame at 60 Hz is 16.667 ms, so an 8.3 ms keystroke prints 0.498.
        std::printf("search_keystroke_gui_ms_over_frame: %.3f\n", keystroke / (1000.0 / 60));
    }
    // Runs after the block has closed, so the view model, repository and database are destroyed
    // before their files are removed.
    std::filesystem::remove_all(directory);
    return 0;
}
