#include "platform/media/AudioFileDecoder.h"

#include "platform/media/FFmpegSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <memory>

namespace platform::media {
namespace {

struct Resources {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    SwrContext* converter = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ~Resources() {
        avformat_close_input(&format);
        avcodec_free_context(&decoder);
        swr_free(&converter);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
};

double declaredDuration(const AVFormatContext* format, const AVStream* stream) {
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    return 0;
}

}  // namespace

DecodedAudio decodeAudioFile(const std::filesystem::path& path) {
    quietFFmpegLog();
    Resources r;
    auto check = [&](int rc, const std::string& what) {
        if (rc < 0) throw MediaError(rc, what + " " + path.string() + ": " + ffmpegErrorText(rc));
    };
    check(r.packet && r.frame ? 0 : AVERROR(ENOMEM), "allocating buffers for");
    check(avformat_open_input(&r.format, path.c_str(), nullptr, nullptr), "opening");
    check(avformat_find_stream_info(r.format, nullptr), "reading");
    const AVCodec* codec = nullptr;
    int streamIndex = av_find_best_stream(r.format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    check(streamIndex, "finding audio in");
    AVStream* stream = r.format->streams[streamIndex];
    r.decoder = avcodec_alloc_context3(codec);
    check(r.decoder ? 0 : AVERROR(ENOMEM), "decoding");
    check(avcodec_parameters_to_context(r.decoder, stream->codecpar), "decoding");
    check(avcodec_open2(r.decoder, codec, nullptr), "decoding");

    DecodedAudio out;
    out.codecName = codec->name;
    if (const char* profile = avcodec_profile_name(codec->id, stream->codecpar->profile)) out.profileName = profile;
    out.containerName = r.format->iformat->name;
    out.sampleRate = r.decoder->sample_rate;
    out.channels = r.decoder->ch_layout.nb_channels;
    out.durationSeconds = declaredDuration(r.format, stream);

    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    check(swr_alloc_set_opts2(&r.converter, &mono, AV_SAMPLE_FMT_FLT, out.sampleRate, &r.decoder->ch_layout,
                              r.decoder->sample_fmt, out.sampleRate, 0, nullptr),
          "converting");
    check(swr_init(r.converter), "converting");

    auto receiveAll = [&]() {
        for (;;) {
            int rc = avcodec_receive_frame(r.decoder, r.frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            check(rc, "decoding");
            size_t at = out.samples.size();
            out.samples.resize(at + static_cast<size_t>(r.frame->nb_samples) + 256);
            uint8_t* dst[] = {reinterpret_cast<uint8_t*>(out.samples.data() + at)};
            int produced = swr_convert(r.converter, dst, r.frame->nb_samples + 256,
                                       const_cast<const uint8_t**>(r.frame->extended_data), r.frame->nb_samples);
            check(produced, "converting");
            out.samples.resize(at + static_cast<size_t>(produced));
            av_frame_unref(r.frame);
        }
    };
    for (;;) {
        int rc = av_read_frame(r.format, r.packet);
        // A truncated file (a recording whose writer died) ends in a damaged fragment: keep what
        // decoded before it.
        if (rc < 0) break;
        if (r.packet->stream_index == streamIndex) {
            rc = avcodec_send_packet(r.decoder, r.packet);
            av_packet_unref(r.packet);
            if (rc < 0 && rc != AVERROR_INVALIDDATA) check(rc, "decoding");
            receiveAll();
        } else {
            av_packet_unref(r.packet);
        }
    }
    avcodec_send_packet(r.decoder, nullptr);
    receiveAll();

    // The AAC decoder returns the padding of the last frame too: cut to the declared duration.
    if (out.durationSeconds > 0) {
        auto declared = static_cast<size_t>(std::llround(out.durationSeconds * out.sampleRate));
        if (declared < out.samples.size()) out.samples.resize(declared);
    }
    return out;
}

double probeAudioDuration(const std::filesystem::path& path) {
    quietFFmpegLog();
    AVFormatContext* format = nullptr;
    int rc = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (rc < 0) throw MediaError(rc, "opening " + path.string() + ": " + ffmpegErrorText(rc));
    std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&format, &avformat_close_input);
    int streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0)
        throw MediaError(streamIndex, "finding audio in " + path.string() + ": " + ffmpegErrorText(streamIndex));
    return declaredDuration(format, format->streams[streamIndex]);
}

}  // namespace platform::media
