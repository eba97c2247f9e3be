/*
 * Decides, for each playback stream the server announces, whether and how it is recorded. The
 * learn and forget methods keep maps of sinks, sources and grouped recording streams up to date.
 * settleMicrophone must run once those are known: it works out which sources count as the
 * microphone and which sinks feed it. isLeftOut and step read all of this, and origin gathers a
 * group's feeds for playbackOrigin.
 */
#include "platform/pulse/PlaybackSelection.h"

namespace platform::pulse {

bool PlaybackSelection::learnSink(std::uint32_t index, std::string group) {
    auto known = sinks_.find(index);
    // This is true only for a non-empty group that is new or changed for this sink; an empty or
    // repeated group is still stored, but reports false.
    bool news = !group.empty() && (known == sinks_.end() || known->second != group);
    sinks_[index] = std::move(group);
    return news;
}

void PlaybackSelection::forgetSink(std::uint32_t index) { sinks_.erase(index); }

bool PlaybackSelection::learnSourceOutput(std::uint32_t index, std::string group, std::uint32_t source) {
    auto known = groupRecordings_.find(index);
    // Only grouped recordings matter to origin and settleMicrophone, so an entry that lost its
    // group is dropped.
    if (group.empty()) {
        if (known != groupRecordings_.end()) groupRecordings_.erase(known);
        return false;
    }
    if (known != groupRecordings_.end() && known->second.group == group && known->second.source == source) return false;
    groupRecordings_[index] = GroupRecording{std::move(group), source};
    return true;
}

void PlaybackSelection::settleMicrophone(std::uint32_t microphone, const std::string& microphoneGroup,
                                         const std::map<std::uint32_t, std::uint32_t>& monitorOf) {
    // Both sets are rebuilt on each call, so a feeder sink from an earlier microphone does not
    // linger.
    feederSinks_.clear();
    microphoneSources_ = {microphone};
    for (const auto& [index, recording] : groupRecordings_) {
        // With an empty microphone group nothing matches, and the microphone alone counts as its
        // source.
        if (microphoneGroup.empty() || recording.group != microphoneGroup) continue;
        microphoneSources_.insert(recording.source);
        if (auto sink = monitorOf.find(recording.source); sink != monitorOf.end()) feederSinks_.insert(sink->second);
    }
}

PlaybackOrigin PlaybackSelection::origin(const RelayGroup& group) const {
    RelayFeeds feeds;
    if (!group.name.empty()) {
        for (const auto& [index, sinkGroup] : sinks_)
            if (sinkGroup == group.name) feeds.sink = true;
        for (const auto& [index, recording] : groupRecordings_) {
            if (recording.group != group.name) continue;
            auto source = sources_.find(recording.source);
            // A source not learnt yet counts as not hardware.
            feeds.sources.push_back({recording.source, source != sources_.end() && source->second});
        }
    }
    return playbackOrigin(group, feeds, microphoneSources_);
}

bool PlaybackSelection::isLeftOut(const PlaybackStream& stream) const {
    // Both own fields must be non-empty; otherwise no stream counts as own.
    bool own = !own_.processId.empty() && !own_.property.empty() && stream.carriesOwnProperty &&
               stream.processId == own_.processId;
    // An unknown origin, a group not fully announced yet, is left out too.
    return own || feederSinks_.count(stream.sink) || origin(stream.group) != PlaybackOrigin::application;
}

PlaybackStep PlaybackSelection::step(const PlaybackStream& stream, std::optional<std::uint32_t> recordedOn) const {
    if (isLeftOut(stream)) return PlaybackStep::leaveOut;
    constexpr auto unlinked = PlaybackStream::unlinked;
    if (recordedOn) {
        // PipeWire announces a stream before it is linked to an output, and may show it unlinked
        // for a moment later on; its recording, made at once so that it misses nothing, follows
        // it to wherever it is linked.
        if (*recordedOn == unlinked && stream.sink != unlinked) return PlaybackStep::followLink;
        // For example, recordedOn 3 with sink 5 matches none of these and falls through to record,
        // because the stream moved.
        if (*recordedOn == unlinked || stream.sink == unlinked || *recordedOn == stream.sink) return PlaybackStep::keep;
    }
    if (stream.sink == unlinked || knowsSink(stream.sink)) return PlaybackStep::record;
    return PlaybackStep::learnSinkFirst;
}

}  // namespace platform::pulse
