// The transcript tab and the people sheet, offscreen, side by side in one run: the Transcription
// tab of a two-hour meeting (600 turns, 18,000 words) against a one-minute one, and the people
// sheet with 500 people against 5. Each time is the creation of the view until its first frame
// is drawn; the medians are compared.
#include <QByteArray>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// The scene builds its own data. setUp creates the view model from the test fixture and gives it
// two meetings: one of 600 turns of 30 words each, 12 s apart (18,000 words, the last turn
// starting at 7,188 s), and one of 10 turns of 15 words each. words() picks vocabulary[(i * 7 +
// seed) % 10]; because 7 and 10 share no factor, any ten words in a row use the whole vocabulary
// once. For seed 0 the words start "we next the". Each show function clears the previous view
// first, so at most one view exists.
const char* kScene = R"(
import QtQuick
import QtQuick.Window
import Kestu.Transcript
import Kestu.People
import Kestu.Test.LibraryViews

Window {
    id: window
    width: 1000; height: 720; visible: true
    property var fixture: ViewsFixture {}
    property var viewModel: null
    property Item shown: null
    Component { id: transcriptComponent; MeetingTranscriptView { width: window.width; height: window.height } }
    Component { id: peopleComponent; PeopleManagementView { width: window.width; height: window.height } }

    function words(count, seed) {
        const vocabulary = ["we", "agreed", "launch", "budget", "the", "beta", "customers", "next", "quarter", "review"]
        const list = []
        for (let i = 0; i < count; ++i) list.push(vocabulary[(i * 7 + seed) % vocabulary.length])
        return list.join(" ")
    }
    function meeting(title, turns, wordsPerTurn, spacing) {
        const transcript = []
        for (let i = 0; i < turns; ++i)
            transcript.push({ speaker: (i % 4) + 1, text: words(wordsPerTurn, i), start: i * spacing })
        return { title: title, transcriptModel: "parakeetTDTv3", transcriptLanguage: "automatic", transcript: transcript }
    }
    function setUp() {
        viewModel = fixture.create({})
        fixture.setMeetings([meeting("Two hours", 600, 30, 12), meeting("One minute", 10, 15, 6)])
    }
    function setPeople(count) {
        const names = []
        for (let i = 0; i < count; ++i) names.push("Person " + String(i).padStart(4, "0"))
        fixture.setPeople(names)
    }
    function clear() {
        if (shown) shown.destroy()
        shown = null
    }
    function showTranscript(index) {
        clear()
        shown = transcriptComponent.createObject(window.contentItem, {
            meeting: viewModel.meetings[index], people: viewModel.people, models: viewModel.transcriptionModels })
    }
    function showPeople() {
        clear()
        shown = peopleComponent.createObject(window.contentItem, { viewModel: viewModel })
    }
}
)";

using Clock = std::chrono::steady_clock;

// Sorts a copy and takes the element at size / 2. With the nine runs here that is index 4, the
// fifth smallest; an even count would give the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // The platform plugin is chosen when the QGuiApplication is constructed, so this must be set
    // before it. With it the windows render without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QQmlEngine engine;
    // QML modules built into the resources are found under this path, so the Kestu imports of the
    // scene can resolve.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    // The scene is compiled from the string. The URL only names it.
    component.setData(kScene, QUrl(QStringLiteral("file:///bench/scene.qml")));
    QObject* root = component.create();
    // A compile or creation error ends the run with the component's message and exit code 1.
    if (!root) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    auto* window = qobject_cast<QQuickWindow*>(root);
    // This must run before any view is shown, because showTranscript reads viewModel.meetings,
    // which stays null until setUp runs.
    QMetaObject::invokeMethod(root, "setUp");

    // Creates the view, then draws one frame.
    auto timeOnce = [&](auto show) {
        const auto start = Clock::now();
        show();
        // Grabbing renders the scene and reads the image back at once, so the timed span ends only
        // after the new view has drawn a full frame.
        window->grabWindow();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // The view is gone before the next change: a destroyed view waits for its deferred
        // deletion, and one left alive would rebuild its rows for the next list in a timed frame.
        QMetaObject::invokeMethod(root, "clear");
        QCoreApplication::processEvents();
        // The destroy() called by clear only posts a deferred deletion. Sending those events now
        // frees the view outside the timed span.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return ms;
    };
    constexpr int kRuns = 9;

    std::vector<double> longTab, shortTab;
    // The long and short tabs alternate within each run, so a slow period of the machine lands on
    // both series.
    for (int i = 0; i < kRuns; ++i) {
        longTab.push_back(timeOnce([&] { QMetaObject::invokeMethod(root, "showTranscript", Q_ARG(QVariant, 0)); }));
        shortTab.push_back(timeOnce([&] { QMetaObject::invokeMethod(root, "showTranscript", Q_ARG(QVariant, 1)); }));
    }
    std::vector<double> manyPeople, fewPeople;
    for (int i = 0; i < kRuns; ++i) {
        // The people list is replaced outside the timed lambda. Only the sheet's creation and
        // first frame are measured.
        QMetaObject::invokeMethod(root, "setPeople", Q_ARG(QVariant, 500));
        manyPeople.push_back(timeOnce([&] { QMetaObject::invokeMethod(root, "showPeople"); }));
        QMetaObject::invokeMethod(root, "setPeople", Q_ARG(QVariant, 5));
        fewPeople.push_back(timeOnce([&] { QMetaObject::invokeMethod(root, "showPeople"); }));
    }
    std::printf("Transcription tab to first frame: 2-hour meeting %.1f ms, 1-minute meeting %.1f ms (median of %d)\n",
                median(longTab), median(shortTab), kRuns);
    std::printf("people sheet to first frame: 500 people %.1f ms, 5 people %.1f ms (median of %d)\n",
                median(manyPeople), median(fewPeople), kRuns);
    // The long meeting has 60 times the turns and 120 times the words of the short one (18,000
    // against 150), and the goal allows it only twice the time.
    std::printf("transcript_tab_2h_over_1min: %.2f (goal <= 2.0)\n", median(longTab) / median(shortTab));
    std::printf("people_sheet_500_over_5: %.2f (goal <= 2.0)\n", median(manyPeople) / median(fewPeople));
    // The root window is deleted while the engine and application still exist.
    delete root;
    return 0;
}
