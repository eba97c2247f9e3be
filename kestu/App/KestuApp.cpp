// The service bundles first: Qt's `forever` macro would break a name in their headers.
#include "kestu/App/AppDependencies.h"
#include "kestu/App/KestuApp.h"
#include "kestu/LibraryViewModel/MeetingLibraryFactory.h"
#include "kestu/Settings/SettingsFactory.h"

#include "kestu/App/ApplicationAnalytics.h"
#include "kestu/App/InfoDictionary.h"
#include "kestu/App/ShellDialogs.h"
#include "kestu/App/SoftwareUpdater.h"
#include "kestu/App/TerminationSignals.h"
#include "kestu/Components/ReduceMotion.h"
#include "kestu/Library/LibraryViewSupport.h"
#include "kestu/LibraryViewModel/PendingOperation.h"
#include "kestu/RecordingControl/RecordingControlPanel.h"

#include "platform/defaults/UserDefaults.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QProcessEnvironment>

#include <cstdio>
#include <cstdlib>

namespace kestu {

KestuApp::KestuApp(const AppDependencies& graph, QObject* parent) : QObject(parent) {
    const JSONInfoDictionary info = JSONInfoDictionary::bundled();

    // The permission explanation is shown once per user, whichever window continues past it.
    LibraryDefaults::shared().setStore(
        std::make_shared<platform::defaults::UserDefaults>(platform::defaults::UserDefaults::standardFile("Kestu")));
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine_.rootContext()->setContextProperty(QStringLiteral("shell"), this);

    coordinator_ = std::make_shared<AppCoordinator>(
        graph, [this](MeetingLibraryViewModel& viewModel, RecordingSessionControl& session) {
            auto panel = std::make_shared<RecordingControlPanel>(engine_, session, &viewModel, new ReduceMotion(this));
            RecordingControlPanel* shown = panel.get();
            connect(&viewModel, &MeetingLibraryViewModel::hasRecordingMeetingChanged, shown,
                    [shown, &viewModel] { shown->setRecording(viewModel.hasRecordingMeeting()); });
            shown->setRecording(viewModel.hasRecordingMeeting());
            return panel;
        });
    engine_.rootContext()->setContextProperty(QStringLiteral("library"),
                                              coordinator_->meetingLibraryFactory().viewModel());

    // The shell's alerts open over a library window in sight, else in the middle of the screen.
    const AlertParentWindow alertParent = [this]() -> QWindow* {
        for (const auto& window : libraryWindows_)
            if (window && window->isVisible() && !(window->windowStates() & Qt::WindowMinimized)) return window;
        return nullptr;
    };
    updateDriver_ = std::make_shared<DialogUpdateDriver>(engine_, alertParent);
    softwareUpdater_ = std::make_unique<SoftwareUpdater>(nonEmptyString(info, infoKeys::updateFeedURL).value_or(""),
                                                         info.string(infoKeys::version).value_or("0"), updateDriver_);
    connect(softwareUpdater_.get(), &SoftwareUpdater::canCheckForUpdatesChanged, this,
            &KestuApp::canCheckForUpdatesChanged);

    delegate_ = std::make_unique<KestuAppDelegate>(std::make_shared<QuitConfirmationDialog>(engine_, alertParent));
    delegate_->setCoordinator(coordinator_);
    terminator_ = std::make_unique<ApplicationTerminator>(*delegate_, [this] { terminate(); });
    signals_ = std::make_unique<TerminationSignals>();
    connect(signals_.get(), &TerminationSignals::terminationRequested, terminator_.get(),
            &ApplicationTerminator::requestTermination);

    analytics_ = ApplicationAnalytics::start(info);
}

KestuApp::~KestuApp() = default;

bool KestuApp::canCheckForUpdates() const { return softwareUpdater_->canCheckForUpdates(); }

void KestuApp::newWindow() {
    QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/kestu/App/LibraryWindow.qml")));
    QObject* window = component.create();
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return;
    }
    if (auto* qwindow = qobject_cast<QWindow*>(window)) {
        // Closing a library window releases it.
        connect(qwindow, &QWindow::visibleChanged, qwindow, [qwindow](bool visible) {
            if (!visible) qwindow->deleteLater();
        });
        registerLibraryWindow(qwindow);
    }
}

void KestuApp::registerLibraryWindow(QWindow* window) {
    if (!window) return;
    bool known = false;
    for (const auto& existing : libraryWindows_) known = known || existing == window;
    if (!known) libraryWindows_.emplace_back(window);
    coordinator_->recordingControlWindowController()->registerMeetingWindow(window);
}

void KestuApp::activate() {
    for (const auto& window : libraryWindows_) {
        if (!window) continue;
        if (window->windowStates() & Qt::WindowMinimized) window->showNormal();
        window->show();
        window->raise();
        window->requestActivate();
        return;
    }
    newWindow();
}

void KestuApp::openSettings() {
    if (!settingsWindow_) {
        QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/qt/qml/Kestu/Settings/SettingsWindow.qml")));
        SettingsFactory& settings = coordinator_->settingsFactory();
        settingsWindow_ = qobject_cast<QWindow*>(component.createWithInitialProperties(
            {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(&settings.transcriptionViewModel())},
             {QStringLiteral("aiViewModel"), QVariant::fromValue<QObject*>(&settings.aiViewModel())}}));
        if (!settingsWindow_) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            return;
        }
        // Closing Settings activates the library window it was opened from, so that the keyboard
        // and its shortcuts work there at once: left to the window manager, the focus may go to
        // another program's window, or to none that Qt counts as active.
        QObject::connect(settingsWindow_, &QWindow::visibleChanged, settingsWindow_, [this](bool visible) {
            if (visible || !settingsOpener_ || !settingsOpener_->isVisible()) return;
            if (settingsOpener_->windowStates() & Qt::WindowMinimized) return;
            settingsOpener_->requestActivate();
        });
    }
    for (const auto& window : libraryWindows_) {
        if (window && window == QGuiApplication::focusWindow()) settingsOpener_ = window;
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->requestActivate();
}

void KestuApp::quit() { terminator_->requestTermination(); }

void KestuApp::checkForUpdates() { softwareUpdater_->checkForUpdates(); }

void KestuApp::terminate() {
    if (analytics_) analytics_->flush(std::chrono::seconds(1));
    std::fflush(stdout);
    std::fflush(stderr);
    // The graph is left as it is: tearing it down would wait for background work (Qt's global
    // pool among it) that the quit sequence has already decided not to wait for.
    std::_Exit(0);
}

}  // namespace kestu
