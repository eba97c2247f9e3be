#include "platform/media/AudioFileDecoder.h"

#include "platform/media/FFmpegSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace platform::media {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, int code, const std::string& reason) {
    throw MediaError(code, "The file “" + file.filename().string() + "” could not be read: " + reason);
}

void check(const std::filesystem::path& file, int code) {
    if (code < 0) fail(file, code, ffmpegErrorText(code));
}

// Decoding prints no diagnostics of its own: what goes wrong reaches the caller as an exception.
// FFmpeg logs through one callback for the whole process, so the messages of the demuxers and
// decoders opened here (marked through their opaque field) are dropped there, and every other
// message goes on to FFmpeg's own printer as before.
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

using Container = std::unique_ptr<AVFormatContext, FormatDeleter>;

// Opens a file's container, its demuxer marked as one whose diagnostics are not printed.
Container openContainer(const std::filesystem::path& file) {
    // FFmpeg sizes some tables from counts a file declares (a damaged MPEG-4 fragment of 3 KB
    // asked for 430 MB). No single buffer that reading audio needs comes near this bound; a larger
    // request fails as out of memory and the file is refused.
    static std::once_flag bounded;
    std::call_once(bounded, [] { av_max_alloc(std::size_t(64) << 20); });
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) fail(file, AVERROR(ENOMEM), "out of memory");
    raw->opaque = &quietContextMarker;
    check(file, avformat_open_input(&raw, file.c_str(), nullptr, nullptr));  // frees it on failure
    return Container(raw);
}

// The index of the file's first audio stream, and its decoder when `codec` is given.
int findAudioStream(AVFormatContext* format, const std::filesystem::path& file, const AVCodec** codec) {
    int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, codec, 0);
    if (index == AVERROR_STREAM_NOT_FOUND)
        throw NoAudioStreamError(index, "The file “" + file.filename().string() + "” holds no audio");
    check(file, index);
    return index;
}

double declaredDuration(const AVFormatContext* format, const AVStream* stream) {
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    return 0;
}

// Asks for the whole 2 MB pages within a list's buffer to be backed by huge pages, where the system
// hands them out on request. The list is filled front to back once: an hour at 16 kHz is 57 million
// samples, and faulting them in 4 KB at a time took a sixth of the decoding on a virtual machine.
void preferHugePages(void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
}

// Appends resampled mono samples to `out` (32-bit floats or 16-bit integers), growing it without
// ever holding two full copies for long: the list is reserved from the stream's duration up front,
// so growth is rare.
template <typename Sample>
class MonoResampler {
    static_assert(std::is_same_v<Sample, float> || std::is_same_v<Sample, std::int16_t>);
    static constexpr AVSampleFormat kOutFormat = std::is_same_v<Sample, float> ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;

public:
    MonoResampler(int outRate, std::vector<Sample>& out, const std::filesystem::path& file)
        : outRate_(outRate), out_(out), file_(file) {}

    void push(const AVFrame* frame) {
        if (!swr_ || frame->sample_rate != inRate_ || frame->format != inFormat_ ||
            av_channel_layout_compare(&frame->ch_layout, &frameLayout_) != 0) {
            if (swr_) drain();
            configure(frame);
        }
        int capacity = swr_get_out_samples(swr_.get(), frame->nb_samples);
        check(file_, capacity);
        convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, capacity);
    }

    // Flushes the samples the resampler's filter still holds (none when the rate stays).
    void drain() {
        if (!swr_) return;
        // In small steps: the filter holds a few dozen samples, and asking for more room than
        // that could make the list grow past what was reserved for the whole file.
        for (;;) {
            std::size_t before = out_.size();
            convert(nullptr, 0, 256);
            if (out_.size() == before) return;
        }
    }

    ~MonoResampler() {
        av_channel_layout_uninit(&inLayout_);
        av_channel_layout_uninit(&frameLayout_);
    }

private:
    void configure(const AVFrame* frame) {
        av_channel_layout_uninit(&inLayout_);
        av_channel_layout_uninit(&frameLayout_);
        if (int error = av_channel_layout_copy(&frameLayout_, &frame->ch_layout); error < 0)
            fail(file_, error, "unsupported channel layout");
        if (int error = av_channel_layout_copy(&inLayout_, &frame->ch_layout); error < 0)
            fail(file_, error, "unsupported channel layout");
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
        int error = swr_alloc_set_opts2(&raw, &mono, kOutFormat, outRate_, &inLayout_,
                                        AVSampleFormat(inFormat_), inRate_, 0, nullptr);
        swr_.reset(raw);
        check(file_, error);
        // The mono mix is the mean of all channels: identical channels keep their level and the
        // mix never exceeds full scale (the default matrix adds channels at -3 dB, which clips).
        int channels = inLayout_.nb_channels;
        if (channels > 1) {
            std::vector<double> matrix(std::size_t(channels), 1.0 / channels);
            check(file_, swr_set_matrix(swr_.get(), matrix.data(), channels));
        }
        // Filtered in floats whatever the formats: with 16-bit input and output the resampler would
        // otherwise filter in 16 bits, some -80 dB less exact than the float decode.
        check(file_, av_opt_set_sample_fmt(swr_.get(), "internal_sample_fmt", AV_SAMPLE_FMT_FLTP, 0));
        check(file_, swr_init(swr_.get()));
    }

    void convert(const uint8_t** input, int count, int capacity) {
        std::size_t used = out_.size();
        if (used + std::size_t(capacity) > out_.capacity())
            out_.reserve(std::max(used + std::size_t(capacity), out_.capacity() + out_.capacity() / 2));
        out_.resize(used + std::size_t(capacity));
        uint8_t* target = reinterpret_cast<uint8_t*>(out_.data() + used);
        int produced = swr_convert(swr_.get(), &target, capacity, input, count);
        if (produced < 0) {
            out_.resize(used);
            check(file_, produced);
        }
        out_.resize(used + std::size_t(produced));
    }

    int outRate_;
    std::vector<Sample>& out_;
    const std::filesystem::path& file_;
    std::unique_ptr<SwrContext, ResamplerDeleter> swr_;
    AVChannelLayout frameLayout_{};  // as the decoder gives it, to notice a change
    AVChannelLayout inLayout_{};     // as the resampler takes it (never unspecified)
    int inRate_ = 0;
    int inFormat_ = -1;
};

using Decoder = std::unique_ptr<AVCodecContext, CodecDeleter>;

// A file's container and the opened decoder of its first audio stream; the other streams are
// discarded.
struct OpenedAudio {
    Container format;
    int streamIndex = -1;
    AVStream* stream = nullptr;
    const AVCodec* codec = nullptr;
    Decoder decoder;
};

OpenedAudio openAudio(const std::filesystem::path& file) {
    installQuietLogging();
    OpenedAudio opened;
    opened.format = openContainer(file);
    AVFormatContext* format = opened.format.get();
    check(file, avformat_find_stream_info(format, nullptr));
    opened.streamIndex = findAudioStream(format, file, &opened.codec);
    if (!opened.codec) fail(file, AVERROR_DECODER_NOT_FOUND, "its audio format is not supported");
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != opened.streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    opened.stream = format->streams[opened.streamIndex];

    opened.decoder.reset(avcodec_alloc_context3(opened.codec));
    if (!opened.decoder) fail(file, AVERROR(ENOMEM), "out of memory");
    opened.decoder->opaque = &quietContextMarker;
    check(file, avcodec_parameters_to_context(opened.decoder.get(), opened.stream->codecpar));
    opened.decoder->pkt_timebase = opened.stream->time_base;
    check(file, avcodec_open2(opened.decoder.get(), opened.codec, nullptr));
    return opened;
}

// A damaged packet is skipped, as players do; a decoder in a bad state is not.
bool decoderRefused(int sendError) {
    return sendError < 0 && sendError != AVERROR_INVALIDDATA && sendError != AVERROR(EAGAIN);
}

// Decodes into `samples` (one of `out`'s lists), with the file's facts in `out`.
template <typename Sample>
void decodeInto(const std::filesystem::path& file, int sampleRate, DecodedAudio& out, std::vector<Sample>& samples) {
    OpenedAudio opened = openAudio(file);
    Container& format = opened.format;
    const AVCodec* codec = opened.codec;
    const int streamIndex = opened.streamIndex;
    AVStream* stream = opened.stream;
    Decoder& decoder = opened.decoder;

    out.codecName = codec->name;
    if (const char* profile = avcodec_profile_name(codec->id, stream->codecpar->profile)) out.profileName = profile;
    out.containerName = format->iformat->name;
    out.sampleRate = sampleRate > 0 ? sampleRate : decoder->sample_rate;
    out.channels = decoder->ch_layout.nb_channels;
    out.durationSeconds = declaredDuration(format.get(), stream);

    // The stream's duration at the output rate: the end of the decoded audio beyond it is the
    // encoder's padding. Absent when the container does not say.
    int64_t expected = -1;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        expected = av_rescale_q(stream->duration, stream->time_base, AVRational{1, out.sampleRate});
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        expected = av_rescale(format->duration, out.sampleRate, AV_TIME_BASE);
    // A duration that FFmpeg only guessed from the bit rate (a VBR MP3 without a header) sizes
    // the list but cuts nothing: cutting to a guess would drop real audio.
    const bool durationIsExact = format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;

    // The declared duration sizes the list only as far as the file's bytes can carry it: a damaged
    // header can declare hours of audio in a few bytes (one of 2 KB asked for 512 MB). Compressed
    // audio yields a few samples per byte; past this bound the list grows as it fills.
    std::error_code sizeError;
    const auto fileBytes = std::filesystem::file_size(file, sizeError);
    const int64_t carried = sizeError ? 0 : static_cast<int64_t>(std::min<std::uintmax_t>(fileBytes, INT64_MAX / 64) * 16);
    if (expected > 0) {
        samples.reserve(std::size_t(std::min(expected, carried)) + std::size_t(out.sampleRate) / 4);
        preferHugePages(samples.data(), samples.capacity() * sizeof(Sample));
    }
    MonoResampler<Sample> resampler(out.sampleRate, samples, file);

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) fail(file, AVERROR(ENOMEM), "out of memory");

    auto receiveAll = [&] {
        for (;;) {
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            check(file, r);
            resampler.push(frame.get());
            av_frame_unref(frame.get());
        }
    };

    // A file cut short (its writer died) ends the demuxer's reading with an end of file after
    // its last whole packet; any other read error fails.
    for (;;) {
        int error = av_read_frame(format.get(), packet.get());
        if (error == AVERROR_EOF) break;
        check(file, error);
        if (packet->stream_index == streamIndex) {
            error = avcodec_send_packet(decoder.get(), packet.get());
            if (decoderRefused(error)) {
                av_packet_unref(packet.get());
                check(file, error);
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
}

}  // namespace

DecodedAudio decodeAudioFile(const std::filesystem::path& file, int sampleRate) {
    DecodedAudio out;
    decodeInto(file, sampleRate, out, out.samples);
    return out;
}

DecodedAudio decodeAudioFileTo16Bit(const std::filesystem::path& file, int sampleRate) {
    DecodedAudio out;
    decodeInto(file, sampleRate, out, out.pcm16);
    return out;
}

double probeAudioDuration(const std::filesystem::path& file) {
    // The player probes while GStreamer's FFmpeg plugin may have set FFmpeg's printer: keep the
    // printer, print errors only.
    quietFFmpegLog();
    Container format = openContainer(file);
    int streamIndex = findAudioStream(format.get(), file, nullptr);
    return declaredDuration(format.get(), format->streams[streamIndex]);
}

double playableAudioDuration(const std::filesystem::path& file) {
    OpenedAudio opened = openAudio(file);
    const AVRational timeBase = opened.stream->time_base;
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) fail(file, AVERROR(ENOMEM), "out of memory");

    // Decoding the whole file would take seconds per hour of audio; its first packets show that
    // the stream decodes, and the packets' times show how far it goes.
    constexpr int packetsToDecode = 8;
    int decodedPackets = 0;
    int samplesPerPacket = 0;  // of the first packet that decoded
    int sampleRate = 0;        // as the decoder found it in the stream's own configuration
    int64_t packets = 0;
    int64_t end = AV_NOPTS_VALUE;
    for (;;) {
        int error = av_read_frame(opened.format.get(), packet.get());
        if (error == AVERROR_EOF) break;
        check(file, error);
        if (packet->stream_index == opened.streamIndex && packet->size > 0 && packet->pts != AV_NOPTS_VALUE) {
            ++packets;
            if (samplesPerPacket == 0 && decodedPackets < packetsToDecode) {
                ++decodedPackets;
                error = avcodec_send_packet(opened.decoder.get(), packet.get());
                if (decoderRefused(error)) {
                    av_packet_unref(packet.get());
                    check(file, error);
                }
                while (avcodec_receive_frame(opened.decoder.get(), frame.get()) >= 0) {
                    if (samplesPerPacket == 0 && frame->nb_samples > 0 && frame->sample_rate > 0) {
                        samplesPerPacket = frame->nb_samples;
                        sampleRate = frame->sample_rate;
                    }
                    av_frame_unref(frame.get());
                }
            }
            // Saturating: the times are the file's word, and a damaged file's word can be anything.
            const int64_t duration = std::max<int64_t>(packet->duration, 0);
            const int64_t packetEnd = packet->pts > INT64_MAX - duration ? INT64_MAX : packet->pts + duration;
            if (end == AV_NOPTS_VALUE || packetEnd > end) end = packetEnd;
        }
        av_packet_unref(packet.get());
    }
    if (packets == 0) return 0;
    if (samplesPerPacket == 0) fail(file, AVERROR_INVALIDDATA, "its audio could not be decoded");
    // Every packet of a stream decodes to as many samples as the first (AAC: 1024): that many
    // packets are that much audio, whatever times the container gives them.
    const double counted = static_cast<double>(packets) * samplesPerPacket / sampleRate;
    // The times say it more exactly (the encoder's leading frame and the last frame's end), so they
    // are taken when they agree with the count to within two frames; times that claim hours for a
    // few seconds of packets (or the reverse) are a damaged or lying file's, and the count holds.
    // From the stream's start: before 0 when a file cut short has no edit list to drop the
    // encoder's leading frame, which then plays too.
    const int64_t start = opened.stream->start_time != AV_NOPTS_VALUE ? opened.stream->start_time : 0;
    const double timed = end > start ? static_cast<double>(end) * av_q2d(timeBase) - static_cast<double>(start) * av_q2d(timeBase) : 0.0;
    const double packetSeconds = static_cast<double>(samplesPerPacket) / sampleRate;
    return std::isfinite(timed) && std::abs(timed - counted) <= 2 * packetSeconds ? timed : counted;
}

}  // namespace platform::media
