/*
 * Exercises the floating recording control in four layers: pure geometry helpers (clamping,
 * anchored resizing, anchor choice, first placement, drag tracking), the presentation's pointer
 * flags and change signals, the window controller driving a fake panel surface, and the card's
 * actions over a fake recording session. The controller fixture hands the controller an animator
 * that only stores each completion callback, so a test can inspect the panel mid-animation and
 * then run the completions with finishAnimations. Card tests need a QCoreApplication because the
 * fake session parents each stop operation to it.
 */
#include "kestu/LibraryViewModel/PendingOperation.h"
#include "kestu/RecordingControl/RecordingControlCard.h"
#include "kestu/RecordingControl/RecordingControlGeometry.h"
#include "kestu/RecordingControl/RecordingControlPresentation.h"
#include "kestu/RecordingControl/RecordingControlWindowController.h"
#include "kestu/RecordingControl/RecordingSessionControl.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <vector>

using namespace kestu;
using Anchor = RecordingControlAnchor;
using H = RecordingControlAnchor::Horizontal;
using V = RecordingControlAnchor::Vertical;
using State = RecordingControlState;

namespace {

// A 1920 x 1080 screen with a 32-point top bar: the visible frame starts at y = 32.
const PanelRect screen{0, 32, 1920, 1048};

// Reuses any running QCoreApplication, otherwise builds one once; argc and argv are static because
// QCoreApplication keeps references to them for its whole lifetime.
QCoreApplication& application() {
    if (auto* existing = QCoreApplication::instance()) return *existing;
    static int argc = 1;
    static char name[] = "recording-control-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

}  // namespace

// --- Geometry ------------------------------------------------------------------------------

TEST(RecordingControlGeometry, ClampKeepsThePanelOnTheVisibleFrame) {
    struct Case {
        PanelPoint origin;
        PanelSize size;
        PanelPoint expected;
    };
    // Worked limits on the 1920 x 1048 frame starting at y = 32 with a 60-point panel: x may reach
    // 1920 - 60 = 1860 and y may reach 32 + 1048 - 60 = 1020. In the oversized case x becomes 1920
    // - 2000 = -80, keeping the right edge, while y stays at the frame top 32 rather than 1080 -
    // 1100 = -20.
    const Case cases[] = {
        {{100, 100}, {60, 60}, {100, 100}},
        {{-20, 100}, {60, 60}, {0, 100}},
        {{1900, 100}, {60, 60}, {1860, 100}},
        {{100, 10}, {60, 60}, {100, 32}},
        {{100, 1070}, {60, 60}, {100, 1020}},
        // Larger than the frame: the right and the upper limits win.
        {{100, 100}, {2000, 1100}, {-80, 32}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clampPanelOrigin(screen, c.origin, c.size), c.expected) << c.origin.x << "," << c.origin.y;
    }
    // With no screen known the origin passes through unclamped, even far off screen.
    EXPECT_EQ(clampPanelOrigin(std::nullopt, {-500, -500}, {60, 60}), (PanelPoint{-500, -500}));
}

TEST(RecordingControlGeometry, ResizingKeepsTheAnchoredEdges) {
    const PanelRect frame{1000, 500, 320, 130};
    struct Case {
        Anchor anchor;
        PanelPoint expected;
    };
    // Traces for a 60 x 60 square in the 320 x 130 frame: trailing gives x = 1000 + 320 - 60 =
    // 1260 and bottom gives y = 500 + 130 - 60 = 570; centre gives x = 1000 + (320 - 60) / 2 =
    // 1130 and y = 500 + (130 - 60) / 2 = 535.
    const Case cases[] = {
        {{H::leading, V::top}, {1000, 500}},
        {{H::trailing, V::bottom}, {1260, 570}},  // right edge 1320 and lower edge 630 stay
        {{H::center, V::center}, {1130, 535}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(anchoredOrigin(frame, c.anchor, {60, 60}), c.expected);
        // compactSquare must agree with anchoredOrigin at the 60 x 60 compact size, since
        // collapsing relies on it to return to the same spot.
        EXPECT_EQ(compactSquare(frame, c.anchor), (PanelRect{c.expected.x, c.expected.y, 60, 60}));
    }
}

TEST(RecordingControlGeometry, ExpansionGrowsAwayFromTheNearEdge) {
    struct Case {
        const char* where;
        PanelRect square;
        Anchor expected;
    };
    // Each square sits near at most the named edges; the last one touches both the right and the
    // top edges, so both axes pick the edge side.
    const Case cases[] = {
        {"open space", {900, 500, 60, 60}, {H::center, V::center}},
        {"left edge", {10, 500, 60, 60}, {H::leading, V::center}},
        {"right edge", {1850, 500, 60, 60}, {H::trailing, V::center}},
        {"bottom edge", {900, 1010, 60, 60}, {H::center, V::bottom}},
        {"top edge", {900, 40, 60, 60}, {H::center, V::top}},
        {"first position", {1852, 40, 60, 60}, {H::trailing, V::top}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseLayoutAnchor(screen, c.square, recordingPanel::expandedSize), c.expected) << c.where;
    }
    // Without a screen no edge can be tested, so the default anchor is returned.
    EXPECT_EQ(chooseLayoutAnchor(std::nullopt, {10, 40, 60, 60}, recordingPanel::expandedSize), Anchor{});
}

TEST(RecordingControlGeometry, FirstPositionIsTheTopRightCorner) {
    // Centre 30 points in from the right and top edges: the card sits 8 points in from both.
    EXPECT_EQ(initialPanelOrigin(screen, {60, 60}), (PanelPoint{1860, 32}));
}

// press stores the pointer and the panel origin (offset -20, -20 here) plus the screen under the
// press; move returns pointer plus offset clamped to that screen, or nothing when no press is
// active or the pointer moved less than one point.
TEST(RecordingControlGeometry, DragsFollowThePointerWithinThePressScreen) {
    PanelDragTracker drag;
    EXPECT_FALSE(drag.move({5, 5}, {60, 60})) << "no press, no drag";
    drag.press({1000, 400}, {980, 380}, screen);
    EXPECT_FALSE(drag.move({1000.5, 400.5}, {60, 60})) << "less than one point";
    EXPECT_EQ(drag.move({900, 450}, {60, 60}), (PanelPoint{880, 430}));
    // x = -3000 - 20 clamps to the frame's left edge 0; the next move's y = 5000 - 20 clamps to
    // 1020.
    EXPECT_EQ(drag.move({-3000, 400}, {60, 60}), (PanelPoint{0, 380})) << "never past the visible frame";
    EXPECT_EQ(drag.move({1000, 5000}, {60, 60}), (PanelPoint{980, 1020}));
    drag.release();
    EXPECT_FALSE(drag.move({900, 450}, {60, 60}));
}

// --- Presentation --------------------------------------------------------------------------

TEST(RecordingControlPresentation, PointerEventsSetTheDragFlags) {
    using Event = RecordingControlPointerEvent;
    RecordingControlPresentation presentation;
    struct Step {
        Event event;
        bool dragging, dragged;
    };
    // dragging is true only between a dragged event and the release, while didDragCurrentPress
    // stays true after the release and clears on the next press.
    const Step steps[] = {
        {Event::pressed, false, false}, {Event::released, false, false}, {Event::pressed, false, false},
        {Event::dragged, true, true},   {Event::released, false, true},  {Event::pressed, false, false},
    };
    for (const auto& step : steps) {
        presentation.handlePointerEvent(step.event);
        EXPECT_EQ(presentation.isDragging(), step.dragging);
        EXPECT_EQ(presentation.didDragCurrentPress(), step.dragged);
    }
}

TEST(RecordingControlPresentation, NotifiesOnlyRealChanges) {
    RecordingControlPresentation presentation;
    int states = 0, anchors = 0;
    QObject::connect(&presentation, &RecordingControlPresentation::stateChanged, [&] { ++states; });
    QObject::connect(&presentation, &RecordingControlPresentation::layoutAnchorChanged, [&] { ++anchors; });
    // The initial state is hidden with the default anchor, so these two calls must emit nothing.
    presentation.setState(State::hidden, true);
    presentation.setLayoutAnchor({});
    EXPECT_EQ(states + anchors, 0);
    presentation.setState(State::compact, true);
    // Same state with a different animation flag emits no signal, and the flag stays as the first
    // call set it, as the check at the end shows.
    presentation.setState(State::compact, false);
    presentation.setLayoutAnchor({H::leading, V::top});
    presentation.setLayoutAnchor({H::leading, V::top});
    EXPECT_EQ(states, 1);
    EXPECT_EQ(anchors, 1);
    EXPECT_TRUE(presentation.animatesStateChange());
}

// --- Controller ------------------------------------------------------------------------------

namespace {

// Records whatever the controller does to the window: frame, visibility, key status and how often
// it was ordered front. Both screen queries default to the test screen; centerOnScreen writes 4242
// into x and y so a test can tell centring apart from corner placement.
struct FakeSurface final : RecordingPanelSurface {
    PanelRect currentFrame{0, 0, 60, 60};
    bool shown = false;
    bool key = false;
    std::optional<PanelRect> panelScreen = screen;
    std::optional<PanelRect> pointerScreen = screen;
    int orderFronts = 0;
    PanelRect frame() const override { return currentFrame; }
    void setFrame(const PanelRect& frame) override { currentFrame = frame; }
    bool isShown() const override { return shown; }
    void orderFront() override {
        shown = true;
        ++orderFronts;
    }
    void orderOut() override { shown = false; }
    void makeKey() override { key = true; }
    void resignKey() override { key = false; }
    std::optional<PanelRect> visibleFrameOfPanelScreen() const override { return panelScreen; }
    std::optional<PanelRect> visibleFrameUnderPointer() const override { return pointerScreen; }
    void centerOnScreen() override { currentFrame.x = currentFrame.y = 4242; }
};

// Member order matters: surface, libraryVisible and animations are initialised before controller,
// whose lambdas capture this. The controller takes ownership of the surface through the
// unique_ptr, and the raw pointer stays for inspection; the animator only queues the completion.
struct ControllerFixture {
    FakeSurface* surface = new FakeSurface;
    bool libraryVisible = false;
    std::vector<std::function<void()>> animations;
    RecordingControlWindowController controller{std::unique_ptr<RecordingPanelSurface>(surface),
                                                [this] { return libraryVisible; },
                                                [this](std::function<void()> done) { animations.push_back(done); }};
    RecordingControlPresentation& presentation = controller.presentation();

    void finishAnimations() {
        // The queue is emptied before running, so a completion that starts another animation lands
        // in the next call instead of the loop being run.
        auto pending = std::exchange(animations, {});
        for (auto& done : pending) done();
    }
};

}  // namespace

TEST(RecordingControlWindowController, ShowsExactlyWhileRecordingWithoutAVisibleLibraryWindow) {
    struct Case {
        bool recording, libraryVisible, shown;
    };
    // Only the recording-and-no-library case shows the panel; every other combination leaves it
    // hidden in the hidden state.
    const Case cases[] = {{false, false, false}, {false, true, false}, {true, true, false}, {true, false, true}};
    for (const auto& c : cases) {
        ControllerFixture f;
        f.libraryVisible = c.libraryVisible;
        f.controller.setRecording(c.recording);
        f.finishAnimations();
        EXPECT_EQ(f.surface->shown, c.shown) << c.recording << c.libraryVisible;
        EXPECT_EQ(f.presentation.state(), c.shown ? State::compact : State::hidden);
    }
}

TEST(RecordingControlWindowController, EachRecordingStartsInTheTopRightCorner) {
    ControllerFixture f;
    f.controller.setRecording(true);
    // First placement: x = 1920 - 60 = 1860 and y at the top of the visible frame, 32.
    EXPECT_EQ(f.surface->currentFrame, (PanelRect{1860, 32, 60, 60}));
    EXPECT_FALSE(f.surface->key) << "showing does not take the keyboard";
    // Dragged elsewhere, hidden and shown within the recording: it stays where it was.
    f.surface->currentFrame = {400, 400, 60, 60};
    f.libraryVisible = true;
    // decideVisibility re-reads the library callback, so the panel hides here and reappears below
    // without moving.
    f.controller.decideVisibility();
    f.finishAnimations();
    EXPECT_FALSE(f.surface->shown);
    f.libraryVisible = false;
    f.controller.decideVisibility();
    EXPECT_EQ(f.surface->currentFrame, (PanelRect{400, 400, 60, 60}));
    // A new recording places it afresh.
    f.controller.setRecording(false);
    f.finishAnimations();
    // Stopping and starting a recording again resets both the frame and the layout anchor.
    f.controller.setRecording(true);
    EXPECT_EQ(f.surface->currentFrame, (PanelRect{1860, 32, 60, 60}));
    EXPECT_EQ(f.presentation.layoutAnchor(), Anchor{});
}

TEST(RecordingControlWindowController, WithoutAScreenTheWindowSystemCentresThePanel) {
    ControllerFixture f;
    // With neither the panel's screen nor the pointer's screen known, the controller has no frame
    // to place against and leaves it to centerOnScreen.
    f.surface->pointerScreen.reset();
    f.surface->panelScreen.reset();
    f.controller.setRecording(true);
    EXPECT_EQ(f.surface->currentFrame.x, 4242);
    EXPECT_TRUE(f.surface->shown);
}

TEST(RecordingControlWindowController, ExpansionAtEachEdgeAndCollapseBackToTheSameSpot) {
    struct Case {
        const char* where;
        PanelPoint compactOrigin;
        Anchor anchor;
        PanelRect expanded;
    };
    // Expanding 60 x 60 to 320 x 130 around the chosen anchor: top right gives x = 1860 + 60 - 320
    // = 1600; left centre gives y = 500 + 30 - 65 = 465; bottom centre gives x = 900 + 30 - 160 =
    // 770 and y = 1020 + 60 - 130 = 950.
    const Case cases[] = {
        {"top right", {1860, 32}, {H::trailing, V::top}, {1600, 32, 320, 130}},
        {"left", {0, 500}, {H::leading, V::center}, {0, 465, 320, 130}},
        {"bottom", {900, 1020}, {H::center, V::bottom}, {770, 950, 320, 130}},
        {"open space", {900, 500}, {H::center, V::center}, {770, 465, 320, 130}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ControllerFixture f;
        f.controller.setRecording(true);
        f.surface->currentFrame = {c.compactOrigin.x, c.compactOrigin.y, 60, 60};
        // Expansion resizes at once and takes the keyboard, unlike plain showing.
        f.controller.applyStateChange(State::confirmation);
        EXPECT_EQ(f.presentation.state(), State::confirmation);
        EXPECT_TRUE(f.presentation.animatesStateChange());
        EXPECT_EQ(f.presentation.layoutAnchor(), c.anchor);
        EXPECT_EQ(f.surface->currentFrame, c.expanded);
        EXPECT_TRUE(f.surface->key);
        // "Keep recording": the card collapses, then the panel shrinks around the anchored edges.
        f.controller.applyStateChange(State::compact);
        EXPECT_EQ(f.surface->currentFrame, c.expanded) << "the panel keeps its size during the animation";
        f.finishAnimations();
        // Shrinking around the same anchor undoes the expansion, e.g. 770 + (320 - 60) / 2 = 900.
        EXPECT_EQ(f.surface->currentFrame, (PanelRect{c.compactOrigin.x, c.compactOrigin.y, 60, 60}));
    }
}

TEST(RecordingControlWindowController, StateRequestsThatDoNotFitAreIgnored) {
    ControllerFixture f;
    // Confirmation is refused while nothing is recording, so the state stays hidden.
    f.controller.applyStateChange(State::confirmation);
    EXPECT_EQ(f.presentation.state(), State::hidden) << "no recording: no confirmation";
    f.controller.setRecording(true);
    f.controller.applyStateChange(State::hidden);
    f.controller.applyStateChange(State::compact);
    EXPECT_EQ(f.presentation.state(), State::compact);
    EXPECT_TRUE(f.surface->shown);
}

TEST(RecordingControlWindowController, StopHidesAtOnceAndAFailedStopBringsTheConfirmationBack) {
    ControllerFixture f;
    f.controller.setRecording(true);
    f.controller.applyStateChange(State::confirmation);
    // Hiding out of confirmation is immediate: no animation, the panel leaves the screen, gives up
    // the keyboard and is already back to compact size.
    f.controller.applyStateChange(State::hidden);
    EXPECT_EQ(f.presentation.state(), State::hidden);
    EXPECT_FALSE(f.presentation.animatesStateChange());
    EXPECT_FALSE(f.surface->shown);
    EXPECT_FALSE(f.surface->key);
    EXPECT_EQ(f.surface->currentFrame.size(), recordingPanel::compactSize);
    // Still recording after the stop: the confirmation returns without animation.
    f.controller.applyStateChange(State::confirmation);
    EXPECT_EQ(f.presentation.state(), State::confirmation);
    EXPECT_FALSE(f.presentation.animatesStateChange());
    EXPECT_TRUE(f.surface->shown);
    EXPECT_EQ(f.surface->currentFrame.size(), recordingPanel::expandedSize);
}

TEST(RecordingControlWindowController, TheRecordingEndingHidesWithTheAnimation) {
    ControllerFixture f;
    f.controller.setRecording(true);
    // The state turns hidden at once, but the surface is ordered out only by the animation's
    // completion.
    f.controller.setRecording(false);
    EXPECT_EQ(f.presentation.state(), State::hidden);
    EXPECT_TRUE(f.surface->shown) << "on screen until the animation ends";
    f.finishAnimations();
    EXPECT_FALSE(f.surface->shown);
    // Shown again before a hide finished: the late completion leaves it on screen.
    f.controller.setRecording(true);
    f.controller.setRecording(false);
    // The hide's completion from the earlier stop still runs below; it must not hide the panel
    // that is showing for the new recording.
    f.controller.setRecording(true);
    f.finishAnimations();
    EXPECT_TRUE(f.surface->shown);
    EXPECT_EQ(f.presentation.state(), State::compact);
}

// --- Card ------------------------------------------------------------------------------------

namespace {

// hasRecordingMeeting reports the recording flag; each stopMeeting call makes a PendingOperation
// parented to the application and keeps its pointer in stops so the test can complete it.
struct FakeSession final : RecordingSessionControl {
    bool recording = true;
    std::vector<PendingOperation*> stops;
    bool hasRecordingMeeting() const override { return recording; }
    PendingOperation* stopMeeting() override {
        stops.push_back(new PendingOperation(&application()));
        return stops.back();
    }
};

}  // namespace

TEST(RecordingControlCard, AClickThatEndsADragNeverActs) {
    application();
    RecordingControlPresentation presentation;
    FakeSession session;
    std::vector<State> requested;
    RecordingControlCard card(presentation, session, [&](State state) { requested.push_back(state); });
    // A press that dragged marks the current press, so every card action that follows is
    // swallowed, stop included.
    presentation.handlePointerEvent(RecordingControlPointerEvent::pressed);
    presentation.handlePointerEvent(RecordingControlPointerEvent::dragged);
    presentation.handlePointerEvent(RecordingControlPointerEvent::released);
    card.requestConfirmation();
    card.keepRecording();
    card.stop();
    EXPECT_TRUE(requested.empty());
    EXPECT_TRUE(session.stops.empty());
    // A plain press and release clears the mark and the actions forward their requested states in
    // order.
    presentation.handlePointerEvent(RecordingControlPointerEvent::pressed);
    presentation.handlePointerEvent(RecordingControlPointerEvent::released);
    card.requestConfirmation();
    card.keepRecording();
    EXPECT_EQ(requested, (std::vector<State>{State::confirmation, State::compact}));
}

TEST(RecordingControlCard, StopHidesThenReturnsOnlyWhenStillRecording) {
    application();
    for (const bool stillRecording : {false, true}) {
        RecordingControlPresentation presentation;
        FakeSession session;
        std::vector<State> requested;
        RecordingControlCard card(presentation, session, [&](State state) { requested.push_back(state); });
        // stop asks for hidden immediately and starts one stop operation; what happens next
        // depends on the session when the operation finishes.
        card.stop();
        EXPECT_EQ(requested, std::vector<State>{State::hidden});
        ASSERT_EQ(session.stops.size(), 1u);
        session.recording = stillRecording;
        // Once the operation completes, the card asks for the confirmation again only if the
        // session still reports a recording.
        session.stops[0]->succeed(!stillRecording);
        if (stillRecording) {
            EXPECT_EQ(requested, (std::vector<State>{State::hidden, State::confirmation}));
        } else {
            EXPECT_EQ(requested, std::vector<State>{State::hidden});
        }
    }
}
