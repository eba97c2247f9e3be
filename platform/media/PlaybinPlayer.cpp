#include "platform/media/PlaybinPlayer.h"

#include "platform/media/AudioFileDecoder.h"

#include <gst/gst.h>

#include <cmath>
#include <mutex>

namespace platform::media {
namespace {

constexpr GstClockTime prepareTimeout = 10 * GST_SECOND;
constexpr int playFlagAudio = 1 << 1;  // GST_PLAY_FLAG_AUDIO: no video or subtitles

void initialiseGStreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string errorText(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = error && error->message ? error->message : "The audio could not be played";
    g_clear_error(&error);
    g_free(debug);
    return text;
}

// Sets the stream properties on an audio output that takes them (pulsesink does; the server
// shows them on its playback stream).
void markStream(GstElement* element, const std::vector<std::pair<std::string, std::string>>& properties) {
    if (properties.empty() || !g_object_class_find_property(G_OBJECT_GET_CLASS(element), "stream-properties")) return;
    GstStructure* structure = gst_structure_new_empty("stream-properties");
    for (const auto& [name, value] : properties) gst_structure_set(structure, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    g_object_set(element, "stream-properties", structure, nullptr);
    gst_structure_free(structure);
}

}  // namespace

struct PlaybinPlayer::Pipeline {
    std::vector<std::pair<std::string, std::string>> streamProperties;
    GstElement* playbin = nullptr;
    GstBus* bus = nullptr;
    ~Pipeline() {
        if (playbin) gst_element_set_state(playbin, GST_STATE_NULL);
        if (bus) gst_object_unref(bus);
        if (playbin) gst_object_unref(playbin);
    }

    // Waits until a state change or flushing seek has completed, or fails with the first error.
    void settle() {
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, prepareTimeout,
            static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
        if (!message) throw MediaError(0, "The audio file took too long to open");
        bool failed = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
        std::string text = failed ? errorText(message) : std::string();
        gst_message_unref(message);
        if (failed) throw MediaError(0, text);
    }
};

PlaybinPlayer::PlaybinPlayer(const std::filesystem::path& file, const PlayerOptions& options) : options_(options) {
    initialiseGStreamer();
    // playbin reports a missing file only as a generic "Resource not found."; say which.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        throw MediaError(0, "The audio file “" + file.filename().string() + "” could not be found");
    GError* error = nullptr;
    gchar* uri = gst_filename_to_uri(std::filesystem::absolute(file).c_str(), &error);
    if (!uri) {
        std::string text = error ? error->message : "Invalid file name";
        g_clear_error(&error);
        throw MediaError(0, text);
    }
    uri_ = uri;
    g_free(uri);
    build();
    if (gst_element_set_state(pipeline_->playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        // The bus usually holds the reason.
        pipeline_->settle();
        throw MediaError(0, "The audio file could not be opened");
    }
    pipeline_->settle();
    awaitingFirstPlay_ = true;
    // GStreamer takes the duration of a fragmented MPEG-4 file (a recording whose writer died) from
    // its first fragments only, while it plays all of them; FFmpeg's demuxer counts every one.
    try {
        duration_ = probeAudioDuration(file);
    } catch (const MediaError&) {
        duration_ = 0;
    }
    gint64 nanoseconds = 0;
    if (!(duration_ > 0) && gst_element_query_duration(pipeline_->playbin, GST_FORMAT_TIME, &nanoseconds) &&
        nanoseconds > 0)
        duration_ = static_cast<double>(nanoseconds) / GST_SECOND;
}

PlaybinPlayer::~PlaybinPlayer() = default;

void PlaybinPlayer::build() {
    pipeline_ = std::make_unique<Pipeline>();
    pipeline_->playbin = gst_element_factory_make("playbin", nullptr);
    if (!pipeline_->playbin) throw MediaError(0, "GStreamer's playbin is not installed");
    gst_object_ref_sink(pipeline_->playbin);
    g_object_set(pipeline_->playbin, "uri", uri_.c_str(), "flags", playFlagAudio, nullptr);
    pipeline_->streamProperties = options_.streamProperties;
    if (!options_.audioSink.empty()) {
        GstElement* sink = gst_element_factory_make(options_.audioSink.c_str(), nullptr);
        if (!sink) throw MediaError(0, "GStreamer has no audio output “" + options_.audioSink + "”");
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "sync"))
            g_object_set(sink, "sync", TRUE, nullptr);
        markStream(sink, options_.streamProperties);
        g_object_set(pipeline_->playbin, "audio-sink", sink, nullptr);
    } else if (!options_.streamProperties.empty()) {
        // The output playbin chooses (inside autoaudiosink) is made while the file opens.
        g_signal_connect(pipeline_->playbin, "deep-element-added",
                         G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer userdata) {
                             markStream(element, static_cast<Pipeline*>(userdata)->streamProperties);
                         }),
                         pipeline_.get());
    }
    pipeline_->bus = gst_element_get_bus(pipeline_->playbin);
}

void PlaybinPlayer::pollBus() {
    while (GstMessage* message = gst_bus_pop_filtered(
               pipeline_->bus, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
        bool failed = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
        gst_message_unref(message);
        if (failed) {
            // An output that failed (the sound server went away) cannot take the flushing seek of a
            // rewind: its streaming thread never comes back and the seek would wait for it for good.
            // Take the pipeline down instead; the next play() prepares it again.
            release();
        } else {
            // At the end the player stops at the start.
            rewind();
        }
    }
}

void PlaybinPlayer::rewind() {
    playing_ = false;
    gst_element_set_state(pipeline_->playbin, GST_STATE_PAUSED);
    gst_element_seek_simple(pipeline_->playbin, GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 0);
    gst_element_get_state(pipeline_->playbin, nullptr, nullptr, prepareTimeout);
    lastPosition_ = 0;
}

void PlaybinPlayer::release() {
    playing_ = false;
    // The position stays where the output failed (or the pause left it): the next play() prepares
    // the pipeline again and goes on from there.
    released_ = true;
    gst_element_set_state(pipeline_->playbin, GST_STATE_NULL);
    dropBusMessages();
}

void PlaybinPlayer::dropBusMessages() {
    gst_bus_set_flushing(pipeline_->bus, TRUE);
    gst_bus_set_flushing(pipeline_->bus, FALSE);
}

bool PlaybinPlayer::prepare() {
    if (!released_) return true;
    try {
        // A pipeline that once failed to prepare (no sound server then) never prerolls again.
        if (broken_) {
            build();
            broken_ = false;
        }
        if (gst_element_set_state(pipeline_->playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
            pipeline_->settle();
            throw MediaError(0, "The audio file could not be opened");
        }
        pipeline_->settle();
    } catch (const MediaError&) {
        // The output is still missing (no sound server yet): stay stopped; a later play() tries again.
        if (pipeline_->playbin) gst_element_set_state(pipeline_->playbin, GST_STATE_NULL);
        broken_ = true;
        return false;
    }
    released_ = false;
    awaitingFirstPlay_ = true;
    return true;
}

void PlaybinPlayer::play() {
    pollBus();
    // A stopped player keeps its output's stream: if that output failed meanwhile (the sound server
    // went away), it says so only when it is set playing. That press then takes the pipeline down
    // and prepares it again, once, rather than leaving the user to press again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const double at = lastPosition_;
        if (awaitingFirstPlay_ && !released_) {
            // The output's stream, made when the file was prepared, keeps its clock running while
            // it waits: set playing for the first time, it would hold the first buffer back for as
            // long as the player waited prepared (a meeting selected a minute before its Play). A
            // stream made now starts with the press.
            gst_element_set_state(pipeline_->playbin, GST_STATE_READY);
            // What the old stream reported (its output failed during a pause) is not the new one's.
            dropBusMessages();
            released_ = true;
        }
        const bool fresh = released_;
        if (!prepare()) return;
        if (fresh && at > 0) seek(at);
        awaitingFirstPlay_ = false;
        const GstStateChangeReturn change = gst_element_set_state(pipeline_->playbin, GST_STATE_PLAYING);
        if (!fresh) {
            gst_element_get_state(pipeline_->playbin, nullptr, nullptr, prepareTimeout);
            pollBus();
            if (released_) continue;
        }
        if (change != GST_STATE_CHANGE_FAILURE) playing_ = true;
        return;
    }
}

void PlaybinPlayer::pause() {
    pollBus();
    if (released_) return;
    lastPosition_ = currentTime();
    gst_element_set_state(pipeline_->playbin, GST_STATE_PAUSED);
    gst_element_get_state(pipeline_->playbin, nullptr, nullptr, prepareTimeout);
    playing_ = false;
    // A paused output's stream waits as a prepared one does: the next Play makes it anew and goes
    // on from here, so that the sound starts with the press however long the pause lasted.
    awaitingFirstPlay_ = true;
}

void PlaybinPlayer::stop() {
    pollBus();
    if (released_) return;
    rewind();
}

void PlaybinPlayer::seek(double seconds) {
    pollBus();
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    if (released_) {
        // The output failed (the sound server went away): the next play() prepares the pipeline
        // again and starts from here, where the user asked for.
        lastPosition_ = seconds;
        return;
    }
    auto target = static_cast<gint64>(std::llround(seconds * GST_SECOND));
    if (gst_element_seek_simple(pipeline_->playbin, GST_FORMAT_TIME,
                                static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), target)) {
        gst_element_get_state(pipeline_->playbin, nullptr, nullptr, prepareTimeout);
        lastPosition_ = seconds;
    }
}

bool PlaybinPlayer::isPlaying() {
    pollBus();
    return playing_;
}

double PlaybinPlayer::currentTime() {
    pollBus();
    if (released_) return lastPosition_;
    gint64 nanoseconds = 0;
    if (gst_element_query_position(pipeline_->playbin, GST_FORMAT_TIME, &nanoseconds) && nanoseconds >= 0)
        lastPosition_ = static_cast<double>(nanoseconds) / GST_SECOND;
    return lastPosition_;
}

}  // namespace platform::media
