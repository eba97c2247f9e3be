/*
 * Encodes mono float samples into an AAC file through FFmpeg. Samples are resampled to 48 kHz when
 * needed, gathered in an audio FIFO, cut into encoder-sized frames, encoded, and muxed as a
 * fragmented MPEG-4 file. That file is written through a custom AVIO context over SyncedFile,
 * which syncs to disk at most once per fragment interval. Impl holds all the FFmpeg state. The
 * constructor builds it in the order encoder, file, resampler, buffers. finish completes the file
 * and remuxes it into an ordinary MPEG-4 file through a temporary file and a rename, whereas close
 * only completes the fragmented file.
 */
#include "platform/media/AacFileWriter.h"

#include "platform/media/FFmpegSupport.h"
#include "platform/media/FileSync.h"
#include "platform/files/PrivateFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace platform::media {
namespace {

// Output through our own file descriptor, so that written fragments can be synced to disk: a
// power loss mid-meeting then loses at most the last second or so.
struct SyncedFile {
    // Opened in createFile and closed in release; it is -1 while no file is open.
    int fd = -1;
    std::chrono::steady_clock::duration syncInterval{};
    std::chrono::steady_clock::time_point lastSync{};

    // AVIO write callback. It loops because ::write may take fewer bytes than asked, and it
    // retries on EINTR. It returns size on success or a negative AVERROR on failure.
    static int write(void* opaque, uint8_t* data, int size) {
        auto* self = static_cast<SyncedFile*>(opaque);
        int left = size;
        while (left > 0) {
            ssize_t n = ::write(self->fd, data, static_cast<size_t>(left));
            if (n < 0) {
                if (errno == EINTR) continue;
                return AVERROR(errno);
            }
            data += n;
            left -= static_cast<int>(n);
        }
        // Throttled by wall time: a fast offline encode must not sync once per fragment.
        auto now = std::chrono::steady_clock::now();
        // With a one-second interval, all fragments written within the same second share one
        // fdatasync. lastSync starts at the moment the file was created.
        if (now - self->lastSync >= self->syncInterval) {
            self->lastSync = now;
            // EINVAL means the descriptor does not support syncing, so it is not treated as a
            // write failure.
            if (::fdatasync(self->fd) != 0 && errno != EINVAL) return AVERROR(errno);
        }
        return size;
    }

    // AVIO seek callback. AVSEEK_SIZE asks for the file's size rather than a move. The
    // AVSEEK_FORCE bit is masked off before lseek sees whence.
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<SyncedFile*>(opaque);
        if (whence == AVSEEK_SIZE) {
            struct stat st {};
            if (::fstat(self->fd, &st) != 0) return AVERROR(errno);
            return st.st_size;
        }
        off_t at = ::lseek(self->fd, offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }
};

}  // namespace

// Owns every FFmpeg object of the writer. If the constructor throws part-way, impl_ is destroyed,
// and ~Impl's release frees whatever was built so far.
struct AacFileWriter::Impl {
    std::filesystem::path path;
    double inputRate = 0;
    AacWriterOptions options;

    AVCodecContext* encoder = nullptr;
    AVFormatContext* muxer = nullptr;
    AVIOContext* io = nullptr;
    SyncedFile file;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<float> resampled;
    // The start time of the next frame, in samples at 48 kHz. It equals the number of samples sent
    // to the encoder so far.
    int64_t nextPts = 0;
    // Set when the input has ended: the last packet then covers only the samples that exist,
    // so that the file's duration is the recording's and not a whole number of AAC frames.
    int64_t endPts = INT64_MAX;
    // True only from a successful createFile until release. write, finish and close check it
    // first.
    bool open = false;

    ~Impl() { release(); }

    [[noreturn]] void fail(AacWriterStep step, int code, const std::string& what) {
        throw AacWriterError(step, code, what + ": " + ffmpegErrorText(code));
    }

    // Sets up the native AAC-LC encoder for planar float, 48 kHz mono input. The global-header
    // flag places the decoder configuration in extradata, which the MPEG-4 muxer needs for its
    // header.
    void configureEncoder() {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) fail(AacWriterStep::configureEncoder, AVERROR_ENCODER_NOT_FOUND, "AAC encoder");
        encoder = avcodec_alloc_context3(codec);
        if (!encoder) fail(AacWriterStep::configureEncoder, AVERROR(ENOMEM), "AAC encoder");
        encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder->sample_rate = outputSampleRate;
        av_channel_layout_default(&encoder->ch_layout, 1);
        encoder->bit_rate = options.bitRate;
        encoder->profile = FF_PROFILE_AAC_LOW;
        encoder->time_base = AVRational{1, outputSampleRate};
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int rc = avcodec_open2(encoder, codec, nullptr);
        if (rc < 0) fail(AacWriterStep::configureEncoder, rc, "AAC encoder");
    }

    void createFile() {
        // The ipod muxer writes MPEG-4 audio. The path only names the output here, because the
        // bytes go through the custom IO set up below.
        int rc = avformat_alloc_output_context2(&muxer, nullptr, "ipod", path.c_str());
        if (rc < 0 || !muxer) fail(AacWriterStep::createFile, rc < 0 ? rc : AVERROR(ENOMEM), path.string());
        AVStream* stream = avformat_new_stream(muxer, nullptr);
        if (!stream) fail(AacWriterStep::createFile, AVERROR(ENOMEM), path.string());
        rc = avcodec_parameters_from_context(stream->codecpar, encoder);
        if (rc < 0) fail(AacWriterStep::createFile, rc, path.string());
        stream->time_base = encoder->time_base;

        // O_TRUNC makes a new recording replace any existing file at the path.
        file.fd = files::openPrivateFile(path, O_WRONLY | O_TRUNC);
        if (file.fd < 0) fail(AacWriterStep::createFile, AVERROR(errno), path.string());
        // The sync throttle equals the fragment length, so 1.0 second becomes one second of
        // steady_clock ticks.
        file.syncInterval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.fragmentSeconds));
        file.lastSync = std::chrono::steady_clock::now();
        constexpr int bufferSize = 64 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        // Once created, the AVIO context holds the buffer, which release later frees through
        // io->buffer. If creation fails, the buffer is freed right here. The opaque pointer is
        // &file, which stays valid because Impl lives on the heap.
        io = buffer ? avio_alloc_context(buffer, bufferSize, 1, &file, nullptr, &SyncedFile::write, &SyncedFile::seek)
                    : nullptr;
        if (!io) {
            av_free(buffer);
            fail(AacWriterStep::createFile, AVERROR(ENOMEM), path.string());
        }
        muxer->pb = io;
        // AVFMT_FLAG_CUSTOM_IO keeps the muxer from closing pb, which release frees itself. The
        // flush flags hand each written packet to SyncedFile::write promptly instead of letting it
        // wait in the buffer.
        muxer->flags |= AVFMT_FLAG_FLUSH_PACKETS | AVFMT_FLAG_CUSTOM_IO;
        muxer->flush_packets = 1;

        AVDictionary* muxerOptions = nullptr;
        // empty_moov writes a movie header with no samples, and the samples then go into fragments
        // of frag_duration microseconds. For example, 1.0 seconds gives 1000000.
        av_dict_set(&muxerOptions, "movflags", "empty_moov+delay_moov+default_base_moof", 0);
        av_dict_set_int(&muxerOptions, "frag_duration",
                        static_cast<int64_t>(std::llround(options.fragmentSeconds * 1e6)), 0);
        rc = avformat_write_header(muxer, &muxerOptions);
        av_dict_free(&muxerOptions);
        if (rc < 0) fail(AacWriterStep::createFile, rc, path.string());
        // Pushes the header out now. Any failure inside the write callback is recorded by AVIO in
        // io->error, so it is checked here.
        avio_flush(io);
        if (io->error < 0) fail(AacWriterStep::createFile, io->error, path.string());
        open = true;
    }

    void configureResampler() {
        // Input already at 48 kHz goes straight into the FIFO, and resampler stays null.
        if (inputRate == outputSampleRate) return;
        // The rate must be a whole number from 1 to 1e6. The negated comparison also rejects NaN,
        // for which both comparisons are false.
        if (!(inputRate >= 1 && inputRate <= 1e6) || inputRate != std::floor(inputRate))
            fail(AacWriterStep::configureResampler, AVERROR(EINVAL),
                 "input sample rate " + std::to_string(inputRate));
        AVChannelLayout mono;
        av_channel_layout_default(&mono, 1);
        // Converts interleaved float (FLT) at the input rate to planar float (FLTP) at 48 kHz.
        // With one channel, both layouts hold the same bytes.
        int rc = swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_FLTP, outputSampleRate, &mono,
                                     AV_SAMPLE_FMT_FLT, static_cast<int>(inputRate), 0, nullptr);
        if (rc >= 0) rc = swr_init(resampler);
        if (rc < 0) fail(AacWriterStep::configureResampler, rc, "resampler");
    }

    void prepare() {
        // The FIFO starts with room for four encoder frames and is grown by av_audio_fifo_write as
        // needed.
        fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, encoder->frame_size * 4);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!fifo || !frame || !packet) fail(AacWriterStep::prepareWriter, AVERROR(ENOMEM), "audio buffers");
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = outputSampleRate;
        av_channel_layout_default(&frame->ch_layout, 1);
        // The frame is sized for a full encoder frame. drainFifo lowers nb_samples only for the
        // last, partial frame.
        frame->nb_samples = encoder->frame_size;
        int rc = av_frame_get_buffer(frame, 0);
        if (rc < 0) fail(AacWriterStep::prepareWriter, rc, "audio buffers");
    }

    // Sends one frame (or the end of stream when `input` is null) and writes every packet that
    // comes out. Returns FFmpeg's status.
    int encode(AVFrame* input) {
        int rc = avcodec_send_frame(encoder, input);
        if (rc < 0) return rc;
        for (;;) {
            rc = avcodec_receive_packet(encoder, packet);
            // EAGAIN means the encoder wants more input, and EOF means it is drained. Both end
            // this call without an error.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
            if (rc < 0) return rc;
            packet->stream_index = 0;
            // Once endPts is set, a packet that reaches past it is shortened. For example, with
            // endPts 48100, a 1024-sample packet at 47104 gets a duration of 996.
            if (packet->pts != AV_NOPTS_VALUE && packet->pts + packet->duration > endPts)
                packet->duration = std::max<int64_t>(endPts - packet->pts, 0);
            // avformat_write_header may change the stream's time base, so each packet's times are
            // converted from the encoder's time base.
            av_packet_rescale_ts(packet, encoder->time_base, muxer->streams[0]->time_base);
            rc = av_write_frame(muxer, packet);
            av_packet_unref(packet);
            if (rc < 0) return rc;
        }
    }

    // Sends whole frames while at least frame_size samples are waiting. With all set, it also
    // sends the remainder as one short frame. For example, 2500 samples with a frame_size of 1024
    // give frames of 1024, 1024 and 452.
    int drainFifo(bool all) {
        while (av_audio_fifo_size(fifo) >= encoder->frame_size || (all && av_audio_fifo_size(fifo) > 0)) {
            int n = std::min(av_audio_fifo_size(fifo), encoder->frame_size);
            // The encoder may still hold the frame's previous buffer, and av_frame_make_writable
            // gives the frame a buffer it can fill.
            int rc = av_frame_make_writable(frame);
            if (rc < 0) return rc;
            frame->nb_samples = n;
            if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), n) != n) return AVERROR_BUG;
            // pts counts samples, so with the 1/48000 time base it is each frame's start time.
            frame->pts = nextPts;
            nextPts += n;
            rc = encode(frame);
            if (rc < 0) return rc;
        }
        return 0;
    }

    // Only moves samples into the FIFO, and encoding happens later in drainFifo. It returns 0 or a
    // negative AVERROR.
    int push(const float* samples, int count) {
        if (count <= 0) return 0;
        if (!resampler) {
            void* planes[] = {const_cast<float*>(samples)};
            int rc = av_audio_fifo_write(fifo, planes, count);
            return rc < 0 ? rc : 0;
        }
        // An upper bound on the output for count input samples, including what the filter still
        // holds. The scratch buffer grows to this size and never shrinks.
        int capacity = swr_get_out_samples(resampler, count);
        if (capacity < 0) return capacity;
        if (resampled.size() < static_cast<size_t>(capacity)) resampled.resize(static_cast<size_t>(capacity));
        uint8_t* out[] = {reinterpret_cast<uint8_t*>(resampled.data())};
        const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(samples)};
        int produced = swr_convert(resampler, out, capacity, in, count);
        if (produced < 0) return produced;
        void* planes[] = {resampled.data()};
        int rc = av_audio_fifo_write(fifo, planes, produced);
        return rc < 0 ? rc : 0;
    }

    // Passes no input so the resampler gives up the samples its filter still holds, looping until
    // a call yields none. Each round allows at least 64 output samples.
    int flushResampler() {
        if (!resampler) return 0;
        for (;;) {
            int capacity = std::max(swr_get_out_samples(resampler, 0), 0) + 64;
            if (resampled.size() < static_cast<size_t>(capacity)) resampled.resize(static_cast<size_t>(capacity));
            uint8_t* out[] = {reinterpret_cast<uint8_t*>(resampled.data())};
            int produced = swr_convert(resampler, out, capacity, nullptr, 0);
            if (produced < 0) return produced;
            if (produced == 0) return 0;
            void* planes[] = {resampled.data()};
            int rc = av_audio_fifo_write(fifo, planes, produced);
            if (rc < 0) return rc;
        }
    }

    // Encodes what is left and writes the trailer of the fragmented file; the first failure wins.
    int complete() {
        int rc = flushResampler();
        if (rc >= 0) rc = drainFifo(true);
        // Set after the last samples are queued and before the encoder is flushed, so the packets
        // that come from encode(nullptr) are trimmed to the real sample count.
        endPts = nextPts;
        if (rc >= 0) rc = encode(nullptr);
        // The trailer is written even after an earlier failure, so the file ends as completely as
        // possible. The first error is still the one returned.
        int trailer = av_write_trailer(muxer);
        if (rc >= 0) rc = trailer;
        avio_flush(io);
        if (rc >= 0 && io->error < 0) rc = io->error;
        return rc;
    }

    // Every step checks or nulls its pointer, so release can run twice (from finish and then from
    // the destructor) and can also run on a partly built Impl.
    void release() {
        if (muxer) {
            // pb is detached before the muxer is freed because it is custom IO, which is freed
            // below together with its buffer.
            muxer->pb = nullptr;
            avformat_free_context(muxer);
            muxer = nullptr;
        }
        if (io) {
            // The buffer is freed through io->buffer because AVIO may have replaced the one it was
            // given.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (file.fd >= 0) {
            syncAndClose(file.fd);
            file.fd = -1;
        }
        avcodec_free_context(&encoder);
        swr_free(&resampler);
        if (fifo) {
            av_audio_fifo_free(fifo);
            fifo = nullptr;
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
        open = false;
    }
};

AacFileWriter::AacFileWriter(const std::filesystem::path& path, double inputSampleRate, AacWriterOptions options)
    : impl_(std::make_unique<Impl>()) {
    quietFFmpegLog();
    impl_->path = path;
    impl_->inputRate = inputSampleRate;
    impl_->options = options;
    // The order is required: createFile copies the opened encoder's parameters into the stream,
    // and prepare uses encoder->frame_size.
    impl_->configureEncoder();
    impl_->createFile();
    impl_->configureResampler();
    impl_->prepare();
}

// close cannot throw, so destroying an unfinished writer completes the fragmented file but does
// not rewrite it.
AacFileWriter::~AacFileWriter() { close(); }

bool AacFileWriter::isOpen() const noexcept { return impl_->open; }

void AacFileWriter::write(std::span<const float> samples) {
    if (!impl_->open) throw AacWriterError(AacWriterStep::write, AVERROR(EINVAL), "the audio file is closed");
    size_t done = 0;
    while (done < samples.size()) {
        // The FIFO takes an int count; keep each step well inside it.
        int count = static_cast<int>(std::min<size_t>(samples.size() - done, 1 << 20));
        int rc = impl_->push(samples.data() + done, count);
        if (rc >= 0) rc = impl_->drainFifo(false);
        // fail throws while the writer stays open, and the file keeps the fragments already
        // written.
        if (rc < 0) impl_->fail(AacWriterStep::write, rc, "writing " + impl_->path.string());
        done += static_cast<size_t>(count);
    }
}

void AacFileWriter::finish() {
    if (!impl_->open) return;
    int rc = impl_->complete();
    std::filesystem::path path = impl_->path;
    // A fragmented file keeps whole AAC frames; the ordinary one ends with the last sample.
    int64_t samplesEncoded = impl_->nextPts;
    // The writer is released before the rewrite and before any throw, so it is closed whatever
    // happens next.
    impl_->release();
    if (rc < 0) throw AacWriterError(AacWriterStep::finalize, rc, "finishing " + path.string() + ": " + ffmpegErrorText(rc));

    // The fragmented file is complete and readable; an ordinary file is what other programs expect.
    // When the rewrite fails, the fragmented file stays.
    std::filesystem::path temporary = rewriteTemporaryPath(path);
    try {
        // The duration trims the padding of the final AAC frame. For example, 48100 samples give
        // 48100/48000 seconds.
        remuxToPlainMp4(path, temporary, double(samplesEncoded) / outputSampleRate);
        std::filesystem::rename(temporary, path);
        syncDirectory(path.parent_path());
    } catch (const std::exception&) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
}

// Only the file name's stem and extension are used. For example, "notes" with no extension gives
// ".notes.partial".
std::filesystem::path rewriteTemporaryPath(const std::filesystem::path& path) {
    std::string name = ".";
    name += path.stem().string();
    name += ".partial";
    name += path.extension().string();
    return path.parent_path() / name;
}

void AacFileWriter::close() noexcept {
    if (!impl_->open) return;
    // Errors are dropped here because close is noexcept, and only the fragmented file is
    // completed.
    impl_->complete();
    impl_->release();
}

void remuxToPlainMp4(const std::filesystem::path& source, const std::filesystem::path& target,
                     std::optional<double> durationSeconds) {
    AVFormatContext* input = nullptr;
    AVFormatContext* output = nullptr;
    AVPacket* packet = av_packet_alloc();
    // Frees whatever has been opened, and each pointer is nulled or checked. It runs both on
    // success and inside check before a throw.
    auto cleanup = [&] {
        avformat_close_input(&input);
        if (output) {
            if (output->pb) avio_closep(&output->pb);
            avformat_free_context(output);
            output = nullptr;
        }
        av_packet_free(&packet);
    };
    auto check = [&](int rc, const char* what) {
        if (rc < 0) {
            cleanup();
            throw MediaError(rc, std::string(what) + " " + source.string() + ": " + ffmpegErrorText(rc));
        }
    };
    check(packet ? 0 : AVERROR(ENOMEM), "allocating a packet for");
    check(avformat_open_input(&input, source.c_str(), nullptr, nullptr), "opening");
    check(avformat_find_stream_info(input, nullptr), "reading");
    check(avformat_alloc_output_context2(&output, nullptr, "ipod", target.c_str()), "preparing the copy of");
    std::vector<int> streamMap(input->nb_streams, -1);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* in = input->streams[i];
        // Only audio streams are copied. Other streams keep -1 in streamMap, and their packets are
        // dropped below.
        if (in->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        AVStream* out = avformat_new_stream(output, nullptr);
        check(out ? 0 : AVERROR(ENOMEM), "copying the streams of");
        check(avcodec_parameters_copy(out->codecpar, in->codecpar), "copying the streams of");
        // A codec_tag of 0 lets the output muxer choose its own tag for the codec.
        out->codecpar->codec_tag = 0;
        out->time_base = in->time_base;
        streamMap[i] = out->index;
    }
    // FFmpeg would create the copy 0666 less the umask; an existing file keeps its permissions.
    const int privateTarget = files::openPrivateFile(target, O_WRONLY | O_TRUNC);
    check(privateTarget < 0 ? AVERROR(errno) : 0, "creating the copy of");
    ::close(privateTarget);
    check(avio_open(&output->pb, target.c_str(), AVIO_FLAG_WRITE), "creating the copy of");
    check(avformat_write_header(output, nullptr), "writing the copy of");
    for (;;) {
        int rc = av_read_frame(input, packet);
        if (rc == AVERROR_EOF) break;
        check(rc, "reading");
        // Maps the input stream to its copy. A stream that was not copied maps to -1.
        int index = streamMap[static_cast<size_t>(packet->stream_index)];
        if (index < 0) {
            av_packet_unref(packet);
            continue;
        }
        AVRational timeBase = input->streams[packet->stream_index]->time_base;
        // The end is computed in the input time base. For example, a duration of 48100/48000
        // seconds at 1/48000 gives an end of 48100, and a packet at 47104 keeps 996 samples.
        if (durationSeconds && packet->pts != AV_NOPTS_VALUE) {
            auto end = static_cast<int64_t>(std::llround(*durationSeconds / av_q2d(timeBase)));
            if (packet->pts + packet->duration > end) packet->duration = std::max<int64_t>(end - packet->pts, 0);
        }
        av_packet_rescale_ts(packet, timeBase, output->streams[index]->time_base);
        packet->stream_index = index;
        // A position of -1 keeps the input's byte offset from being carried into the output.
        packet->pos = -1;
        rc = av_write_frame(output, packet);
        av_packet_unref(packet);
        check(rc, "writing the copy of");
    }
    check(av_write_trailer(output), "completing the copy of");
    check(avio_closep(&output->pb), "closing the copy of");
    cleanup();
    // The copy is reopened read-only after FFmpeg has closed it, so syncAndClose can sync its data
    // before finish renames it over the source.
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    syncAndClose(fd);
}

}  // namespace platform::media
