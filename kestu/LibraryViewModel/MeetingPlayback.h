// The playback of the selected meeting's recording, apart from the rest of the library: the
// player's position as an observed snapshot, play and pause, seeking, and the reading of the
// position four times a second while it plays. The reading stops by itself at the end, and reads
// once more after a pause so the shown position is where the player stopped. A recording that
// does not open when its meeting is selected is tried again when the user plays it, and only that
// failure is told (selecting a meeting whose file is gone is no error the user asked about).
//
// The library view model owns one, loads the selected meeting into it and shows its snapshot as
// its `playback`; it can be made and tested alone with the five audio use cases and a clock.
// Lives on the GUI thread; the use cases it calls return at once.
#pragma once

// moc cannot parse the standard library's C++20 headers; it needs none of these.
#ifndef Q_MOC_RUN
#include "kestu/LibraryViewModel/LibraryClock.h"
#include "kestu/LibraryViewModel/LibraryValues.h"
#include "kestu/Workflow/MeetingAudioUseCases.h"

#include <functional>
#include <memory>
#include <optional>
#endif

#include <QObject>

namespace kestu {

class MeetingPlayback final : public QObject {
    Q_OBJECT
    Q_PROPERTY(kestu::PlaybackValue playback READ qmlPlayback NOTIFY playbackChanged)

public:
    struct Dependencies {
        std::shared_ptr<LoadMeetingAudioUseCase> loadAudio;
        std::shared_ptr<ToggleMeetingAudioPlaybackUseCase> togglePlayback;
        std::shared_ptr<SeekMeetingAudioUseCase> seekAudio;
        std::shared_ptr<ReadMeetingAudioPlaybackUseCase> readPlayback;
        std::shared_ptr<ClearMeetingAudioUseCase> clearAudio;
    };

    // `onPlay` runs each time playing starts (the library counts it).
    MeetingPlayback(Dependencies dependencies, std::shared_ptr<LibraryClock> clock, std::function<void()> onPlay,
                    QObject* parent = nullptr);
    ~MeetingPlayback() override;

    const MeetingPlaybackSnapshot& snapshot() const { return snapshot_; }

    // Loads the meeting's recording, stopped at its start; a failing load leaves nothing loaded,
    // keeps the meeting for the next `toggle` and throws its failure.
    void load(const Meeting& meeting);
    // Unloads the recording.
    void clear();

    Q_INVOKABLE void seek(double seconds);
    // Plays or pauses. After a failed load it loads that meeting's recording again first, and
    // throws that load's failure when it still fails.
    Q_INVOKABLE void toggle();
    // Nothing when it does not play.
    Q_INVOKABLE void pause();
    // Stops reading the position (with one last reading, as after a pause).
    void stopReading();

signals:
    void playbackChanged();

private:
    void setSnapshot(MeetingPlaybackSnapshot snapshot);
    void scheduleRead();
    PlaybackValue qmlPlayback() const { return PlaybackValue(snapshot_); }

    const Dependencies dependencies_;
    const std::shared_ptr<LibraryClock> clock_;
    const std::function<void()> onPlay_;
    MeetingPlaybackSnapshot snapshot_;
    // The meeting whose recording did not load, while nothing else was loaded or cleared since.
    std::optional<Meeting> failedLoad_;
    std::unique_ptr<ScheduledCall> timer_;
};

} // namespace kestu
