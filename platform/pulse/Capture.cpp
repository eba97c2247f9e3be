#include "platform/pulse/Capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace platform::pulse {

static_assert(PulseError::accessDenied == PA_ERR_ACCESS && PulseError::noEntity == PA_ERR_NOENTITY);

namespace {

constexpr pa_usec_t operationTimeout = 10 * PA_USEC_PER_SEC;
constexpr unsigned fragmentMilliseconds = 10;
constexpr size_t deliveryFrames = 4096;
constexpr int microphoneSide = 0;
constexpr int systemSide = 1;
// Streams stay on the devices chosen for them: the server moves recording streams to a new default
// source otherwise, and a change of microphone is reported, not followed.
constexpr auto recordFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);

// Mono samples waiting to be paired with the other side's.
class SampleFifo {
public:
    size_t size() const noexcept { return data_.size() - head_; }
    void push(const float* samples, size_t count) { data_.insert(data_.end(), samples, samples + count); }
    void pushSilence(size_t count) { data_.insert(data_.end(), count, 0.0f); }
    void pop(float* out, size_t count) {
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(head_), count, out);
        head_ += count;
        if (head_ == data_.size()) {
            data_.clear();
            head_ = 0;
        } else if (head_ > 16384 && head_ * 2 > data_.size()) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        data_.clear();
        head_ = 0;
    }

private:
    std::vector<float> data_;
    size_t head_ = 0;
};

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
    struct Side {
        Impl* impl = nullptr;
        int index = 0;
        pa_stream* stream = nullptr;
    };
    std::array<Side, 2> sides{};
    // A stream on the new default sink's monitor, until it records and replaces the system side.
    Side pendingSystem{};
    CaptureStreams config;
    std::string followedSink;
    pa_buffer_attr attributes{};

    // Guarded by fifoMutex: what the streams delivered and has not been handed over yet.
    std::mutex fifoMutex;
    std::array<SampleFifo, 2> fifos;
    std::array<bool, 2> flowing{};  // a side that is not flowing is replaced by silence
    bool delivering = false;
    bool pumpQueued = false;
    size_t stallFrames = 0;

    // Used on the queue only.
    AudioHandler audioHandler;
    std::array<std::vector<float>, 2> scratch;

    std::mutex eventMutex;
    EventHandler eventHandler;
    bool reporting = false;

    Impl(SerialQueue& q, std::string app, std::string srv)
        : queue(q), applicationName(std::move(app)), server(std::move(srv)) {
        for (int i = 0; i < 2; ++i) sides[static_cast<size_t>(i)] = Side{this, i, nullptr};
        pendingSystem = Side{this, systemSide, nullptr};
    }

    ~Impl() { shutDown(); }

    // --- waiting on the main loop (its lock held) ---

    [[noreturn]] void failWithContextError(const std::string& what) {
        int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
        if (code == PA_OK) code = PA_ERR_UNKNOWN;
        throw PulseError(code, what + ": " + pa_strerror(code));
    }

    template <class Done>
    void waitFor(Done done, const std::string& what) {
        bool timedOut = false;
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval deadline{};
        pa_timeval_add(pa_gettimeofday(&deadline), operationTimeout);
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
        if (!done()) throw PulseError(PA_ERR_TIMEOUT, what + ": " + pa_strerror(PA_ERR_TIMEOUT));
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

    // One device looked up by name: `request` is libpulse's lookup, `convert` keeps what callers need.
    // Absent when the server knows no device of that name.
    template <class DeviceInfo, class Found>
    std::optional<Found> lookUpByName(const std::string& name, const std::string& what,
                                      pa_operation* (*request)(pa_context*, const char*,
                                                               void (*)(pa_context*, const DeviceInfo*, int, void*), void*),
                                      Found (*convert)(const DeviceInfo&)) {
        requireConnection(what);
        LoopLock lock(loop);
        struct Result {
            Impl* impl;
            Found (*convert)(const DeviceInfo&);
            std::optional<Found> info;
            int error = PA_OK;
        } result{this, convert, {}};
        await(request(
                    context, name.c_str(),
                    [](pa_context* c, const DeviceInfo* info, int eol, void* userdata) {
                        auto* r = static_cast<Result*>(userdata);
                        if (info)
                            r->info = r->convert(*info);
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

    static void onStreamState(pa_stream* s, void* userdata) {
        auto* side = static_cast<Side*>(userdata);
        Impl* self = side->impl;
        if (side == &self->pendingSystem) {
            if (pa_stream_get_state(s) == PA_STREAM_READY) self->adoptPendingSystem();
            else if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) releaseStream(self->pendingSystem);
            return;
        }
        // A microphone stream that fails while the connection stands lost its source. When the
        // connection itself failed, that was reported already.
        if (pa_stream_get_state(s) == PA_STREAM_FAILED && side->index == microphoneSide && !self->disconnecting &&
            pa_context_get_state(self->context) == PA_CONTEXT_READY && self->isDelivering())
            self->post(CaptureEvent::microphoneRemoved);
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void onStreamRead(pa_stream* s, size_t, void* userdata) {
        auto* side = static_cast<Side*>(userdata);
        Impl* self = side->impl;
        bool any = false;
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            {
                std::lock_guard lock(self->fifoMutex);
                auto& fifo = self->fifos[static_cast<size_t>(side->index)];
                if (data)
                    fifo.push(static_cast<const float*>(data), bytes / sizeof(float));
                else
                    fifo.pushSilence(bytes / sizeof(float));  // a hole in the stream
            }
            pa_stream_drop(s);
            any = true;
        }
        if (any) self->schedulePump();
    }

    static void onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
            index == self->config.microphoneIndex) {
            self->post(CaptureEvent::microphoneRemoved);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            // Streams connecting change the server too: only a different default source counts.
            if (pa_operation* op = pa_context_get_server_info(c, &Impl::onServerChanged, self)) pa_operation_unref(op);
        }
    }

    static void onServerChanged(pa_context* c, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (!info) return;
        // System audio is what the speakers play, whichever output that is now.
        if (info->default_sink_name && !self->followedSink.empty() && self->followedSink != info->default_sink_name &&
            self->isDelivering()) {
            self->followedSink = info->default_sink_name;
            if (pa_operation* op = pa_context_get_sink_info_by_name(c, info->default_sink_name, &Impl::onNewSpeakers, self))
                pa_operation_unref(op);
        }
        if (!info->default_source_name || self->config.microphoneSource == info->default_source_name) return;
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

    static void onNewSpeakers(pa_context*, const pa_sink_info* info, int, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (!info || !info->monitor_source_name || self->disconnecting || !self->isDelivering()) return;
        releaseStream(self->pendingSystem);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, self->config.sampleRate, 1};
        pa_stream* stream = pa_stream_new(self->context, self->config.systemStreamName.c_str(), &spec, nullptr);
        if (!stream) return;
        self->pendingSystem.stream = stream;
        pa_stream_set_state_callback(stream, &Impl::onStreamState, &self->pendingSystem);
        if (pa_stream_connect_record(stream, info->monitor_source_name, &self->attributes, recordFlags) < 0)
            releaseStream(self->pendingSystem);
    }

    void adoptPendingSystem() {
        releaseStream(sides[systemSide]);
        auto& side = sides[systemSide];
        side.stream = pendingSystem.stream;
        pendingSystem.stream = nullptr;
        pa_stream_set_state_callback(side.stream, &Impl::onStreamState, &side);
        pa_stream_set_read_callback(side.stream, &Impl::onStreamRead, &side);
    }

    static void releaseStream(Side& side) {
        if (!side.stream) return;
        pa_stream_set_read_callback(side.stream, nullptr, nullptr);
        pa_stream_set_state_callback(side.stream, nullptr, nullptr);
        auto state = pa_stream_get_state(side.stream);
        if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(side.stream);
        pa_stream_unref(side.stream);
        side.stream = nullptr;
    }

    // --- delivery on the queue ---

    bool isDelivering() {
        std::lock_guard lock(fifoMutex);
        return delivering;
    }

    void schedulePump() {
        std::lock_guard lock(fifoMutex);
        if (pumpQueued || !delivering) return;
        pumpQueued = true;
        queue.async([self = shared_from_this()] { self->pump(); });
    }

    void pump() {
        for (;;) {
            size_t frames = 0;
            bool silentMicrophone = false;
            bool silentSystem = false;
            {
                std::lock_guard lock(fifoMutex);
                pumpQueued = false;
                if (!delivering) return;
                size_t mic = fifos[microphoneSide].size();
                size_t sys = fifos[systemSide].size();
                if (mic > 0) flowing[microphoneSide] = true;
                if (sys > 0) flowing[systemSide] = true;
                frames = std::min(mic, sys);
                if (frames == 0) {
                    // One side has nothing. When it has not started yet, or has stalled for longer
                    // than the allowance, the other goes on alone; otherwise wait for it.
                    size_t waiting = std::max(mic, sys);
                    int quiet = mic == 0 ? microphoneSide : systemSide;
                    if (waiting == 0) return;
                    if (flowing[static_cast<size_t>(quiet)] && waiting <= stallFrames) return;
                    flowing[static_cast<size_t>(quiet)] = false;
                    frames = waiting;
                    (quiet == microphoneSide ? silentMicrophone : silentSystem) = true;
                }
                frames = std::min(frames, deliveryFrames);
                for (int side = 0; side < 2; ++side) {
                    auto& out = scratch[static_cast<size_t>(side)];
                    out.resize(deliveryFrames);
                    bool silent = side == microphoneSide ? silentMicrophone : silentSystem;
                    if (silent)
                        std::fill_n(out.begin(), frames, 0.0f);
                    else
                        fifos[static_cast<size_t>(side)].pop(out.data(), frames);
                }
            }
            auto bytes = static_cast<uint32_t>(frames * sizeof(float));
            std::array<CaptureBuffer, 2> buffers{CaptureBuffer{1, bytes, scratch[microphoneSide].data()},
                                                 CaptureBuffer{1, bytes, scratch[systemSide].data()}};
            if (audioHandler) audioHandler(buffers);
        }
    }

    // --- lifecycle (main loop lock not held) ---

    void stopStreams() {
        {
            std::lock_guard lock(fifoMutex);
            delivering = false;
        }
        if (!loop) return;
        pa_threaded_mainloop_lock(loop);
        for (auto& side : sides) releaseStream(side);
        releaseStream(pendingSystem);
        pa_threaded_mainloop_unlock(loop);
    }

    void shutDown() {
        {
            std::lock_guard lock(eventMutex);
            reporting = false;
        }
        stopStreams();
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
    return impl_->lookUpByName<pa_source_info, SourceInfo>(
        name, "reading the audio source " + name, &pa_context_get_source_info_by_name,
        [](const pa_source_info& info) {
            return SourceInfo{info.index, info.name ? info.name : "", info.sample_spec.rate, info.sample_spec.channels,
                              info.monitor_of_sink != PA_INVALID_INDEX};
        });
}

std::optional<SinkInfo> Capture::sink(const std::string& name) {
    return impl_->lookUpByName<pa_sink_info, SinkInfo>(
        name, "reading the audio output " + name, &pa_context_get_sink_info_by_name,
        [](const pa_sink_info& info) {
            return SinkInfo{info.index, info.name ? info.name : "", info.monitor_source_name ? info.monitor_source_name : ""};
        });
}

void Capture::createStreams(const CaptureStreams& streams) {
    Impl& d = *impl_;
    const std::string what = "creating the recording streams";
    d.requireConnection(what);
    if (streams.sampleRate == 0 || streams.sampleRate > PA_RATE_MAX)
        throw PulseError(PA_ERR_INVALID, what + ": " + pa_strerror(PA_ERR_INVALID));
    LoopLock lock(d.loop);
    if (d.sides[0].stream || d.sides[1].stream) throw PulseError(PA_ERR_EXIST, what + ": " + pa_strerror(PA_ERR_EXIST));
    d.config = streams;
    d.followedSink = streams.systemSink;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, streams.sampleRate, 1};
    const std::string* names[] = {&streams.microphoneStreamName, &streams.systemStreamName};
    for (auto& side : d.sides) {
        side.stream = pa_stream_new(d.context, names[side.index]->c_str(), &spec, nullptr);
        if (!side.stream) d.failWithContextError(what);
        pa_stream_set_state_callback(side.stream, &Impl::onStreamState, &side);
        pa_stream_set_read_callback(side.stream, &Impl::onStreamRead, &side);
    }
    std::lock_guard fifoLock(d.fifoMutex);
    d.stallFrames = streams.sampleRate / 2;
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
                d.context,
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
                [](pa_context*, int success, void* userdata) {
                    auto* r = static_cast<Result*>(userdata);
                    r->success = success;
                    pa_threaded_mainloop_signal(r->impl->loop, 0);
                },
                &result),
            what);
    if (!result.success) d.failWithContextError(what);
}

void Capture::start(AudioHandler handler) {
    Impl& d = *impl_;
    const std::string what = "starting the recording streams";
    d.requireConnection(what);
    if (!d.sides[0].stream || !d.sides[1].stream)
        throw PulseError(PA_ERR_BADSTATE, what + ": " + pa_strerror(PA_ERR_BADSTATE));
    d.audioHandler = std::move(handler);
    {
        std::lock_guard lock(d.fifoMutex);
        for (auto& fifo : d.fifos) fifo.clear();
        d.flowing = {false, false};
        d.delivering = true;
    }
    LoopLock lock(d.loop);
    auto& attributes = d.attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = d.config.sampleRate * fragmentMilliseconds / 1000 * sizeof(float);
    const std::string* devices[] = {&d.config.microphoneSource, &d.config.systemSource};
    for (auto& side : d.sides)
        if (pa_stream_connect_record(side.stream, devices[side.index]->c_str(), &attributes, recordFlags) < 0)
            d.failWithContextError(what);
    d.waitFor(
        [&] {
            for (auto& side : d.sides) {
                auto state = pa_stream_get_state(side.stream);
                if (!PA_STREAM_IS_GOOD(state)) return true;
                if (state != PA_STREAM_READY) return false;
            }
            return true;
        },
        what);
    for (auto& side : d.sides)
        if (pa_stream_get_state(side.stream) != PA_STREAM_READY) d.failWithContextError(what);
}

void Capture::stop() noexcept { impl_->stopStreams(); }

void Capture::disconnect() noexcept { impl_->shutDown(); }

}  // namespace platform::pulse
