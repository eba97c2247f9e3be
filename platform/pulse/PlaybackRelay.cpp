#include "platform/pulse/PlaybackRelay.h"

namespace platform::pulse {

PlaybackOrigin playbackOrigin(const RelayGroup& group, const RelayFeeds& feeds,
                              const std::set<std::uint32_t>& microphoneSources) {
    if (group.name.empty()) return PlaybackOrigin::application;
    if (feeds.sink) return PlaybackOrigin::relay;
    for (const auto& source : feeds.sources)
        if (source.hardware && !microphoneSources.count(source.index)) return PlaybackOrigin::application;
    if (!feeds.sources.empty()) return PlaybackOrigin::relay;
    // Nothing feeds it: a module that makes sound of its own (a network stream, a generator).
    return group.complete ? PlaybackOrigin::application : PlaybackOrigin::unknown;
}

}  // namespace platform::pulse
