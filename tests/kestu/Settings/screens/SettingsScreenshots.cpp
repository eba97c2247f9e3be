// Draws the settings window over the real services and saves pictures of both tabs:
//   settings-transcription.png              a downloaded Whisper model as default, German chosen,
//                                           a failed download
//   settings-keyboard-download.png          Tab from the tabs down to Whisper Large v3's Download,
//                                           scrolled into sight with its ring
//   settings-language-list.png              the default-language list open, the pointer on French
//   settings-transcription-downloading.png  a download under way (the fake hub holds it mid-file)
//   settings-summaries.png                  the Ollama provider's models with the default marked
//   settings-summaries-unavailable.png      the server gone: the failure and the kept default
// The speech models come from a fake model hub and the language models from a fake Ollama server,
// both on 127.0.0.1; everything is written below a temporary folder. Run it under an X server
// (Xvfb) so Qt draws with OpenGL:
//   Xvfb :N -screen 0 1280x800x24 &  DISPLAY=:N kestu_settings_screenshots OUTPUT_FOLDER

#include "RealSettingsServices.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QQuickItem>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>


using namespace kestu;
using namespace kestu::testing;
namespace fs = std::filesystem;
namespace hub = platform::hub::testing;

namespace {

template <class Predicate>
bool waitFor(Predicate done, int milliseconds = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

void settle(int milliseconds = 500) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QQuickItem* findItem(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, name)) return found;
    }
    return nullptr;
}

bool run(PendingOperation* operation) {
    std::unique_ptr<PendingOperation> owned(operation);
    return waitFor([&] { return owned->isFinished(); });
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "settings screenshots: %s\n", what);
    std::quick_exit(1);
}

void save(QQuickWindow& window, const fs::path& file) {
    settle();
    const QImage image = window.grabWindow();
    if (image.isNull() || !image.save(QString::fromStdString(file.string()))) fail("could not save a picture");
    std::printf("%s\n", file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path output = argv[1];
    fs::create_directories(output);
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);

    // Speech models come from the fake hub, which can hold one download mid-file; the Ollama
    // server offers three models.
    RealSettingsServices services;
    std::map<std::string, std::string> largeFiles;  // "/cdn/<sha>" -> bytes
    for (const auto& entry : fs::directory_iterator(fixtureFolder("tiny-sharded-f16"))) {
        if (entry.path().extension() != ".safetensors" || entry.path().filename() == "reference.safetensors") continue;
        const std::string bytes = readWholeFile(entry.path());
        largeFiles["/cdn/" + hub::sha256Hex(bytes)] = bytes;
    }
    std::atomic<bool> holdDownloads = false;
    services.whisperHub.hub.setFault([&](const hub::RecordedRequest& request) -> std::optional<hub::Reply> {
        const auto file = largeFiles.find(request.target);
        if (!holdDownloads || request.method != "GET" || file == largeFiles.end()) return std::nullopt;
        hub::Reply reply;
        reply.body = file->second;
        reply.fault = hub::Reply::Fault::stallInBody;
        reply.cutAfter = file->second.size() * 2 / 5;
        return reply;
    });
    services.startOllama({{.name = "qwen3:8b", .parameterSize = "8.2B"},
                         {.name = "gemma3:4b", .parameterSize = "4.3B"},
                         {.name = "llama3.2:3b", .parameterSize = "3.2B"}});
    SettingsFactory& factory = *services.factory;
    auto& transcription = factory.transcriptionViewModel();
    auto& summaries = factory.aiViewModel();

    // What a user would have done before: one Whisper model downloaded and chosen, German as the
    // language, and a summary model chosen.
    if (!run(transcription.load()) || !run(transcription.downloadModel(TranscriptionModelID::whisperSmall)) ||
        !run(transcription.selectDefaultModel(TranscriptionModelID::whisperSmall)) ||
        !run(transcription.selectDefaultLanguage(TranscriptionLanguageID("de"))) ||
        // The fake hub serves no Parakeet model: this download fails and shows its text.
        !run(transcription.downloadModel(TranscriptionModelID::parakeetTDTJapanese)) || !run(summaries.load()) ||
        !run(summaries.selectDefaultModel({AIProviderID("ollama"), AIModelID("qwen3:8b")}))) {
        fail("the set-up actions did not finish");
    }

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&transcription)},
                                 {QStringLiteral("aiViewModel"), QVariant::fromValue<QObject*>(&summaries)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kestu/Settings/SettingsWindow.qml")));
    if (engine.rootObjects().isEmpty()) fail("the window could not be made");
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    window->show();
    // The window builds its view once it is shown, and the view loads the transcription tab.
    auto* content = window->findChild<QObject*>(QStringLiteral("settingsContent"));
    QObject* view = nullptr;
    if (!content || !waitFor([&] { return (view = content->property("item").value<QObject*>()) != nullptr; })) {
        fail("no settings view");
    }
    if (!waitFor([&] { return !transcription.isBusy(); })) fail("no transcription load");
    save(*window, output / "settings-transcription.png");

    // The keyboard: Tab from the tabs down to Whisper Large v3's Download, below the first screen.
    QQuickItem* tabs = findItem(window->contentItem(), QStringLiteral("settingsTabs"));
    QQuickItem* largeRow = findItem(window->contentItem(), QStringLiteral("modelRow_whisperLargeV3"));
    QQuickItem* largeDownload = largeRow ? findItem(largeRow, QStringLiteral("downloadButton")) : nullptr;
    if (!tabs || !largeDownload) fail("no tabs or no Download for Whisper Large v3");
    tabs->forceActiveFocus(Qt::TabFocusReason);
    for (int i = 0; i < 30 && window->activeFocusItem() != largeDownload; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
        settle(50);
    }
    if (window->activeFocusItem() != largeDownload) fail("Tab did not reach Whisper Large v3's Download");
    save(*window, output / "settings-keyboard-download.png");
    // Back to the top of the tab for the next pictures.
    tabs->forceActiveFocus(Qt::TabFocusReason);
    if (QQuickItem* scrolling = findItem(window->contentItem(), QStringLiteral("transcriptionSettingsView")))
        scrolling->property("contentItem").value<QObject*>()->setProperty("contentY", 0);

    // The default-language list, open, with the pointer on a language.
    QQuickItem* picker = findItem(window->contentItem(), QStringLiteral("languagePicker"));
    auto* list = picker ? picker->property("popup").value<QObject*>() : nullptr;
    if (!list) fail("no language list");
    QMetaObject::invokeMethod(list, "open");
    QQuickItem* french = nullptr;
    if (!waitFor([&] { return (french = findItem(window->contentItem(), QStringLiteral("languageItem:fr"))) != nullptr; }))
        fail("no French in the list");
    settle(300);
    const QPointF pointer = french->mapToScene(QPointF(french->width() / 2, french->height() / 2));
    QMouseEvent move(QEvent::MouseMove, pointer, window->mapToGlobal(pointer), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    save(*window, output / "settings-language-list.png");
    QMetaObject::invokeMethod(list, "close");
    settle(300);

    holdDownloads = true;
    auto* download = transcription.downloadModel(TranscriptionModelID::whisperLargeV3Turbo);
    (void)download;  // never finishes: the hub holds it
    if (!waitFor([&] {
            const auto state = transcription.state(TranscriptionModelID::whisperLargeV3Turbo);
            return state.kind() == TranscriptionModelState::Kind::downloading && state.progress() > 0.1;
        })) {
        fail("the download did not move");
    }
    // The Whisper rows are further down: scroll to the end of the tab.
    QQuickItem* scrollView = findItem(window->contentItem(), QStringLiteral("transcriptionSettingsView"));
    auto* flickable = scrollView ? scrollView->property("contentItem").value<QObject*>() : nullptr;
    if (!flickable) fail("no scrolling area");
    settle(300);
    flickable->setProperty("contentY", flickable->property("contentHeight").toDouble() - scrollView->height());
    save(*window, output / "settings-transcription-downloading.png");

    view->setProperty("selectedCategory", 1);  // SettingsView.AI
    if (!waitFor([&] { return !summaries.isBusy(); })) fail("no summaries load");
    save(*window, output / "settings-summaries.png");

    services.stopOllama();
    if (!run(summaries.load())) fail("no refresh");
    save(*window, output / "settings-summaries-unavailable.png");

    // The held download would keep the services from shutting down: end here.
    std::fflush(stdout);
    std::quick_exit(0);
}
