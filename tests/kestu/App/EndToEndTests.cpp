// Kestu end to end: the program as a child process on a private X server with openbox, recording
// from the shared test PulseAudio daemon, transcribing with the real Whisper engine (the scripted
// tiny model, which says "Hello world" whatever it hears) and the real diarizer (tiny random
// weights), summarising with a fake Ollama server on 127.0.0.1. Every server address of the child
// is a loopback one (KESTU_TEST_ENDPOINT); the models are in its application folder beforehand.
// The test drives the windows with keys and clicks, reads the library database, the recordings
// and the clipboard, and keeps screenshots of each step ($KESTU_SCREENSHOT_DIR, else
// <build>/screens/app; reviewed ones are docs/screens/app-e2e-*.png).
//
// Input goes to fixed points of the library window (980 x 720), taken from its screenshots, once
// the window shows the control there (read from its pixels), and once only.

// Before any Qt header: the AI headers name `forever`.
#include "kestu/AI/AIModelSelectionStore.h"
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"
#include "kestu/Transcription/WhisperTranscriptionModelBackend.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/diarizer/OfflineDiarizer.h"
#include "platform/media/AudioFileDecoder.h"
#include "platform/ollama/testing/FakeOllamaServer.h"
#include "platform/whisper/Fixtures.h"

#include "KestuProgram.h"
#include "support/PulseTestSupport.h"
#include "support/TemporaryDirectory.h"
#include "support/ToneAnalysis.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kestu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::accentAt;
using testing::generousDeadline;
using testing::inkIn;
using testing::KestuProgram;
using testing::programDeadline;
using testing::redAt;
using testing::TemporaryDirectory;
using testing::waitFor;
using testing::waitForPicture;
using testing::whiteAt;
using testing::windowsOf;
using testing::x11Output;

// Points of the library window.
using Point = QPoint;
const Point generateSummary{690, 524};
const Point transcriptionTab{689, 205};
const Point copyInContentHeader{920, 286};
const Point retryTranscription{776, 478};

// What shows that the window is ready for an input: a point of the control's fill, or its label.
// The empty library's "New Meeting" button in the detail (blue once the library has loaded).
const Point emptyLibraryNewMeeting{515, 434};
// The sidebar's red "Stop Recording" button, while a meeting records.
const Point sidebarStopRecording{260, 54};
// The red "Stop" button of the stop confirmation.
const Point confirmStop{502, 394};
// The label of the content header's "Copy" button.
const QRect copyLabel{905, 280, 46, 13};
// The selected "Transcription" segment, and the end of the "Transcription" heading below it
// (past the end of "Summary").
const Point transcriptionSegment{730, 213};
const QRect transcriptionHeadingEnd{395, 232, 31, 17};
// The label of the interrupted meeting's "Retry Transcription" button.
const QRect retryTranscriptionLabel{720, 470, 115, 16};

const std::string expectedSummary =
    "## Overview\n\nWe reviewed the budget.\n\n## Key Points\n\n- Costs are down\n\n## Decisions\n\n"
    "- Ship on Friday\n\n## Action Items\n\n- [ ] Send the notes\n  - Assignee: Ann\n  - Due: Monday";

using testing::guiApplication;

fs::path screenshotFolder() {
    const char* configured = std::getenv("KESTU_SCREENSHOT_DIR");
    const fs::path folder = configured && *configured ? fs::path(configured) : fs::path(KESTU_BINARY_DIR) / "screens" / "app";
    fs::create_directories(folder);
    return folder;
}

// The whole screen as the user would see it, once it has stopped changing (a clock that ticks
// keeps it changing: it is then taken after a few seconds anyway). A picture for review only.
void screenshot(const std::string& name) {
    guiApplication();
    QImage previous;
    QImage picture;
    const auto end = std::chrono::steady_clock::now() + 5s;
    do {
        previous = picture;
        std::this_thread::sleep_for(300ms);
        QGuiApplication::processEvents();
        picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    } while (picture != previous && std::chrono::steady_clock::now() < end);
    picture.save(QString::fromStdString((screenshotFolder() / ("app-e2e-" + name + ".png")).string()));
}

// What the clipboard holds once it holds text other than `previous`.
std::string clipboardChangedFrom(const std::string& previous, std::chrono::milliseconds limit = generousDeadline) {
    guiApplication();
    std::string text = previous;
    waitFor(
        [&] {
            QGuiApplication::processEvents();
            // Empty while the clipboard passes from one owner to the next.
            text = QGuiApplication::clipboard()->text().toStdString();
            return !text.empty() && text != previous;
        },
        limit);
    return text;
}

// One row of the library database.
struct StoredMeeting {
    std::string id;
    std::string status;
    std::string failureMessage;
    bool hasTranscript = false;
    bool hasSummary = false;
    std::string recordingAssetName;
    double duration = 0;
};

std::vector<StoredMeeting> storedMeetings(const fs::path& database) {
    std::vector<StoredMeeting> meetings;
    if (!fs::exists(database)) return meetings;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return meetings;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT id, status, coalesce(failureMessage, ''), transcriptData IS NOT NULL, "
                           "summaryData IS NOT NULL, coalesce(recordingAssetName, ''), duration FROM meeting "
                           "ORDER BY startedAt",
                           -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto text = [&](int column) {
                const unsigned char* value = sqlite3_column_text(statement, column);
                return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
            };
            meetings.push_back({text(0), text(1), text(2), sqlite3_column_int(statement, 3) != 0,
                                sqlite3_column_int(statement, 4) != 0, text(5), sqlite3_column_double(statement, 6)});
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return meetings;
}

// A loopback port that takes connections and never answers: every request to it waits.
class SilentServer {
public:
    SilentServer() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_, 64) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        baseURL_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~SilentServer() { ::close(socket_); }
    const std::string& baseURL() const { return baseURL_; }

private:
    int socket_ = -1;
    std::string baseURL_;
};

class EndToEnd : public ::testing::Test {
public:
    void SetUp() override {
        server = testing::sharedPulseServer();
        if (server.empty()) GTEST_SKIP() << "no test PulseAudio daemon: run through scripts/run-tests.sh";
        guiApplication();
        ollama.setModels({{.name = "qwen3:8b"}});
        ollama.setResponder([](const std::string&) {
            return std::string(R"({"overview":"We reviewed the budget.","key_points":["Costs are down"],)"
                               R"("decisions":["Ship on Friday"],)"
                               R"("action_items":[{"task":"Send the notes","assignee":"Ann","due_date":"Monday"}]})");
        });
    }

    fs::path applicationFolder() const { return home / "data" / "Kestu"; }
    fs::path database() const { return applicationFolder() / "kestu.sqlite"; }

    // The scripted Whisper model installed as Whisper Small and chosen as the default speech
    // model; the diarizer's tiny models (unless left out); the default summary model; and the
    // meeting permissions already explained.
    void prepareHome(bool withDiarizerModels = true) {
        const WhisperTranscriptionModelBackend whisper(applicationFolder() / "Models" / "WhisperEngine");
        const fs::path modelFolder = *whisper.modelFolder(TranscriptionModelID::whisperSmall);
        fs::create_directories(modelFolder);
        for (const char* name : {"config.json", "generation_config.json", "preprocessor_config.json",
                                 "model.safetensors", "tokenizer.json", "tokenizer_config.json"})
            fs::copy_file(fixtureFolder("scripted") / name, modelFolder / name);
        if (withDiarizerModels) {
            const fs::path fixtures = fs::path(KESTU_SOURCE_DIR) / "tests/platform/diarizer/fixtures";
            const platform::diarizer::ModelStore store{applicationFolder() / "Models" / "DiarizerEngine"};
            for (const auto& [kind, name] :
                 {std::pair{platform::diarizer::ModelKind::voiceActivity, "tiny-vad-speech.nemo"},
                  std::pair{platform::diarizer::ModelKind::speakerEmbedding, "tiny-titanet-a.nemo"}}) {
                fs::create_directories(platform::diarizer::modelFile(store, kind).parent_path());
                fs::copy_file(fixtures / name, platform::diarizer::modelFile(store, kind));
            }
        }
        auto defaults = std::make_shared<platform::defaults::UserDefaults>(home / "config" / "Kestu" / "defaults.json");
        UserDefaultsTranscriptionModelSelectionStore(defaults).saveDefaultModel(TranscriptionModelID::whisperSmall);
        UserDefaultsAIModelSelectionStore(defaults).saveDefaultSelection({AIProviderID("ollama"), AIModelID("qwen3:8b")});
        defaults->setBoolean("hasExplainedMeetingPermissions", true);
    }

    KestuProgram start(const std::string& endpoint) {
        return KestuProgram::start(home.path(), {}, {{"PULSE_SERVER", server}, {"KESTU_TEST_ENDPOINT", endpoint}});
    }

    // The library window, once shown with the keyboard focus.
    std::string libraryWindow(const KestuProgram& program) { return testing::readyWindow(program, "Kestu"); }

    void keys(const std::string& window, const std::string& sequence) {
        if (!testing::pressKeys(window, sequence)) ADD_FAILURE() << "the window never had the keyboard focus for " << sequence;
    }
    void click(const std::string& window, int x, int y) {
        x11Output("xdotool windowactivate --sync " + window);
        x11Output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                  " click 1");
    }
    void click(const std::string& window, Point point) { click(window, point.x(), point.y()); }

    // The one meeting once it has `status` (the last one seen otherwise).
    StoredMeeting meetingWithStatus(const std::string& status, std::chrono::milliseconds limit) {
        StoredMeeting last;
        waitFor(
            [&] {
                const auto meetings = storedMeetings(database());
                if (meetings.empty()) return false;
                last = meetings.back();
                return last.status == status;
            },
            limit);
        return last;
    }

    // Presses the record button's shortcut once the empty library has loaded; the meeting, once it
    // records (the last state seen otherwise).
    StoredMeeting startRecording(const std::string& window) {
        if (!waitForPicture(window, accentAt(emptyLibraryNewMeeting))) {
            ADD_FAILURE() << "the empty library's New Meeting button was not shown";
            return {};
        }
        keys(window, "ctrl+shift+r");
        return meetingWithStatus("recording", generousDeadline);
    }

    // Asks for the stop once the window shows the recording, and confirms it with Return (the
    // alert's default button) once the confirmation shows; true once the meeting no longer
    // records. The confirmation's picture is kept under `picture` when given.
    bool stopRecording(const std::string& window, const std::string& picture = {}) {
        if (!waitForPicture(window, redAt(sidebarStopRecording))) {
            ADD_FAILURE() << "the recording's Stop Recording button was not shown";
            return false;
        }
        keys(window, "ctrl+shift+r");
        if (!waitForPicture(window, redAt(confirmStop))) {
            ADD_FAILURE() << "the stop confirmation was not shown";
            return false;
        }
        if (!picture.empty()) screenshot(picture);
        keys(window, "Return");
        const bool stopped = waitFor([&] {
            const auto meetings = storedMeetings(database());
            return !meetings.empty() && meetings.back().status != "recording";
        });
        if (!stopped) {
            ADD_FAILURE() << (redAt(confirmStop)(testing::windowPicture(window))
                                  ? "the stop confirmation still shows: the program did not take the Return"
                                  : "the meeting still records after its stop was confirmed")
                          << " (the keyboard focus is on " << testing::focusedWindow() << ", the window is " << window
                          << ")";
        }
        return stopped;
    }

    // Clicks at `point` once the window shows `ready` there.
    bool clickWhenShown(const std::string& window, Point point, const testing::PictureCondition& ready) {
        if (!waitForPicture(window, ready)) return false;
        click(window, point);
        return true;
    }

    // Records for a few seconds with a tone on each input.
    StoredMeeting recordMeeting(const std::string& window, const std::string& picture = {}) {
        testing::TonePlayer speakers(server, testing::speakersSink, 440, 0.5);
        testing::TonePlayer microphone(server, testing::microphoneSink, 1000, 0.4);
        const StoredMeeting recording = startRecording(window);
        if (recording.status == "recording") {
            std::this_thread::sleep_for(4s);
            if (!picture.empty()) screenshot(picture);
        }
        return recording;
    }

    // The one meeting's recording file.
    fs::path recordingFile() const {
        for (const auto& entry : fs::directory_iterator(applicationFolder() / "Meetings"))
            if (entry.is_directory()) return entry.path() / "recording.m4a";
        return {};
    }

    // The shown alerts of the program: its top-level windows besides the library window.
    std::vector<std::string> alerts(const KestuProgram& program, const std::string& window) {
        std::vector<std::string> others;
        for (const std::string& id : windowsOf(program.pid, "Kestu"))
            if (id != window) others.push_back(id);
        return others;
    }

    std::string server;
    TemporaryDirectory home;
    platform::ollama::testing::FakeOllamaServer ollama;
};

TEST_F(EndToEnd, RecordTranscribeSummariseAndCopy) {
    prepareHome();
    KestuProgram program = start(ollama.baseURL());
    const std::string window = libraryWindow(program);
    ASSERT_FALSE(window.empty()) << program.errors();
    screenshot("01-library");

    const StoredMeeting recording = recordMeeting(window, "02-recording");
    ASSERT_EQ(recording.status, "recording") << program.errors();

    // Stopping asks first.
    ASSERT_TRUE(stopRecording(window, "03-stop-confirmation")) << program.errors();
    screenshot("04-transcribing");
    const StoredMeeting completed = meetingWithStatus("completed", 2 * programDeadline);
    ASSERT_EQ(completed.status, "completed") << completed.failureMessage << program.errors();
    EXPECT_TRUE(completed.hasTranscript);
    // The window follows once the stop's remaining work (loading the recording) is done.
    ASSERT_TRUE(waitForPicture(window, accentAt(generateSummary)))
        << "the completed meeting's Generate Summary button was not shown" << program.errors();
    screenshot("05-completed");
    click(window, generateSummary);
    ASSERT_TRUE(waitFor([&] { return storedMeetings(database()).back().hasSummary; }))
        << "the click on Generate Summary made no summary" << program.errors();
    screenshot("06-summary");
    ASSERT_TRUE(clickWhenShown(window, copyInContentHeader, inkIn(copyLabel)))
        << "the summary's Copy button was not shown";
    EXPECT_EQ(clipboardChangedFrom(""), expectedSummary);

    click(window, transcriptionTab);
    ASSERT_TRUE(waitForPicture(window, [](const QImage& picture) {
        return whiteAt(transcriptionSegment)(picture) && inkIn(transcriptionHeadingEnd)(picture);
    })) << "the click on the Transcription segment did not show the transcription";
    screenshot("07-transcript");
    ASSERT_TRUE(clickWhenShown(window, copyInContentHeader, inkIn(copyLabel)))
        << "the transcription's Copy button was not shown";
    const std::string copied = clipboardChangedFrom(expectedSummary);
    // The random-weight diarizer may give the two words to different speakers (two turns).
    const size_t hello = copied.find("Hello"), world = copied.find("world");
    EXPECT_NE(hello, std::string::npos) << copied;
    EXPECT_NE(world, std::string::npos) << copied;
    EXPECT_LT(hello, world) << copied;

    const platform::media::DecodedAudio audio = platform::media::decodeAudioFile(recordingFile());
    EXPECT_GT(audio.durationSeconds, 2.0);

    // What the run wrote is its owner's alone, though the umask let others read.
    std::map<std::string, int> modes = testing::modesUnder(
        home.path(), {home / "data" / "Kestu", home / "config" / "Kestu", home / "runtime" / "kestu"});
    const std::string meeting = recordingFile().parent_path().lexically_relative(home.path()).string();
    const std::pair<std::string, int> written[] = {
        {"data/Kestu", 0700},
        {"data/Kestu/kestu.sqlite", 0600},
        {"data/Kestu/kestu.sqlite-wal", 0600},
        {"data/Kestu/kestu.sqlite-shm", 0600},
        {"data/Kestu/Meetings", 0700},
        {meeting, 0700},
        {meeting + "/recording.m4a", 0600},
        {"config/Kestu", 0700},
        {"config/Kestu/defaults.json", 0600},
        {"data/Kestu/instance.lock", 0600},
        {"data/Kestu/instance.address", 0600},
        {"runtime/kestu", 0700},
    };
    for (const auto& [path, mode] : written) {
        const auto found = modes.find(path);
        ASSERT_NE(found, modes.end()) << path << " was not written";
        EXPECT_EQ(found->second, mode) << path;
    }
    for (const auto& [path, mode] : modes) EXPECT_EQ(mode & 077, 0) << path << " is not private";

    keys(window, "ctrl+q");
    const auto status = program.waitForExit(programDeadline);
    ASSERT_TRUE(status) << "Ctrl+Q quits";
    EXPECT_EQ(*status, 0);
}

// Quitting while a meeting records asks once, whatever asked for the quit and however often;
// "Stop and Quit" finishes the recording before the program ends.
TEST_F(EndToEnd, StopAndQuitLeavesAFinishedRecordingWithBothInputs) {
    struct Case {
        const char* name;
        std::function<void(EndToEnd&, const KestuProgram&, const std::string&)> requestQuit;
        // "Stop and Quit": the alert's default button by Return, or a click on it.
        bool byReturn;
    };
    const std::vector<Case> cases = {
        {"SIGTERM, twice",
         [](EndToEnd&, const KestuProgram& program, const std::string&) {
             program.signal(SIGTERM);
             std::this_thread::sleep_for(500ms);
             program.signal(SIGTERM);
         },
         true},
        // Activating the library window again would raise it over the alert: the second request
        // comes as a signal.
        {"Ctrl+Q, then SIGTERM",
         [](EndToEnd& test, const KestuProgram& program, const std::string& window) {
             test.keys(window, "ctrl+q");
             std::this_thread::sleep_for(500ms);
             program.signal(SIGTERM);
         },
         false},
    };
    prepareHome();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(applicationFolder() / "Meetings");
        fs::remove(database());
        KestuProgram program = start(ollama.baseURL());
        const std::string window = libraryWindow(program);
        ASSERT_FALSE(window.empty()) << program.errors();
        std::vector<std::string> shown;
        // The tones play until the program has ended.
        testing::TonePlayer speakers(server, testing::speakersSink, 440, 0.5);
        testing::TonePlayer microphone(server, testing::microphoneSink, 1000, 0.4);
        ASSERT_EQ(startRecording(window).status, "recording") << program.errors();
        std::this_thread::sleep_for(4s);
        c.requestQuit(*this, program, window);
        ASSERT_TRUE(waitFor([&] { return !(shown = alerts(program, window)).empty(); })) << "no quit alert was shown";
        std::this_thread::sleep_for(2s);  // time for a second alert, were one to come
        shown = alerts(program, window);
        ASSERT_EQ(shown.size(), 1u) << "one alert";
        ASSERT_TRUE(testing::makeReady(shown[0])) << "the alert did not take the keyboard focus or draw itself";
        if (std::string(c.name).rfind("SIGTERM", 0) == 0) screenshot("08-quit-while-recording");
        EXPECT_FALSE(program.waitForExit(0ms)) << "nothing quits before the answer";
        if (c.byReturn) {
            keys(shown[0], "Return");
        } else {
            // "Stop and Quit" is the trailing one of the two buttons at the foot of the alert.
            const auto [width, height] = testing::windowSize(shown[0]);
            click(shown[0], width * 3 / 4 - 8, height - 20 - 12);
        }
        const auto status = program.waitForExit(programDeadline);
        if (!status) screenshot("failed-stop-and-quit");
        ASSERT_TRUE(status) << program.errors();
        EXPECT_EQ(*status, 0);

        const platform::media::DecodedAudio audio = platform::media::decodeAudioFile(recordingFile());
        ASSERT_GT(audio.durationSeconds, 3.0);
        // The middle of the recording holds both tones.
        const size_t rate = static_cast<size_t>(audio.sampleRate);
        const std::span<const float> middle(audio.samples.data() + rate, audio.samples.size() - 2 * rate);
        EXPECT_GT(testing::typicalToneAmplitude(middle, rate, 440), 0.1);
        EXPECT_GT(testing::typicalToneAmplitude(middle, rate, 1000), 0.1);
    }
}

// A transcription that fails (a damaged speech model) shows its error and the program runs on.
TEST_F(EndToEnd, AFailedTranscriptionShowsItsError) {
    prepareHome();
    const WhisperTranscriptionModelBackend whisper(applicationFolder() / "Models" / "WhisperEngine");
    fs::resize_file(*whisper.modelFolder(TranscriptionModelID::whisperSmall) / "model.safetensors", 100);
    KestuProgram program = start(ollama.baseURL());
    const std::string window = libraryWindow(program);
    ASSERT_FALSE(window.empty()) << program.errors();
    ASSERT_EQ(recordMeeting(window).status, "recording") << program.errors();
    ASSERT_TRUE(stopRecording(window)) << program.errors();
    const StoredMeeting failed = meetingWithStatus("failed", 2 * programDeadline);
    ASSERT_EQ(failed.status, "failed") << program.errors();
    EXPECT_FALSE(failed.failureMessage.empty());
    screenshot("09-transcription-failed");
    EXPECT_FALSE(program.waitForExit(0ms)) << "the program runs on";
    EXPECT_TRUE(fs::exists(recordingFile())) << "the recording is kept";

    keys(window, "ctrl+q");
    const auto status = program.waitForExit(programDeadline);
    ASSERT_TRUE(status) << "Ctrl+Q quits";
    EXPECT_EQ(*status, 0);
}

// A quit while the transcription waits (for diarizer models from a server that never answers)
// ends the program without waiting for it; the next start marks the meeting interrupted.
TEST_F(EndToEnd, AQuitDuringABlockedTranscriptionEndsAndTheNextStartMarksItInterrupted) {
    prepareHome(/*withDiarizerModels=*/false);
    SilentServer silent;
    {
        KestuProgram program = start(silent.baseURL());
        const std::string window = libraryWindow(program);
        ASSERT_FALSE(window.empty()) << program.errors();
        ASSERT_EQ(recordMeeting(window).status, "recording") << program.errors();
        ASSERT_TRUE(stopRecording(window)) << program.errors();
        ASSERT_EQ(meetingWithStatus("processing", generousDeadline).status, "processing") << program.errors();
        screenshot("10-transcription-blocked");
        const auto asked = std::chrono::steady_clock::now();
        keys(window, "ctrl+q");
        // The quit itself takes at most about a second (the release's bound); the wait is generous
        // for a loaded machine, and the time taken is recorded for review.
        const auto status = program.waitForExit(programDeadline);
        std::fprintf(stderr, "The quit took %lld ms\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - asked)
                                                .count()));
        ASSERT_TRUE(status) << "the quit does not wait for the transcription";
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(storedMeetings(database()).back().status, "processing");
    }
    KestuProgram next = start(silent.baseURL());
    const std::string window = libraryWindow(next);
    ASSERT_FALSE(window.empty()) << next.errors();
    const StoredMeeting interrupted = meetingWithStatus("interrupted", programDeadline);
    EXPECT_EQ(interrupted.status, "interrupted") << next.errors();
    EXPECT_FALSE(interrupted.failureMessage.empty());
    EXPECT_TRUE(waitForPicture(window, inkIn(retryTranscriptionLabel))) << "the interrupted meeting was not shown";
    screenshot("11-interrupted-after-restart");
}

// A program killed while it records leaves the recording readable up to its last fragment: the
// next start marks the meeting interrupted with that recording, which plays and is transcribed
// with "Retry Transcription".
TEST_F(EndToEnd, AMeetingWhoseProgramWasKilledKeepsItsRecording) {
    prepareHome();
    {
        KestuProgram program = start(ollama.baseURL());
        const std::string window = libraryWindow(program);
        ASSERT_FALSE(window.empty()) << program.errors();
        ASSERT_EQ(recordMeeting(window).status, "recording") << program.errors();
        program.signal(SIGKILL);
        ASSERT_TRUE(program.waitForExit(generousDeadline));
    }
    const platform::media::DecodedAudio kept = platform::media::decodeAudioFile(recordingFile());
    const double keptSeconds = static_cast<double>(kept.samples.size()) / kept.sampleRate;
    ASSERT_GT(keptSeconds, 2.0);

    KestuProgram next = start(ollama.baseURL());
    const std::string window = libraryWindow(next);
    ASSERT_FALSE(window.empty()) << next.errors();
    const StoredMeeting interrupted = meetingWithStatus("interrupted", programDeadline);
    ASSERT_EQ(interrupted.status, "interrupted") << next.errors();
    EXPECT_EQ(interrupted.failureMessage, "The previous session ended before transcription completed");
    EXPECT_EQ(interrupted.recordingAssetName, "recording.m4a");
    EXPECT_NEAR(interrupted.duration, keptSeconds, 0.05);
    ASSERT_TRUE(waitForPicture(window, inkIn(retryTranscriptionLabel)))
        << "the interrupted meeting's Retry Transcription button was not shown" << next.errors();
    screenshot("12-killed-while-recording-after-restart");

    click(window, retryTranscription);
    ASSERT_TRUE(waitFor([&] { return storedMeetings(database()).back().status != "interrupted"; }))
        << "the click on Retry Transcription did not start a transcription" << next.errors();
    const StoredMeeting completed = meetingWithStatus("completed", 2 * programDeadline);
    ASSERT_EQ(completed.status, "completed") << completed.failureMessage << next.errors();
    EXPECT_TRUE(completed.hasTranscript);
    EXPECT_TRUE(waitForPicture(window, accentAt(generateSummary))) << "the completed meeting was not shown";
    screenshot("13-killed-while-recording-transcribed");

    keys(window, "ctrl+q");
    const auto status = next.waitForExit(programDeadline);
    ASSERT_TRUE(status) << "Ctrl+Q quits";
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace kestu
