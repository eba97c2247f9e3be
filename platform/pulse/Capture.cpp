// The capture's side of libpulse: one threaded main loop that owns the context, the microphone's
// stream and one monitor stream per recorded playback stream, follows the server's events, and
// hands each delivery to the timeline. Which streams to record is decided apart, in
// PlaybackSelection (tested without a server). What stays here is longer than most files because
// every callback runs on the loop's thread against the same state in Impl: split across files,
// that state's locking rule (the loop's lock, held by the loop itself) would have to be repeated
// and kept in step in each.
#include "platform/pulse/Capture.h"

#include "platform/pulse/PlaybackSelection.h"
#include "platform/pulse/StreamTimeline.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform::pulse {

static_assert(PulseError::accessDenied == PA_ERR_ACCESS && PulseError::noEntity == PA_ERR_NOENTITY);

namespace {

constexpr pa_usec_t operationTimeout = 10 * PA_USEC_PER_SEC;
// The microphone is delivered in short pieces: a remapped microphone lags its master by one piece.
// The playback streams are placed by their timing, whatever their pieces; but the server renders
// an output in pieces no longer than its recordings ask for, and the last piece of a stream that
// goes away never reaches its recording (PulseAudio keeps it back in case the output rewinds).
// Pieces of a hundredth of a second keep that within what the ear takes as one moment.
constexpr unsigned microphoneFragmentMilliseconds = 5;
constexpr unsigned playbackFragmentMilliseconds = 10;
constexpr size_t deliveryFrames = 4096;
// Without news from the microphone for this long, the other streams' deliveries hand over audio.
constexpr double microphonePace = 0.1;
constexpr double pumpInterval = 0.05;
// What an application plays before its recording is linked cannot be had (PulseAudio renders an
// output ahead of time, as far as its clients allow; PipeWire links a new recording a few quanta
// late): start waits this long at most for the streams that play at that moment to deliver, and
// the recording begins where they do. Stop waits this long at most for the sound until its moment
// to arrive, from the microphone and every stream that plays, and as long again as the server
// stood still meanwhile (a machine too busy to run it holds every delivery up), up to
// operationTimeout in all.
constexpr pa_usec_t startAllowance = 3 * PA_USEC_PER_SEC;
constexpr double stopAllowance = 1.0;
// While Stop waits, the server is asked this often how it is; an answer that takes longer than
// `standstill` says that it stood still for that long. (It answers within a few milliseconds when
// it runs.) Seconds.
constexpr double probeInterval = 0.02;
constexpr double standstill = 0.05;
// The moment of a sample on the timeline is when it arrives at the earliest, a delivery's latency
// after it was captured: the recording goes on this much past the stop, so that what was captured
// until then is in it.
constexpr double stopLatency = 0.025;
// Streams stay on the devices chosen for them: the server moves recording streams to a new default
// source otherwise (and PipeWire moves a stream whose playback stream ended to the default
// source), and a change of microphone is reported, not followed.
constexpr auto recordFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
constexpr auto followedEvents = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
    PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);

// The group of nodes, if any, between which the server passes sound itself (see RelayGroup).
// `client` is PA_INVALID_INDEX for devices.
RelayGroup relayGroup(const pa_proplist* properties, std::uint32_t ownerModule, std::uint32_t client) {
    if (const char* link = properties ? pa_proplist_gets(properties, "node.link-group") : nullptr)
        return {std::string("link ") + link, false};
    if (ownerModule != PA_INVALID_INDEX && client == PA_INVALID_INDEX)
        return {"module " + std::to_string(ownerModule), true};
    return {};
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Holds the main loop's lock for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace

struct Capture::Impl : std::enable_shared_from_this<Capture::Impl> {
    SerialQueue& queue;
    std::string applicationName;
    std::string server;

    // Guarded by the main loop's lock.
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool wasReady = false;
    bool disconnecting = false;
    bool subscribed = false;
    bool following = false;  // playback streams are recorded
    pa_stream* microphone = nullptr;
    // One recording per playback stream (by sink input), each a monitor stream of it.
    struct Recording {
        Impl* impl = nullptr;
        std::uint32_t sinkInput = 0;
        std::uint32_t sink = 0;
        std::uint32_t id = 0;  // its stream on the timeline
        pa_channel_map layout{};  // what it is recorded in
        pa_stream* stream = nullptr;
        bool playing = true;     // not corked: it delivers
        bool delivered = false;  // its first samples arrived
    };
    std::map<std::uint32_t, std::unique_ptr<Recording>> recordings;
    std::map<std::uint32_t, pa_channel_map> sinkLayouts;  // by sink index
    std::map<std::string, std::uint32_t> sinkIndices;     // by sink name
    std::string defaultSink;                              // its name
    // One reader per output while the playback streams are followed, by sink index (see
    // keepAwake).
    struct Waker {
        Impl* impl = nullptr;
        std::uint32_t sink = 0;
        pa_stream* stream = nullptr;
    };
    std::map<std::uint32_t, std::unique_ptr<Waker>> wakers;
    bool pulseAudio = false;  // the server is PulseAudio itself, not PipeWire's pulse server
    PlaybackSelection selection;
    std::uint32_t nextRecordingId = 1;
    // A playback stream recorded anew (it moved) stays one stream on the timeline, so that its
    // pieces follow one another and never overlap: its timeline id, by sink input.
    std::map<std::uint32_t, std::uint32_t> timelineIds;
    CaptureStreams config;
    // While start waits: the playback streams that played when it began (by sink input) and have
    // not delivered yet.
    std::set<std::uint32_t> startingInputs;
    pa_buffer_attr attributes{};
    std::vector<float> mono;  // downmix space for the libpulse thread

    // Guarded by dataMutex: what the streams delivered and was not handed over yet.
    std::mutex dataMutex;
    std::unique_ptr<StreamTimeline> timeline;
    bool delivering = false;
    bool pumpQueued = false;
    double lastMicrophoneRead = 0;
    double lastPump = 0;
    std::uint64_t reportedLeftOut = 0;  // of the timeline's frames left out, those logged

    // Used on the queue only.
    AudioHandler audioHandler;
    std::vector<float> microphoneOut, systemOut;

    std::mutex eventMutex;
    EventHandler eventHandler;
    bool reporting = false;

    Impl(SerialQueue& q, std::string app, std::string srv)
        : queue(q), applicationName(std::move(app)), server(std::move(srv)) {}

    ~Impl() { shutDown(); }

    // --- waiting on the main loop (its lock held) ---

    [[noreturn]] void failWithContextError(const std::string& what) {
        int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
        if (code == PA_OK) code = PA_ERR_UNKNOWN;
        throw PulseError(code, what + ": " + pa_strerror(code));
    }

    template <class Done>
    void waitFor(Done done, const std::string& what) {
        if (!waitUntil(done, operationTimeout)) throw PulseError(PA_ERR_TIMEOUT, what + ": " + pa_strerror(PA_ERR_TIMEOUT));
    }

    // Waits until `done` holds or `timeout` has passed; tells whether it holds.
    template <class Done>
    bool waitUntil(Done done, pa_usec_t timeout) {
        bool timedOut = false;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval deadline{};
        pa_timeval_add(pa_gettimeofday(&deadline), timeout);
        pa_time_event* timer = api->time_new(
            api, &deadline,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
                auto* self = static_cast<std::pair<Impl*, bool*>*>(userdata);
                *self->second = true;
                pa_threaded_mainloop_signal(self->first->loop, 0);
            },
            new std::pair<Impl*, bool*>(this, &timedOut));
        api->time_set_destroy(timer, [](pa_mainloop_api*, pa_time_event*, void* userdata) {
            delete static_cast<std::pair<Impl*, bool*>*>(userdata);
        });
        while (!done() && !timedOut) pa_threaded_mainloop_wait(loop);
        api->time_free(timer);
        return done();
    }

    void await(pa_operation* operation, const std::string& what) {
        if (!operation) failWithContextError(what);
        try {
            waitFor([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, what);
        } catch (...) {
            // A reply that comes after the time-out must not reach the caller's result, which
            // is gone by then.
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            throw;
        }
        pa_operation_unref(operation);
        if (pa_context_get_state(context) != PA_CONTEXT_READY) failWithContextError(what);
    }

    void requireConnection(const std::string& what) {
        if (!context || pa_context_get_state(context) != PA_CONTEXT_READY)
            throw PulseError(PA_ERR_BADSTATE, what + ": not connected to the sound server");
    }

    // Every entry of one of libpulse's lists (sources, source outputs, sinks), each kept by `keep`.
    template <class Info, class Keep>
    void listAll(pa_operation* (*request)(pa_context*, void (*)(pa_context*, const Info*, int, void*), void*),
                 Keep keep, const std::string& what) {
        struct Result {
            Impl* impl;
            Keep* keep;
            int error = PA_OK;
        } result{this, &keep};
        await(request(
                  context,
                  [](pa_context* c, const Info* info, int eol, void* userdata) {
                      auto* r = static_cast<Result*>(userdata);
                      if (info)
                          (*r->keep)(*info);
                      else if (eol < 0)
                          r->error = pa_context_errno(c);
                      pa_threaded_mainloop_signal(r->impl->loop, 0);
                  },
                  &result),
              what);
        if (result.error != PA_OK) throw PulseError(result.error, what + ": " + pa_strerror(result.error));
    }

    // --- callbacks on libpulse's thread ---

    void post(CaptureEvent event) {
        queue.async([self = shared_from_this(), event] {
            EventHandler handler;
            {
                std::lock_guard lock(self->eventMutex);
                if (!self->reporting) return;
                handler = self->eventHandler;
            }
            if (handler) handler(event);
        });
    }

    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            self->wasReady = true;
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            if (self->wasReady && !self->disconnecting) self->post(CaptureEvent::connectionLost);
            break;
        default:
            break;
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void onMicrophoneState(pa_stream* s, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // A microphone stream that fails while the connection stands lost its source. When the
        // connection itself failed, that was reported already.
        if (pa_stream_get_state(s) == PA_STREAM_FAILED && !self->disconnecting &&
            pa_context_get_state(self->context) == PA_CONTEXT_READY && self->isDelivering())
            self->post(CaptureEvent::microphoneRemoved);
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    // Takes the `bytes` the stream holds (what its read callback says) a piece at a time, handing
    // each to `take` (no data: a hole in the stream), and tells whether there was any. Each of
    // libpulse's stream calls makes a system call (it checks for a fork), and the streams deliver
    // hundreds of pieces a second: nothing is asked that the callback told already.
    template <class Take>
    static bool drain(pa_stream* s, std::size_t bytes, Take take) {
        bool any = false;
        while (bytes > 0) {
            const void* data = nullptr;
            size_t size = 0;
            if (pa_stream_peek(s, &data, &size) < 0 || size == 0) break;
            take(data, size);
            pa_stream_drop(s);
            bytes -= std::min(bytes, size);
            any = true;
        }
        return any;
    }

    static void onMicrophoneRead(pa_stream* s, size_t bytes, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        double now = monotonicSeconds();
        std::lock_guard lock(self->dataMutex);
        bool any = drain(s, bytes, [&](const void* data, size_t size) {
            if (!self->timeline) return;
            if (data)
                self->timeline->addMicrophone({static_cast<const float*>(data), size / sizeof(float)}, now);
            else
                self->timeline->addMicrophoneHole(size / sizeof(float), now);
        });
        if (any) self->schedulePump(true, now);
    }

    static void onRecordingRead(pa_stream* s, size_t bytes, void* userdata) {
        auto* recording = static_cast<Recording*>(userdata);
        Impl* self = recording->impl;
        double now = monotonicSeconds();
        if (!recording->delivered) {
            recording->delivered = true;
            pa_threaded_mainloop_signal(self->loop, 0);
        }
        const std::size_t channels = recording->layout.channels;
        std::lock_guard lock(self->dataMutex);
        bool any = drain(s, bytes, [&](const void* data, size_t size) {
            std::size_t frames = size / (sizeof(float) * channels);
            if (!self->timeline) return;
            if (!data) {
                self->timeline->addStreamHole(recording->id, frames, now);
                return;
            }
            // One stream is one voice on the timeline: the mean of its channels.
            self->mono.resize(frames);
            const auto* samples = static_cast<const float*>(data);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0;
                for (std::size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
                self->mono[i] = sum / static_cast<float>(channels);
            }
            self->timeline->addStream(recording->id, {self->mono.data(), frames}, now);
        });
        if (any) self->schedulePump(false, now);
    }

    static void onRecordingState(pa_stream* s, void* userdata) {
        auto* recording = static_cast<Recording*>(userdata);
        Impl* self = recording->impl;
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
        // The server ends a monitor stream when its playback stream moves to another output or
        // goes: look again, and record it anew where it plays now.
        std::uint32_t sinkInput = recording->sinkInput;
        self->endRecording(sinkInput, false);
        if (self->following && !self->disconnecting)
            if (pa_operation* op = pa_context_get_sink_input_info(self->context, sinkInput, &Impl::onSinkInput, self))
                pa_operation_unref(op);
    }

    static void onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        switch (facility) {
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                self->endRecording(index, true);
            else if (self->following)
                if (pa_operation* op = pa_context_get_sink_input_info(c, index, &Impl::onSinkInput, self))
                    pa_operation_unref(op);
            break;
        case PA_SUBSCRIPTION_EVENT_SINK:
            // Outputs that come and go are followed, not reported.
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->sinkLayouts.erase(index);
                std::erase_if(self->sinkIndices, [&](const auto& named) { return named.second == index; });
                self->stopKeepingAwake(index);
                self->selection.forgetSink(index);
            } else if (pa_operation* op = pa_context_get_sink_info_by_index(c, index, &Impl::onSinkChanged, self))
                pa_operation_unref(op);
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE:
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
                self->selection.forgetSource(index);
                if (index == self->config.microphoneIndex) self->post(CaptureEvent::microphoneRemoved);
            } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
                if (pa_operation* op = pa_context_get_source_info_by_index(c, index, &Impl::onSourceAdded, self))
                    pa_operation_unref(op);
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                self->selection.forgetSourceOutput(index);
            else if (pa_operation* op = pa_context_get_source_output_info(c, index, &Impl::onSourceOutput, self))
                pa_operation_unref(op);
            break;
        case PA_SUBSCRIPTION_EVENT_SERVER:
            // Streams connecting change the server too: only a different default source counts.
            if (kind == PA_SUBSCRIPTION_EVENT_CHANGE)
                if (pa_operation* op = pa_context_get_server_info(c, &Impl::onServerChanged, self))
                    pa_operation_unref(op);
            break;
        default:
            break;
        }
    }

    static void onServerChanged(pa_context* c, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (info && info->default_sink_name) self->defaultSink = info->default_sink_name;
        if (!info || !info->default_source_name || self->config.microphoneSource == info->default_source_name) return;
        // The default also changes when the microphone goes away; tell the two apart.
        if (pa_operation* op =
                pa_context_get_source_info_by_index(c, self->config.microphoneIndex, &Impl::onMicrophoneChecked, self))
            pa_operation_unref(op);
    }

    static void onMicrophoneChecked(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (info)
            self->post(CaptureEvent::defaultMicrophoneChanged);
        else if (eol < 0)
            self->post(CaptureEvent::microphoneRemoved);
    }

    // A sink's channel layout: its playback streams are recorded in it, so that a stream's level
    // is what that output plays, on PulseAudio and PipeWire alike. A sink of a relay group (a
    // filter's input) may settle what the group's playback stream carries.
    bool learnSink(const pa_sink_info& info) {
        sinkLayouts[info.index] = info.channel_map;
        if (info.name) sinkIndices[info.name] = info.index;
        return selection.learnSink(info.index, relayGroup(info.proplist, info.owner_module, PA_INVALID_INDEX).name);
    }

    static void onSinkChanged(pa_context*, const pa_sink_info* info, int, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (!info) return;
        if (self->following && !self->disconnecting) self->keepAwake(info->index, info->monitor_source);
        if (self->learnSink(*info)) self->reconsiderPlayback();
    }

    // A PulseAudio output that nothing records at low latency renders in blocks as long as its
    // clients allow (two seconds), and a recording linked to a stream that starts there misses
    // what was rendered before the link, up to the whole block. One reader per output that asks
    // for short pieces keeps it rendering in short pieces, and awake, for as long as the playback
    // streams are followed: a new stream's recording then misses at most a piece. (On PipeWire,
    // which renders in its graph's quanta, such readers changed nothing that a loaded test
    // server's own spread did not hide.)
    void keepAwake(std::uint32_t sink, std::uint32_t monitor) {
        if (!pulseAudio || wakers.count(sink) || monitor == PA_INVALID_INDEX) return;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sampleRate, 1};
        pa_stream* stream = pa_stream_new(context, config.systemStreamName.c_str(), &spec, nullptr);
        if (!stream) return;
        auto waker = std::make_unique<Waker>(Waker{this, sink, stream});
        pa_stream_set_read_callback(
            stream, [](pa_stream* s, size_t bytes, void*) { drain(s, bytes, [](const void*, size_t) {}); }, nullptr);
        pa_stream_set_state_callback(stream, &Impl::onWakerState, waker.get());
        pa_buffer_attr wakerAttributes = attributes;
        wakerAttributes.fragsize = config.sampleRate * playbackFragmentMilliseconds / 1000 * sizeof(float);
        const std::string source = std::to_string(monitor);
        if (pa_stream_connect_record(stream, source.c_str(), &wakerAttributes, recordFlags) < 0) {
            releaseStream(waker->stream);
            return;
        }
        wakers[sink] = std::move(waker);
    }

    // PulseAudio wakes a suspended output before it takes in the latency that the stream that
    // woke it asks for, and renders a first block at the length the output had before (two
    // seconds), as it does when an output is loaded: a stream that starts during that block is
    // held back until the block has played, whatever anyone asks. An output that plays nothing
    // and is that far ahead is suspended and resumed once, so that it starts over in the
    // reader's pieces; what it drops is silence.
    static void onWakerState(pa_stream* s, void* userdata) {
        auto* waker = static_cast<Waker*>(userdata);
        Impl* self = waker->impl;
        if (pa_stream_get_state(s) != PA_STREAM_READY) return;
        if (pa_operation* op = pa_context_get_sink_info_by_index(self->context, waker->sink, &Impl::onWokenSink, self))
            pa_operation_unref(op);
    }

    static void onWokenSink(pa_context* c, const pa_sink_info* info, int, void*) {
        constexpr pa_usec_t staleBlock = 100 * PA_USEC_PER_MSEC;
        if (!info || info->state == PA_SINK_RUNNING || info->latency < info->configured_latency + staleBlock) return;
        if (pa_operation* op = pa_context_suspend_sink_by_index(c, info->index, 1, nullptr, nullptr)) pa_operation_unref(op);
        if (pa_operation* op = pa_context_suspend_sink_by_index(c, info->index, 0, nullptr, nullptr)) pa_operation_unref(op);
    }

    void stopKeepingAwake(std::uint32_t sink) {
        auto it = wakers.find(sink);
        if (it == wakers.end()) return;
        releaseStream(it->second->stream);
        wakers.erase(it);
    }

    static void onSourceAdded(pa_context*, const pa_source_info* info, int, void* userdata) {
        if (info) static_cast<Impl*>(userdata)->selection.learnSource(info->index, (info->flags & PA_SOURCE_HARDWARE) != 0);
    }

    // A recording stream of a relay group (a loopback's input) may settle what the group's
    // playback stream carries.
    bool learnSourceOutput(const pa_source_output_info& info) {
        return selection.learnSourceOutput(info.index, relayGroup(info.proplist, info.owner_module, info.client).name,
                                           info.source);
    }

    static void onSourceOutput(pa_context*, const pa_source_output_info* info, int, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (info && self->learnSourceOutput(*info)) self->reconsiderPlayback();
    }

    // Looks at every playback stream again.
    void reconsiderPlayback() {
        if (!following || disconnecting) return;
        if (pa_operation* op = pa_context_get_sink_input_info_list(context, &Impl::onSinkInput, this))
            pa_operation_unref(op);
    }

    // A sink unknown so far (its announcement may come after its first stream's): learnt, then
    // the stream looked at again.
    struct PendingStream {
        Impl* impl;
        std::uint32_t sinkInput;
    };
    static void onSinkForStream(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
        auto* pending = static_cast<PendingStream*>(userdata);
        Impl* self = pending->impl;
        if (info) {
            if (self->learnSink(*info)) self->reconsiderPlayback();
            return;
        }
        if (eol != 0 && self->following && !self->disconnecting)
            if (pa_operation* op = pa_context_get_sink_input_info(c, pending->sinkInput, &Impl::onSinkInput, self))
                pa_operation_unref(op);
        delete pending;
    }

    static void onSinkInput(pa_context* c, const pa_sink_input_info* info, int, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (!info || !self->following || self->disconnecting) return;
        PlaybackStream stream{info->sink, relayGroup(info->proplist, info->owner_module, info->client), {}, false};
        if (const char* process = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID))
            stream.processId = process;
        const std::string& own = self->config.ownPlayback.property;
        stream.carriesOwnProperty = !own.empty() && pa_proplist_contains(info->proplist, own.c_str()) == 1;
        auto existing = self->recordings.find(info->index);
        std::optional<std::uint32_t> recordedOn;
        if (existing != self->recordings.end()) {
            recordedOn = existing->second->sink;
            existing->second->playing = !info->corked;
        }
        switch (self->selection.step(stream, recordedOn)) {
        case PlaybackStep::keep:
            return;
        case PlaybackStep::followLink: {
            existing->second->sink = info->sink;
            // Recorded before it was linked, in the layout of the output it was expected on: if
            // it plays on one of another layout after all, it is recorded anew in that one, at
            // the level the output plays it.
            auto layout = self->sinkLayouts.find(info->sink);
            if (layout != self->sinkLayouts.end() && !pa_channel_map_equal(&layout->second, &existing->second->layout)) {
                self->endRecording(info->index, false);
                self->recordStream(*info, layout->second);
            }
            return;
        }
        case PlaybackStep::leaveOut:
            self->endRecording(info->index, true);
            return;
        case PlaybackStep::record: {
            // A stream that moved is recorded anew where it plays now.
            if (recordedOn) self->endRecording(info->index, false);
            self->recordStream(*info, self->layoutFor(*info));
            return;
        }
        case PlaybackStep::learnSinkFirst: {
            if (recordedOn) self->endRecording(info->index, false);
            auto* pending = new PendingStream{self, info->index};
            if (pa_operation* op = pa_context_get_sink_info_by_index(c, info->sink, &Impl::onSinkForStream, pending))
                pa_operation_unref(op);
            else
                delete pending;
            return;
        }
        }
    }

    // The layout a playback stream is recorded in: that of the output it plays on, in which the
    // server hands over what that output plays, at its level. PipeWire announces a stream before
    // it links it to an output, and converts what a recording in another layout takes from it to
    // the output's layout and back (a mono stream on a stereo output came out 3 dB loud): until
    // the link, the output the stream asks for ("target.object", by name or index), or else the
    // default one.
    pa_channel_map layoutFor(const pa_sink_input_info& info) const {
        std::uint32_t sink = info.sink;
        if (sink == PA_INVALID_INDEX) {
            const char* target = info.proplist ? pa_proplist_gets(info.proplist, "target.object") : nullptr;
            const std::string name = target ? target : defaultSink;
            if (auto named = sinkIndices.find(name); named != sinkIndices.end())
                sink = named->second;
            else if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10)
                sink = static_cast<std::uint32_t>(std::stoul(name));
        }
        auto layout = sinkLayouts.find(sink);
        return layout != sinkLayouts.end() ? layout->second : info.channel_map;
    }

    // Records the playback stream in `layout`; a stream that cannot be recorded is not waited
    // for at the start.
    void recordStream(const pa_sink_input_info& info, const pa_channel_map& layout) {
        record(info.index, info.sink, layout);
        auto made = recordings.find(info.index);
        if (made != recordings.end())
            made->second->playing = !info.corked;
        else
            startingInputs.erase(info.index);
    }

    void record(std::uint32_t sinkInput, std::uint32_t sink, const pa_channel_map& layout) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sampleRate, layout.channels};
        if (!pa_sample_spec_valid(&spec) || !pa_channel_map_compatible(&layout, &spec)) return;
        auto recording = std::make_unique<Recording>();
        recording->impl = this;
        recording->sinkInput = sinkInput;
        recording->sink = sink;
        auto known = timelineIds.find(sinkInput);
        recording->id = known != timelineIds.end() ? known->second : nextRecordingId++;
        timelineIds[sinkInput] = recording->id;
        recording->layout = layout;
        pa_stream* stream = pa_stream_new(context, config.systemStreamName.c_str(), &spec, &layout);
        if (!stream) return;
        if (pa_stream_set_monitor_stream(stream, sinkInput) < 0) {
            pa_stream_unref(stream);
            return;
        }
        recording->stream = stream;
        pa_stream_set_state_callback(stream, &Impl::onRecordingState, recording.get());
        pa_stream_set_read_callback(stream, &Impl::onRecordingRead, recording.get());
        pa_buffer_attr streamAttributes = attributes;
        streamAttributes.fragsize = config.sampleRate * playbackFragmentMilliseconds / 1000 * sizeof(float) * layout.channels;
        // No device: the server records the playback stream on the output it plays on.
        if (pa_stream_connect_record(stream, nullptr, &streamAttributes, recordFlags) < 0) {
            releaseStream(recording->stream);
            return;
        }
        recordings[sinkInput] = std::move(recording);
    }

    // Stops recording the playback stream; with `ends`, it is over (it went, or is left out now)
    // and what it delivered is mixed to its end.
    void endRecording(std::uint32_t sinkInput, bool ends) {
        auto it = recordings.find(sinkInput);
        if (it != recordings.end()) {
            releaseStream(it->second->stream);
            recordings.erase(it);
        }
        if (!ends) return;
        startingInputs.erase(sinkInput);
        auto id = timelineIds.find(sinkInput);
        if (id == timelineIds.end()) return;
        {
            std::lock_guard lock(dataMutex);
            if (timeline) timeline->endStream(id->second);
        }
        timelineIds.erase(id);
    }

    static void releaseStream(pa_stream*& stream) {
        if (!stream) return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    // --- delivery on the queue ---

    bool isDelivering() {
        std::lock_guard lock(dataMutex);
        return delivering;
    }

    // The microphone paces the hand-over; without it (it stalled) the other streams do. Called
    // with dataMutex held.
    void schedulePump(bool fromMicrophone, double now) {
        if (fromMicrophone) lastMicrophoneRead = now;
        if (!fromMicrophone && now - lastMicrophoneRead < microphonePace) return;
        // The hand-over runs behind the microphone anyway: a few times a second is enough.
        if (pumpQueued || !delivering || now - lastPump < pumpInterval) return;
        lastPump = now;
        pumpQueued = true;
        queue.async([self = shared_from_this()] { self->pump(false); });
    }

    void pump(bool flush) {
        {
            std::lock_guard lock(dataMutex);
            if (!flush) pumpQueued = false;
            if (!delivering || !timeline) return;
            microphoneOut.clear();
            systemOut.clear();
            timeline->take(monotonicSeconds(), microphoneOut, systemOut, flush);
            if (flush) delivering = false;
            if (timeline->framesLeftOut() > reportedLeftOut) {
                std::fprintf(stderr, "Kestu: %.3f s of system audio came too late to be placed in the recording\n",
                             static_cast<double>(timeline->framesLeftOut() - reportedLeftOut) / timeline->sampleRate());
                reportedLeftOut = timeline->framesLeftOut();
            }
        }
        for (std::size_t at = 0; at < microphoneOut.size(); at += deliveryFrames) {
            std::size_t frames = std::min(deliveryFrames, microphoneOut.size() - at);
            auto bytes = static_cast<uint32_t>(frames * sizeof(float));
            std::array<CaptureBuffer, 2> buffers{CaptureBuffer{1, bytes, microphoneOut.data() + at},
                                                 CaptureBuffer{1, bytes, systemOut.data() + at}};
            if (audioHandler) audioHandler(buffers);
        }
    }

    // --- lifecycle (main loop lock not held) ---

    // Waits, up to the allowance, until the sound until `moment` has arrived: from every playback
    // stream that began before it (each announced and its recording delivering), and on the
    // timeline from the microphone and every stream.
    void awaitSoundUntil(double moment) {
        // Without a connection or a microphone (it went away), nothing more comes.
        auto lost = [&] {
            return !context || pa_context_get_state(context) != PA_CONTEXT_READY || !microphone ||
                   pa_stream_get_state(microphone) != PA_STREAM_READY;
        };
        // The question asked now and then to learn whether the server runs, and when it was asked
        // and answered.
        struct Probe {
            Impl* impl = nullptr;
            pa_operation* operation = nullptr;
            double asked = -1, answered = -1;
        } probe{this};
        pa_operation* listed = nullptr;
        {
            LoopLock lock(loop);
            if (lost()) return;
            // The list comes after every announcement made before it: a stream that began just
            // before the moment is recorded by the time it is here.
            listed = pa_context_get_sink_input_info_list(
                context,
                [](pa_context* c, const pa_sink_input_info* info, int eol, void* userdata) {
                    onSinkInput(c, info, eol, userdata);
                    if (!info) pa_threaded_mainloop_signal(static_cast<Impl*>(userdata)->loop, 0);
                },
                this);
        }
        double stood = 0;  // how long the server stood still while Stop waited
        for (;;) {
            bool linked = true;
            double now = 0, asking = 0;
            {
                LoopLock lock(loop);
                if (lost()) break;
                now = monotonicSeconds();
                if (probe.operation && pa_operation_get_state(probe.operation) != PA_OPERATION_RUNNING) {
                    if (probe.answered - probe.asked > standstill) stood += probe.answered - probe.asked;
                    pa_operation_unref(probe.operation);
                    probe.operation = nullptr;
                }
                if (!probe.operation && now - probe.asked >= probeInterval) {
                    probe.asked = now;
                    probe.operation = pa_context_get_server_info(
                        context,
                        [](pa_context*, const pa_server_info*, void* userdata) {
                            static_cast<Probe*>(userdata)->answered = monotonicSeconds();
                        },
                        &probe);
                }
                // A question still unanswered tells of a standstill under way.
                if (probe.operation && now - probe.asked > standstill) asking = now - probe.asked;
                if (listed && pa_operation_get_state(listed) != PA_OPERATION_RUNNING) {
                    pa_operation_unref(listed);
                    listed = nullptr;
                }
                linked = !listed;
                for (const auto& [sinkInput, recording] : recordings)
                    if (recording->playing && !recording->delivered) linked = false;
            }
            if (linked) {
                std::lock_guard lock(dataMutex);
                if (!timeline || timeline->hasArrived(moment, now)) break;
            }
            const double allowance = std::min(stopAllowance + stood + asking, double(operationTimeout) / PA_USEC_PER_SEC);
            if (now > moment + allowance) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        LoopLock lock(loop);
        // An answer after this would find the probe gone.
        if (probe.operation) {
            pa_operation_cancel(probe.operation);
            pa_operation_unref(probe.operation);
        }
        if (listed) pa_operation_unref(listed);
    }

    void stopStreams(bool handOver) {
        if (handOver && loop) {
            // What played until the stop is recorded: the microphone's and the streams' last
            // pieces, and the first of a stream that began just before, arrive a little later.
            const double moment = monotonicSeconds() + stopLatency;
            {
                std::lock_guard lock(dataMutex);
                if (timeline) timeline->endAt(moment);
            }
            awaitSoundUntil(moment);
        }
        if (loop) {
            LoopLock lock(loop);
            following = false;
            releaseStream(microphone);
            for (auto& [sinkInput, recording] : recordings) releaseStream(recording->stream);
            recordings.clear();
            for (auto& [sink, waker] : wakers) releaseStream(waker->stream);
            wakers.clear();
            timelineIds.clear();
        }
        // What the microphone delivered is handed over before the capture ends.
        if (handOver)
            queue.sync([this] { pump(true); });
        std::lock_guard lock(dataMutex);
        delivering = false;
    }

    void shutDown() {
        {
            std::lock_guard lock(eventMutex);
            reporting = false;
        }
        stopStreams(false);
        if (!loop) return;
        pa_threaded_mainloop_lock(loop);
        disconnecting = true;
        if (context) {
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
    }
};

Capture::Capture(SerialQueue& queue, std::string applicationName, std::string server)
    : impl_(std::make_shared<Impl>(queue, std::move(applicationName), std::move(server))) {}

Capture::~Capture() { disconnect(); }

void Capture::connect() {
    Impl& d = *impl_;
    const std::string what = "connecting to the sound server";
    if (d.loop) throw PulseError(PA_ERR_EXIST, what + ": already connected");
    d.loop = pa_threaded_mainloop_new();
    if (!d.loop) throw PulseError(PA_ERR_INTERNAL, what + ": " + pa_strerror(PA_ERR_INTERNAL));
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, d.applicationName.c_str());
    d.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(d.loop), d.applicationName.c_str(), properties);
    pa_proplist_free(properties);
    if (!d.context) throw PulseError(PA_ERR_INTERNAL, what + ": " + pa_strerror(PA_ERR_INTERNAL));
    pa_context_set_state_callback(d.context, &Impl::onContextState, &d);
    if (pa_threaded_mainloop_start(d.loop) < 0)
        throw PulseError(PA_ERR_INTERNAL, what + ": " + pa_strerror(PA_ERR_INTERNAL));
    LoopLock lock(d.loop);
    if (pa_context_connect(d.context, d.server.empty() ? nullptr : d.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
        d.failWithContextError(what);
    d.waitFor(
        [&] {
            auto state = pa_context_get_state(d.context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        what);
    if (pa_context_get_state(d.context) != PA_CONTEXT_READY) d.failWithContextError(what);
}

ServerInfo Capture::serverInfo() {
    Impl& d = *impl_;
    const std::string what = "reading the sound server's defaults";
    d.requireConnection(what);
    LoopLock lock(d.loop);
    struct Result {
        Impl* impl;
        ServerInfo info;
    } result{&d, {}};
    d.await(pa_context_get_server_info(
                d.context,
                [](pa_context*, const pa_server_info* info, void* userdata) {
                    auto* r = static_cast<Result*>(userdata);
                    if (info) {
                        r->info.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
                        r->info.defaultSourceName = info->default_source_name ? info->default_source_name : "";
                    }
                    pa_threaded_mainloop_signal(r->impl->loop, 0);
                },
                &result),
            what);
    return result.info;
}

std::optional<SourceInfo> Capture::source(const std::string& name) {
    Impl& d = *impl_;
    const std::string what = "reading the audio source " + name;
    d.requireConnection(what);
    LoopLock lock(d.loop);
    struct Result {
        Impl* impl;
        std::optional<SourceInfo> info;
        int error = PA_OK;
    } result{&d, {}};
    d.await(pa_context_get_source_info_by_name(
                d.context, name.c_str(),
                [](pa_context* c, const pa_source_info* info, int eol, void* userdata) {
                    auto* r = static_cast<Result*>(userdata);
                    if (info)
                        r->info = SourceInfo{info->index, info->name ? info->name : "", info->sample_spec.rate,
                                             info->sample_spec.channels, info->monitor_of_sink != PA_INVALID_INDEX};
                    else if (eol < 0)
                        r->error = pa_context_errno(c);
                    pa_threaded_mainloop_signal(r->impl->loop, 0);
                },
                &result),
            what);
    if (result.error != PA_OK && result.error != PA_ERR_NOENTITY)
        throw PulseError(result.error, what + ": " + pa_strerror(result.error));
    return result.info;
}

void Capture::createStreams(const CaptureStreams& streams) {
    Impl& d = *impl_;
    const std::string what = "creating the recording streams";
    d.requireConnection(what);
    if (streams.sampleRate == 0 || streams.sampleRate > PA_RATE_MAX)
        throw PulseError(PA_ERR_INVALID, what + ": " + pa_strerror(PA_ERR_INVALID));
    LoopLock lock(d.loop);
    if (d.microphone) throw PulseError(PA_ERR_EXIST, what + ": " + pa_strerror(PA_ERR_EXIST));
    d.config = streams;

    // Outputs that feed the microphone: a sink whose monitor is recorded by the group that made
    // the microphone (a remapped or looped-back monitor). What plays there is what the microphone
    // hears. The sources the microphone is made from count as the microphone.
    std::string microphoneGroup;
    std::map<std::uint32_t, std::uint32_t> monitorOf;  // source -> the sink it monitors
    d.selection = PlaybackSelection(streams.ownPlayback);
    d.listAll<pa_source_info>(
        &pa_context_get_source_info_list,
        [&](const pa_source_info& info) {
            if (info.index == streams.microphoneIndex)
                microphoneGroup = relayGroup(info.proplist, info.owner_module, PA_INVALID_INDEX).name;
            if (info.monitor_of_sink != PA_INVALID_INDEX) monitorOf[info.index] = info.monitor_of_sink;
            d.selection.learnSource(info.index, (info.flags & PA_SOURCE_HARDWARE) != 0);
        },
        what);
    d.listAll<pa_source_output_info>(
        &pa_context_get_source_output_info_list, [&](const pa_source_output_info& info) { d.learnSourceOutput(info); },
        what);
    d.selection.settleMicrophone(streams.microphoneIndex, microphoneGroup, monitorOf);
    struct Server {
        Impl* impl;
        bool pulseAudio = false;
    } server{&d};
    d.await(pa_context_get_server_info(
                d.context,
                [](pa_context*, const pa_server_info* info, void* userdata) {
                    auto* r = static_cast<Server*>(userdata);
                    // PipeWire's pulse server names itself "PulseAudio (on PipeWire x.y.z)".
                    r->pulseAudio = info && info->server_name && !std::strstr(info->server_name, "PipeWire");
                    if (info && info->default_sink_name) r->impl->defaultSink = info->default_sink_name;
                    pa_threaded_mainloop_signal(r->impl->loop, 0);
                },
                &server),
            what);
    d.pulseAudio = server.pulseAudio;
    d.sinkLayouts.clear();
    d.sinkIndices.clear();
    d.listAll<pa_sink_info>(&pa_context_get_sink_info_list, [&](const pa_sink_info& info) { d.learnSink(info); }, what);

    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, streams.sampleRate, 1};
    d.microphone = pa_stream_new(d.context, streams.microphoneStreamName.c_str(), &spec, nullptr);
    if (!d.microphone) d.failWithContextError(what);
    pa_stream_set_state_callback(d.microphone, &Impl::onMicrophoneState, &d);
    pa_stream_set_read_callback(d.microphone, &Impl::onMicrophoneRead, &d);
    std::lock_guard dataLock(d.dataMutex);
    d.timeline = std::make_unique<StreamTimeline>(StreamTimeline::Settings{streams.sampleRate});
}

void Capture::observe(EventHandler handler) {
    Impl& d = *impl_;
    const std::string what = "watching the audio devices";
    d.requireConnection(what);
    {
        std::lock_guard lock(d.eventMutex);
        d.eventHandler = std::move(handler);
        d.reporting = true;
    }
    LoopLock lock(d.loop);
    pa_context_set_subscribe_callback(d.context, &Impl::onSubscription, &d);
    struct Result {
        Impl* impl;
        int success = 0;
    } result{&d};
    d.await(pa_context_subscribe(
                d.context, followedEvents,
                [](pa_context*, int success, void* userdata) {
                    auto* r = static_cast<Result*>(userdata);
                    r->success = success;
                    pa_threaded_mainloop_signal(r->impl->loop, 0);
                },
                &result),
            what);
    if (!result.success) d.failWithContextError(what);
    d.subscribed = true;
}

void Capture::start(AudioHandler handler) {
    Impl& d = *impl_;
    const std::string what = "starting the recording streams";
    d.requireConnection(what);
    if (!d.microphone) throw PulseError(PA_ERR_BADSTATE, what + ": " + pa_strerror(PA_ERR_BADSTATE));
    d.audioHandler = std::move(handler);
    {
        std::lock_guard lock(d.dataMutex);
        d.timeline = std::make_unique<StreamTimeline>(StreamTimeline::Settings{d.config.sampleRate});
        d.timeline->holdStart();
        d.reportedLeftOut = 0;
        d.delivering = true;
    }
    LoopLock lock(d.loop);
    if (!d.subscribed) {
        // Playback streams are followed even when nobody watches the devices.
        pa_context_set_subscribe_callback(d.context, &Impl::onSubscription, &d);
        if (pa_operation* op = pa_context_subscribe(d.context, followedEvents, nullptr, nullptr)) pa_operation_unref(op);
        d.subscribed = true;
    }
    auto& attributes = d.attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = d.config.sampleRate * microphoneFragmentMilliseconds / 1000 * sizeof(float);
    if (pa_stream_connect_record(d.microphone, d.config.microphoneSource.c_str(), &attributes, recordFlags) < 0)
        d.failWithContextError(what);
    d.waitFor(
        [&] {
            auto state = pa_stream_get_state(d.microphone);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        what);
    if (pa_stream_get_state(d.microphone) != PA_STREAM_READY) d.failWithContextError(what);
    // Every playback stream playing now; those that start later are announced.
    d.following = true;
    if (pa_operation* op = pa_context_get_sink_info_list(d.context, &Impl::onSinkChanged, &d)) pa_operation_unref(op);
    d.startingInputs.clear();
    pa_operation* listed = pa_context_get_sink_input_info_list(
        d.context,
        [](pa_context* c, const pa_sink_input_info* info, int eol, void* userdata) {
            auto* self = static_cast<Impl*>(userdata);
            if (info && !info->corked) self->startingInputs.insert(info->index);
            Impl::onSinkInput(c, info, eol, userdata);
            if (!info) pa_threaded_mainloop_signal(self->loop, 0);
        },
        &d);
    // The recording begins once the streams that play now deliver: what they played before that
    // never reaches a recording. (Without a list, it begins with the microphone.)
    auto starting = [&] {
        for (std::uint32_t sinkInput : d.startingInputs) {
            auto it = d.recordings.find(sinkInput);
            if (it == d.recordings.end() || !it->second->delivered) return false;
        }
        return true;
    };
    if (listed) {
        d.waitUntil([&] { return pa_operation_get_state(listed) != PA_OPERATION_RUNNING && starting(); },
                    startAllowance);
        pa_operation_unref(listed);
    }
    std::vector<std::uint32_t> ids;
    for (std::uint32_t sinkInput : d.startingInputs) {
        auto it = d.recordings.find(sinkInput);
        if (it != d.recordings.end() && it->second->delivered) ids.push_back(it->second->id);
    }
    d.startingInputs.clear();
    std::lock_guard dataLock(d.dataMutex);
    if (d.timeline) d.timeline->startWith(ids);
}

void Capture::stop() noexcept { impl_->stopStreams(true); }

void Capture::disconnect() noexcept {
    const bool connected = impl_->loop != nullptr;
    impl_->shutDown();
    if (!connected) return;
    // A delivery or a report may be under way on the queue, past the checks that end them: it
    // finishes before the caller goes on to free what the handlers use. (On the queue itself, from
    // a handler, there is nothing to wait for.)
    try {
        impl_->queue.sync([] {});
    } catch (...) {
    }
}

}  // namespace platform::pulse
