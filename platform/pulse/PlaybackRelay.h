#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace platform::pulse {

// Nodes between which the sound server passes sound itself: a filter sink (remap, LADSPA, virtual,
// echo cancelling, combined) and the stream that plays its result into a real output, or the two
// ends of a loopback. PipeWire names such a group ("node.link-group"), whoever made it; on
// PulseAudio the group is the module that owns a stream that no client owns (and every sink that
// module owns).
struct RelayGroup {
    std::string name;  // empty: the node is in no group
    // Every member is known as soon as one is: a PulseAudio module makes them all at once, whereas
    // PipeWire's pulse server announces the nodes of a group one by one.
    bool complete = false;
};

// What the other members of a playback stream's group take their sound from.
struct RelayFeeds {
    bool sink = false;  // the group has a sink of its own: the stream plays what that sink is given
    struct Source {
        std::uint32_t index = 0;
        bool hardware = false;
    };
    std::vector<Source> sources;  // the sources that the group's recording streams take
};

enum class PlaybackOrigin {
    application,  // sound that reaches the outputs only through this stream
    relay,        // sound that is recorded elsewhere: its own stream, or the microphone
    unknown,      // a group whose other members have not been announced yet
};

// Where the sound of a playback stream comes from, so that what a user hears once is recorded
// once. A relay of a sink carries what the applications play into that sink, recorded from their
// own streams. A loopback of the microphone, of a sink's monitor or of a source made from those
// carries sound recorded already; a loopback of another hardware source (a line-in, a phone over
// Bluetooth) carries sound that nothing else records. `microphoneSources` are the microphone and
// the sources it is made from.
PlaybackOrigin playbackOrigin(const RelayGroup& group, const RelayFeeds& feeds,
                              const std::set<std::uint32_t>& microphoneSources);

}  // namespace platform::pulse
