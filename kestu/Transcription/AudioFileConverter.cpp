#include "kestu/Transcription/AudioFileConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestu {

namespace {

std::string ffmpegText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof text);
    return text;
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& reason) {
    throw AudioFileReadError("The file “" + file.filename().string() + "” could not be read: " + reason);
}

// The reader prints no diagnostics of its own: what goes wrong reaches the caller as an
// exception. FFmpeg logs through one callback for the whole process, so the messages of this
// reader's demuxer and decoder (marked through their opaque field) are dropped there, and every
// other message goes on to FFmpeg's own printer as before.
char quietContextMarker;

void logUnlessQuiet(void* context, int level, const char* format, va_list arguments) {
    if (context) {
        const AVClass* kind = *static_cast<const AVClass* const*>(context);
        if (kind == avformat_get_class() && static_cast<AVFormatContext*>(context)->opaque == &quietContextMarker)
            return;
        if (kind == avcodec_get_class() && static_cast<AVCodecContext*>(context)->opaque == &quietContextMarker)
            return;
    }
    av_log_default_callback(context, level, format, arguments);
}

void installQuietLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(logUnlessQuiet); });
}

struct FormatDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// Appends resampled samples to `out`, growing it without ever holding two full copies for
// long: the list is reserved from the stream's duration up front, so growth is rare.
class MonoResampler {
public:
    MonoResampler(int outRate, std::vector<float>& out) : outRate_(outRate), out_(out) {}

    void push(const AVFrame* frame, const std::filesystem::path& file) {
        if (!swr_ || frame->sample_rate != inRate_ || frame->format != inFormat_ ||
            av_channel_layout_compare(&frame->ch_layout, &frameLayout_) != 0) {
            if (swr_) drain();
            configure(frame, file);
        }
        int capacity = swr_get_out_samples(swr_.get(), frame->nb_samples);
        if (capacity < 0) fail(file, ffmpegText(capacity));
        convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, capacity, file);
    }

    // Flushes the samples the resampler's filter still holds.
    void drain() {
        if (!swr_) return;
        // In small steps: the filter holds a few dozen samples, and asking for more room than
        // that could make the list grow past what was reserved for the whole file.
        for (;;) {
            std::size_t before = out_.size();
            convert(nullptr, 0, 256, {});
            if (out_.size() == before) return;
        }
    }

    ~MonoResampler() {
        av_channel_layout_uninit(&inLayout_);
        av_channel_layout_uninit(&frameLayout_);
    }

private:
    void configure(const AVFrame* frame, const std::filesystem::path& file) {
        av_channel_layout_uninit(&inLayout_);
        av_channel_layout_uninit(&frameLayout_);
        if (av_channel_layout_copy(&frameLayout_, &frame->ch_layout) < 0 ||
            av_channel_layout_copy(&inLayout_, &frame->ch_layout) < 0)
            fail(file, "unsupported channel layout");
        if (inLayout_.order == AV_CHANNEL_ORDER_UNSPEC) {
            // Files without a channel layout: assume the usual one for that channel count.
            int channels = inLayout_.nb_channels;
            av_channel_layout_uninit(&inLayout_);
            av_channel_layout_default(&inLayout_, channels);
        }
        inRate_ = frame->sample_rate;
        inFormat_ = frame->format;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        int error = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, outRate_, &inLayout_,
                                        AVSampleFormat(inFormat_), inRate_, 0, nullptr);
        swr_.reset(raw);
        if (error < 0) fail(file, ffmpegText(error));
        // The mono mix is the mean of all channels: identical channels keep their level and the
        // mix never exceeds full scale (the default matrix adds channels at -3 dB, which clips).
        int channels = inLayout_.nb_channels;
        if (channels > 1) {
            std::vector<double> matrix(std::size_t(channels), 1.0 / channels);
            if ((error = swr_set_matrix(swr_.get(), matrix.data(), channels)) < 0) fail(file, ffmpegText(error));
        }
        if ((error = swr_init(swr_.get())) < 0) fail(file, ffmpegText(error));
    }

    void convert(const uint8_t** input, int count, int capacity, const std::filesystem::path& file) {
        std::size_t used = out_.size();
        if (used + std::size_t(capacity) > out_.capacity())
            out_.reserve(std::max(used + std::size_t(capacity), out_.capacity() + out_.capacity() / 2));
        out_.resize(used + std::size_t(capacity));
        uint8_t* target = reinterpret_cast<uint8_t*>(out_.data() + used);
        int produced = swr_convert(swr_.get(), &target, capacity, input, count);
        if (produced < 0) {
            out_.resize(used);
            fail(file, ffmpegText(produced));
        }
        out_.resize(used + std::size_t(produced));
    }

    int outRate_;
    std::vector<float>& out_;
    std::unique_ptr<SwrContext, ResamplerDeleter> swr_;
    AVChannelLayout frameLayout_{};  // as the decoder gives it, to notice a change
    AVChannelLayout inLayout_{};     // as the resampler takes it (never unspecified)
    int inRate_ = 0;
    int inFormat_ = -1;
};

}  // namespace

std::vector<float> AudioFileConverter::convert(const std::filesystem::path& file) const {
    installQuietLogging();
    AVFormatContext* rawFormat = avformat_alloc_context();
    if (!rawFormat) fail(file, "out of memory");
    rawFormat->opaque = &quietContextMarker;
    int error = avformat_open_input(&rawFormat, file.c_str(), nullptr, nullptr);  // frees it on failure
    if (error < 0) fail(file, ffmpegText(error));
    std::unique_ptr<AVFormatContext, FormatDeleter> format(rawFormat);
    if ((error = avformat_find_stream_info(format.get(), nullptr)) < 0) fail(file, ffmpegText(error));

    const AVCodec* codec = nullptr;
    int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    // A readable container without an audio track (what a recorder leaves when it captured
    // nothing) holds no samples: that is an empty result, not a read error.
    if (streamIndex == AVERROR_STREAM_NOT_FOUND) return {};
    if (streamIndex < 0) fail(file, ffmpegText(streamIndex));
    if (!codec) fail(file, "its audio format is not supported");
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = format->streams[streamIndex];

    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    if (!decoder) fail(file, "out of memory");
    decoder->opaque = &quietContextMarker;
    if ((error = avcodec_parameters_to_context(decoder.get(), stream->codecpar)) < 0) fail(file, ffmpegText(error));
    decoder->pkt_timebase = stream->time_base;
    if ((error = avcodec_open2(decoder.get(), codec, nullptr)) < 0) fail(file, ffmpegText(error));

    // The stream's duration at the output rate: the end of the decoded audio beyond it is the
    // encoder's padding. Absent when the container does not say.
    int64_t expected = -1;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        expected = av_rescale_q(stream->duration, stream->time_base, AVRational{1, format_.sampleRate});
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        expected = av_rescale(format->duration, format_.sampleRate, AV_TIME_BASE);
    // A duration that FFmpeg only guessed from the bit rate (a VBR MP3 without a header) sizes
    // the list but cuts nothing: cutting to a guess would drop real audio.
    const bool durationIsExact = format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;

    std::vector<float> samples;
    if (expected > 0) samples.reserve(std::size_t(expected) + std::size_t(format_.sampleRate) / 4);
    MonoResampler resampler(format_.sampleRate, samples);

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) fail(file, "out of memory");

    auto receiveAll = [&] {
        for (;;) {
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) fail(file, ffmpegText(r));
            resampler.push(frame.get(), file);
            av_frame_unref(frame.get());
        }
    };

    for (;;) {
        error = av_read_frame(format.get(), packet.get());
        if (error == AVERROR_EOF) break;
        if (error < 0) fail(file, ffmpegText(error));
        if (packet->stream_index == streamIndex) {
            error = avcodec_send_packet(decoder.get(), packet.get());
            // A damaged packet is skipped, as players do; a decoder in a bad state is not.
            if (error < 0 && error != AVERROR_INVALIDDATA && error != AVERROR(EAGAIN)) {
                av_packet_unref(packet.get());
                fail(file, ffmpegText(error));
            }
            receiveAll();
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(decoder.get(), nullptr);
    receiveAll();
    resampler.drain();

    if (durationIsExact && expected >= 0 && samples.size() > std::size_t(expected))
        samples.resize(std::size_t(expected));
    return samples;
}

}  // namespace kestu
