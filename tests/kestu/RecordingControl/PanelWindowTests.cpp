// The floating panel and the library-window tracker on a real X server with a window manager.
#include "kestu/LibraryViewModel/PendingOperation.h"
#include "kestu/RecordingControl/MeetingWindowTracker.h"
#include "kestu/RecordingControl/RecordingControlPanel.h"
#include "kestu/RecordingControl/RecordingSessionControl.h"
#include "kestu/RecordingControl/X11Support.h"
#include "support/PlatformPalette.h"
#include "support/TextContrast.h"
#include "support/X11TestServer.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRasterWindow>
#include <QPixmap>
#include <QQuickWindow>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>

using namespace kestu;
using kestu::testing::X11TestServer;
using State = RecordingControlState;

namespace {

QGuiApplication& application() {
    if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return *existing;
    X11TestServer::shared();
    static int argc = 1;
    static char name[] = "panel-window-tests";
    static char* argv[] = {name, nullptr};
    if (!kestu::testing::usePlatformPalette()) std::abort();
    // Never destroyed: the X server goes away with the process.
    static auto* app = new QGuiApplication(argc, argv);
    return *app;
}

bool until(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kestu::testing::generousDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void settle(int milliseconds = 300) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs a command against the server while the event loop keeps going.
void runWhileProcessing(const std::string& command) {
    auto done = std::async(std::launch::async, [command] { return X11TestServer::shared().run(command); });
    until([&] { return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    ASSERT_EQ(done.get(), 0) << command;
}

// What the tracker's answer about `window` rests on, for a failed wait to say what was missing. The
// one part a test cannot see is the last VisibilityNotify: when everything here says "in sight" and
// the tracker does not, that event said the window was fully covered.
std::string visibilityOf(QWindow& window) {
    std::string text = "shown " + std::to_string(window.isVisible()) + ", minimised " +
                       std::to_string(bool(window.windowStates() & Qt::WindowMinimized)) + ", exposed " +
                       std::to_string(window.isExposed());
    const auto desktop = x11::windowDesktop(window.winId());
    const auto current = x11::currentDesktop();
    text += ", on desktop " + (desktop ? std::to_string(*desktop) : std::string("none")) + " of " +
            (current ? std::to_string(*current) : std::string("none"));
    return text;
}

class PlainWindow : public QRasterWindow {
public:
    explicit PlainWindow(QColor color) : color_(color) {}

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), color_); }

private:
    QColor color_;
};

struct FakeSession final : RecordingSessionControl {
    bool recording = true;
    int stops = 0;
    bool hasRecordingMeeting() const override { return recording; }
    PendingOperation* stopMeeting() override {
        ++stops;
        auto* operation = new PendingOperation(QCoreApplication::instance());
        operation->succeed(true);
        return operation;
    }
};

std::filesystem::path screensFolder() {
    const std::filesystem::path folder = std::filesystem::path(KESTU_TEST_SCREENS);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

TEST(MeetingWindowTracker, VisibilityTable) {
    application();
    MeetingWindowTracker tracker;
    int decisions = 0;
    QObject::connect(&tracker, &MeetingWindowTracker::visibilityMayHaveChanged, [&] { ++decisions; });

    PlainWindow unregistered(Qt::gray);
    unregistered.setGeometry(100, 100, 400, 300);
    unregistered.show();
    settle();
    EXPECT_FALSE(tracker.hasVisibleMeetingWindow()) << "an unregistered window does not count";

    PlainWindow first(Qt::white);
    first.setGeometry(200, 150, 500, 400);
    tracker.registerMeetingWindow(&first);
    tracker.registerMeetingWindow(&first);
    EXPECT_EQ(tracker.windowCount(), 1u);
    EXPECT_FALSE(tracker.hasVisibleMeetingWindow()) << "not shown yet";
    first.show();
    ASSERT_TRUE(until([&] { return tracker.hasVisibleMeetingWindow(); })) << "shown: " << visibilityOf(first);

    // Qt marks the window minimised at once; the window manager unmaps it in its own time. The next
    // change waits for that answer, so that each step sees the window manager's state, not Qt's
    // request.
    first.showMinimized();
    ASSERT_TRUE(until([&] { return !tracker.hasVisibleMeetingWindow(); })) << "minimised";
    ASSERT_TRUE(until([&] { return !first.isExposed(); })) << "the window manager minimised it: " << visibilityOf(first);
    first.showNormal();
    ASSERT_TRUE(until([&] { return first.isExposed() && tracker.hasVisibleMeetingWindow(); }))
        << "restored: " << visibilityOf(first);
    settle(500);
    ASSERT_TRUE(tracker.hasVisibleMeetingWindow()) << "still restored: " << visibilityOf(first);

    // Fully covered by another window: VisibilityNotify reports it (no compositor here).
    PlainWindow cover(Qt::black);
    cover.setGeometry(QGuiApplication::primaryScreen()->geometry());
    cover.setFlags(Qt::FramelessWindowHint);
    cover.show();
    cover.raise();
    ASSERT_TRUE(until([&] { return !tracker.hasVisibleMeetingWindow(); })) << "covered";
    cover.hide();
    ASSERT_TRUE(until([&] { return tracker.hasVisibleMeetingWindow(); })) << "uncovered: " << visibilityOf(first);

    runWhileProcessing("xdotool set_desktop 1");
    ASSERT_TRUE(until([&] { return !tracker.hasVisibleMeetingWindow(); })) << "another desktop";
    runWhileProcessing("xdotool set_desktop 0");
    ASSERT_TRUE(until([&] { return tracker.hasVisibleMeetingWindow(); })) << "back on its desktop: " << visibilityOf(first);

    // Two windows: the panel stays away while either is in sight.
    PlainWindow second(Qt::lightGray);
    second.setGeometry(700, 300, 400, 300);
    tracker.registerMeetingWindow(&second);
    second.show();
    ASSERT_TRUE(until([&] { return second.isExposed(); }));
    first.showMinimized();
    settle();
    EXPECT_TRUE(tracker.hasVisibleMeetingWindow()) << "the second window is still in sight";
    second.close();
    ASSERT_TRUE(until([&] { return !tracker.hasVisibleMeetingWindow(); })) << "closed";
    EXPECT_EQ(tracker.windowCount(), 1u) << "a closed window is forgotten";
    EXPECT_GT(decisions, 8);
}

// Qt gives a window a new native window after destroy() (and for some changes of its flags): the
// tracker watches the new one as it did the first, so a cover over it is seen.
TEST(MeetingWindowTracker, ANewNativeWindowIsWatchedLikeTheFirst) {
    application();
    MeetingWindowTracker tracker;
    PlainWindow library(Qt::white);
    library.setGeometry(200, 150, 500, 400);
    tracker.registerMeetingWindow(&library);
    library.show();
    ASSERT_TRUE(until([&] { return tracker.hasVisibleMeetingWindow(); })) << "shown: " << visibilityOf(library);
    const WId first = library.winId();
    library.destroy();
    ASSERT_TRUE(until([&] { return !tracker.hasVisibleMeetingWindow(); })) << "destroyed";
    library.show();
    ASSERT_NE(library.winId(), first);
    ASSERT_TRUE(until([&] { return tracker.hasVisibleMeetingWindow(); })) << "shown again: " << visibilityOf(library);

    PlainWindow cover(Qt::black);
    cover.setGeometry(QGuiApplication::primaryScreen()->geometry());
    cover.setFlags(Qt::FramelessWindowHint);
    cover.show();
    cover.raise();
    ASSERT_TRUE(until([&] { return !tracker.hasVisibleMeetingWindow(); })) << "covered: " << visibilityOf(library);
    cover.hide();
    ASSERT_TRUE(until([&] { return tracker.hasVisibleMeetingWindow(); })) << "uncovered: " << visibilityOf(library);
}

// The panel's texts, in its confirmation and in the stop button's help beside it, keep a contrast of
// at least 4.5 against what is drawn behind them: in the program's own palette, and in the light and
// dark palettes a desktop delivers (the case is registered once more for each).
TEST(RecordingControlPanel, ItsTextsAreReadable) {
    application();
    const std::string palette = kestu::testing::requestedPalette();
    if (!palette.empty())
        ASSERT_EQ(QGuiApplication::palette().color(QPalette::Window).lightness() < 128, palette == "dark")
            << "the platform theme's palette did not arrive";
    QQmlEngine engine;
    FakeSession session;
    RecordingControlPanel panel(engine, session, nullptr, nullptr);
    RecordingPanelWindow& window = panel.window();
    panel.setRecording(true);
    ASSERT_TRUE(until([&] { return window.isExposed(); })) << "the panel shows while recording";
    const std::string suffix = palette.empty() ? "" : "-" + palette;
    const auto readable = [&](QQuickWindow& shown, const std::string& name) {
        settle(500);
        shown.grabWindow().save(QString::fromStdString((screensFolder() / ("panel" + suffix + "-" + name + ".png")).string()));
        // The symbol font's glyphs are pictures, not text.
        const auto texts = kestu::testing::textContrasts(shown.contentItem(), {QStringLiteral("Material Icons"), {}});
        EXPECT_FALSE(texts.isEmpty()) << name << ": no text measured";
        EXPECT_EQ(kestu::testing::lowContrastTexts(texts).join(QStringLiteral("; ")).toStdString(), "") << name;
    };

    panel.controller().applyStateChange(State::confirmation);
    ASSERT_TRUE(until([&] { return window.width() == 320; })) << "the confirmation";
    readable(window, "confirmation");

    panel.controller().applyStateChange(State::compact);
    ASSERT_TRUE(until([&] { return window.width() == 60; }));
    auto* help = window.findChild<QQuickWindow*>("stopHelp");
    ASSERT_NE(help, nullptr);
    help->setVisible(true);
    ASSERT_TRUE(until([&] { return help->isExposed(); })) << "the stop button's help";
    readable(*help, "help");
    help->setVisible(false);
    panel.setRecording(false);
}

TEST(RecordingControlPanel, ShowsInTheCornerDragsExpandsAndStops) {
    application();
    QQmlEngine engine;
    FakeSession session;
    RecordingControlPanel panel(engine, session, nullptr, nullptr);
    RecordingPanelWindow& window = panel.window();
    RecordingControlPresentation& presentation = panel.controller().presentation();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();

    // A visible library window keeps the panel away.
    PlainWindow library(Qt::white);
    library.setGeometry(100, 100, 500, 400);
    panel.registerMeetingWindow(&library);
    library.show();
    ASSERT_TRUE(until([&] { return panel.tracker().hasVisibleMeetingWindow(); }));
    panel.setRecording(true);
    settle();
    EXPECT_FALSE(window.isVisible());

    library.showMinimized();
    ASSERT_TRUE(until([&] { return window.isExposed(); })) << "the panel shows once no library window is in sight";
    EXPECT_EQ(presentation.state(), State::compact);
    ASSERT_TRUE(until([&] {
        return window.geometry() == QRect(screen.right() + 1 - 60, screen.top(), 60, 60);
    })) << "top-right corner, card 8 points in";

    settle();
    QImage compact = window.grabWindow();
    ASSERT_FALSE(compact.isNull());
    compact.save(QString::fromStdString((screensFolder() / "panel-compact.png").string()));
    EXPECT_EQ(qAlpha(compact.pixel(compact.width() / 2, compact.height() / 2)), 255);
    EXPECT_EQ(compact.pixelColor(compact.width() / 2, compact.height() / 2), QColor(Qt::white))
        << "the white stop square in the middle";
    // The stop square is enlarged to about 14 pixels across, where the bare glyph at the button's
    // symbol size would cover only about half of that.
    int whiteRun = 0;
    int whiteStart = 0;
    for (int x = 0; x < compact.width(); ++x) {
        int run = 0;
        while (x + run < compact.width() && compact.pixelColor(x + run, compact.height() / 2) == QColor(Qt::white)) ++run;
        if (run > whiteRun) {
            whiteRun = run;
            whiteStart = x;
        }
        x += run;
    }
    EXPECT_GE(whiteRun, 12) << "the stop square's width";
    EXPECT_LE(whiteRun, 20) << "the stop square's width";
    // The square is set off on each side, where the metal runs from light to dark: within three
    // pixels beside each edge the picture turns clearly darker than the white (a contrast ratio
    // of 3 or more).
    const auto luminance = [](QColor c) {
        const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    for (const int side : {-1, 1}) {
        const int edge = side < 0 ? whiteStart - 1 : whiteStart + whiteRun;
        for (const int y : {compact.height() / 2 - 4, compact.height() / 2, compact.height() / 2 + 4}) {
            double darkest = 1;
            for (int step = 0; step < 3; ++step) darkest = std::min(darkest, luminance(compact.pixelColor(edge + side * step, y)));
            EXPECT_GE(1.05 / (darkest + 0.05), 3.0) << "beside the stop square at " << edge << "," << y;
        }
    }

    // A drag moves the panel with the pointer and does not press the stop button.
    const QPoint start = window.geometry().center();
    runWhileProcessing("xdotool mousemove " + std::to_string(start.x()) + " " + std::to_string(start.y()));
    settle(200);
    runWhileProcessing("xdotool mousedown 1");
    settle(200);
    runWhileProcessing("xdotool mousemove " + std::to_string(start.x() - 300) + " " +
                       std::to_string(start.y() + 250));
    settle(200);
    runWhileProcessing("xdotool mouseup 1");
    ASSERT_TRUE(until([&] { return window.geometry().topLeft() == QPoint(screen.right() + 1 - 60 - 300, screen.top() + 250); }))
        << window.geometry().x() << "," << window.geometry().y();
    settle();
    EXPECT_TRUE(presentation.didDragCurrentPress());
    EXPECT_FALSE(presentation.isDragging());
    EXPECT_EQ(presentation.state(), State::compact) << "a click that ends a drag does nothing";

    // Resting the pointer on the stop button shows "Stop recording" beside the panel, never over it.
    const QPoint centre = window.geometry().topLeft() + QPoint(30, 30);
    runWhileProcessing("xdotool mousemove " + std::to_string(centre.x() + 1) + " " + std::to_string(centre.y()));
    auto* help = window.findChild<QQuickWindow*>("stopHelp");
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(until([&] { return help->isVisible() && help->isExposed(); })) << "the stop button's help was not shown";
    EXPECT_FALSE(help->geometry().intersects(window.geometry()));
    EXPECT_LE(std::abs(help->geometry().center().x() - window.geometry().center().x()), 1);
    settle(300);
    const QRect around = window.geometry().united(help->geometry()).adjusted(-40, -10, 40, 10);
    QGuiApplication::primaryScreen()
        ->grabWindow(0, around.x(), around.y(), around.width(), around.height())
        .save(QString::fromStdString((screensFolder() / "panel-compact-help.png").string()));
    runWhileProcessing("xdotool mousemove 5 5");
    ASSERT_TRUE(until([&] { return !help->isVisible(); })) << "gone once the pointer leaves";

    // In the screen's corner the help moves sideways to stay whole on the screen.
    const QPoint back = window.geometry().topLeft();
    window.setPosition(screen.right() + 1 - 60, screen.top());
    settle(300);
    const QPoint cornerCentre = window.geometry().topLeft() + QPoint(30, 30);
    runWhileProcessing("xdotool mousemove " + std::to_string(cornerCentre.x() + 1) + " " +
                       std::to_string(cornerCentre.y()));
    ASSERT_TRUE(until([&] { return help->isVisible() && help->isExposed(); }, std::chrono::seconds(5)));
    settle(300);
    EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(help->geometry()))
        << help->geometry().x() << "," << help->geometry().y() << " " << help->geometry().width();
    EXPECT_FALSE(help->geometry().intersects(window.geometry()));
    const QRect corner = window.geometry().united(help->geometry()).adjusted(-120, 0, 0, 10);
    QGuiApplication::primaryScreen()
        ->grabWindow(0, corner.x(), corner.y(), corner.width(), corner.height())
        .save(QString::fromStdString((screensFolder() / "panel-compact-help-in-corner.png").string()));
    runWhileProcessing("xdotool mousemove 5 5");
    ASSERT_TRUE(until([&] { return !help->isVisible(); }));
    window.setPosition(back);
    settle(300);

    // A plain click opens the confirmation, grown from the card's centre in open space.
    runWhileProcessing("xdotool mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) +
                       " click 1");
    ASSERT_TRUE(until([&] { return presentation.state() == State::confirmation; }));
    ASSERT_TRUE(until([&] { return window.geometry() == QRect(centre.x() - 160, centre.y() - 65, 320, 130); }))
        << window.geometry().x() << "," << window.geometry().y() << " " << window.geometry().width();
    settle(500);
    QImage confirmation = window.grabWindow();
    ASSERT_FALSE(confirmation.isNull());
    confirmation.save(QString::fromStdString((screensFolder() / "panel-confirmation.png").string()));
    EXPECT_GT(qAlpha(confirmation.pixel(confirmation.width() / 2, 20)), 240) << "the card fills the panel";

    // "Keep recording" returns to the same spot.
    panel.controller().applyStateChange(State::compact);
    ASSERT_TRUE(until([&] { return window.geometry() == QRect(centre.x() - 30, centre.y() - 30, 60, 60); }));

    // Expansion at the edges keeps the panel on screen.
    struct Case {
        const char* where;
        QPoint compactOrigin;
        QRect expanded;
    };
    const Case cases[] = {
        {"left", {screen.left(), 400}, QRect(screen.left(), 400 + 30 - 65, 320, 130)},
        {"right", {screen.right() + 1 - 60, 400}, QRect(screen.right() + 1 - 320, 400 + 30 - 65, 320, 130)},
        {"top", {600, screen.top()}, QRect(600 + 30 - 160, screen.top(), 320, 130)},
        {"bottom", {600, screen.bottom() + 1 - 60}, QRect(600 + 30 - 160, screen.bottom() + 1 - 130, 320, 130)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        window.setPosition(c.compactOrigin);
        // The window system confirms moves and resizes later; let every answer arrive.
        settle(300);
        ASSERT_EQ(window.geometry().topLeft(), c.compactOrigin);
        panel.controller().applyStateChange(State::confirmation);
        ASSERT_TRUE(until([&] { return window.geometry() == c.expanded; }))
            << window.geometry().x() << "," << window.geometry().y();
        settle(300);
        panel.controller().applyStateChange(State::compact);
        EXPECT_TRUE(until([&] { return window.geometry() == QRect(c.compactOrigin, QSize(60, 60)); }))
            << "collapses back to where it grew from; now " << window.geometry().x() << "," << window.geometry().y()
            << " " << window.geometry().width();
        settle(300);
    }

    // "Stop" hides the panel at once and stops the meeting.
    panel.controller().applyStateChange(State::confirmation);
    QQuickItem* stop = window.findChild<QQuickItem*>("stopConfirmButton");
    ASSERT_NE(stop, nullptr);
    ASSERT_TRUE(until([&] { return stop->isVisible() && stop->width() > 0; }));
    settle(500);  // the card's growth has ended
    const QPointF stopCentre = stop->mapToGlobal(QPointF(stop->width() / 2, stop->height() / 2));
    session.recording = false;
    runWhileProcessing("xdotool mousemove " + std::to_string(int(stopCentre.x())) + " " +
                       std::to_string(int(stopCentre.y())) + " click 1");
    ASSERT_TRUE(until([&] { return session.stops == 1; }));
    EXPECT_EQ(presentation.state(), State::hidden);
    EXPECT_FALSE(window.isVisible());
    panel.setRecording(false);
    settle();
    EXPECT_FALSE(window.isVisible());
}

