#pragma once

#include "platform/pulse/PlaybackRelay.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace platform::pulse {

// Playback streams that are left out of system audio: those of the process whose id the stream's
// "application.process.id" gives that also carry `property` (both empty: none is left out).
struct OwnPlayback {
    std::string processId;
    std::string property;
};

// A playback stream as the server announces it.
struct PlaybackStream {
    static constexpr std::uint32_t unlinked = UINT32_MAX;  // libpulse's invalid index

    std::uint32_t sink = unlinked;  // the output it plays on; PipeWire announces it unlinked at first
    RelayGroup group;               // the group of nodes it belongs to, if any
    std::string processId;          // its "application.process.id", if any
    bool carriesOwnProperty = false;  // it carries OwnPlayback's property
};

// What to do about an announced playback stream.
enum class PlaybackStep {
    keep,            // its recording goes on as it is
    followLink,      // its recording goes on; the stream is now linked to its `sink`
    record,          // record it on its sink (anew, after its recording ends, if it moved)
    learnSinkFirst,  // its sink is unknown yet: learn that, then look at the stream again
    leaveOut,        // it is not recorded, and what it delivered is mixed to its end
};

// Which playback streams are recorded: the choice the capture makes for each stream the server
// announces, from what it knows of the outputs, the sources and the recording streams that
// belong to relay groups. Left out are Kestu's own playback, the streams of outputs that feed the
// microphone (what they play reaches the recording through the microphone), and the streams by
// which the server passes on sound recorded elsewhere (see playbackOrigin), so that what plays
// once is recorded once. Knows nothing of libpulse.
class PlaybackSelection {
public:
    explicit PlaybackSelection(OwnPlayback own = {}) : own_(std::move(own)) {}

    // An output, and the relay group it belongs to (empty: none). True when that may settle what
    // a group's playback stream carries (a filter's input joined a group).
    bool learnSink(std::uint32_t index, std::string group);
    void forgetSink(std::uint32_t index);
    bool knowsSink(std::uint32_t index) const { return sinks_.count(index) > 0; }

    void learnSource(std::uint32_t index, bool hardware) { sources_[index] = hardware; }
    void forgetSource(std::uint32_t index) { sources_.erase(index); }

    // A recording stream, the relay group it belongs to (empty: none) and its source. True when
    // that may settle what a group's playback stream carries (a loopback's input).
    bool learnSourceOutput(std::uint32_t index, std::string group, std::uint32_t source);
    void forgetSourceOutput(std::uint32_t index) { groupRecordings_.erase(index); }

    // Once the sources and recording streams are known: the microphone, the relay group that made
    // it (empty: none) and which sources are the monitors of which sinks. The sources the
    // microphone's group records count as the microphone, and the sinks they monitor feed it.
    void settleMicrophone(std::uint32_t microphone, const std::string& microphoneGroup,
                          const std::map<std::uint32_t, std::uint32_t>& monitorOf);

    bool isLeftOut(const PlaybackStream& stream) const;
    // What to do about the stream; `recordedOn` is the sink its current recording follows, if it
    // is recorded.
    PlaybackStep step(const PlaybackStream& stream, std::optional<std::uint32_t> recordedOn) const;

private:
    PlaybackOrigin origin(const RelayGroup& group) const;

    OwnPlayback own_;
    std::map<std::uint32_t, std::string> sinks_;  // by sink index: its relay group's name, if any
    std::set<std::uint32_t> feederSinks_;         // sinks whose monitor feeds the microphone
    std::map<std::uint32_t, bool> sources_;       // by source index: whether it is hardware
    std::set<std::uint32_t> microphoneSources_;   // the microphone and the sources it is made from
    struct GroupRecording {
        std::string group;
        std::uint32_t source = 0;
    };
    std::map<std::uint32_t, GroupRecording> groupRecordings_;  // by source output index
};

}  // namespace platform::pulse
