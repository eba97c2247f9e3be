#pragma once

#include "platform/media/MediaError.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace platform::media {

struct AacWriterOptions {
    // FFmpeg's default for mono (about 69 kb/s) overshoots briefly on pure tones; 96 kb/s does not.
    int bitRate = 96000;
    // Length of one fragment while recording: at most this much audio is lost when the process
    // or the machine dies.
    double fragmentSeconds = 1.0;
};

// The step of the writer that failed; callers name their own operation after it.
enum class AacWriterStep {
    configureEncoder,
    createFile,
    configureResampler,
    prepareWriter,
    write,
    finalize,
};

class AacWriterError : public MediaError {
public:
    AacWriterError(AacWriterStep step, int code, const std::string& message)
        : MediaError(code, message), step_(step) {}
    AacWriterStep step() const noexcept { return step_; }

private:
    AacWriterStep step_;
};

// Encodes mono float samples as AAC-LC, mono, 48 kHz into an MPEG-4 audio file.
//
// While recording the file is fragmented (an empty movie header, then one fragment per
// `fragmentSeconds`, each synced to disk), so that a recording whose process or machine dies
// stays readable up to its last fragment. `finish` completes the fragmented file and then rewrites
// it as an ordinary MPEG-4 file in place (through a temporary file and a rename); when that
// rewrite fails the complete fragmented file stays, which every reader still plays.
//
// Not thread-safe: one thread at a time.
class AacFileWriter {
public:
    static constexpr int outputSampleRate = 48000;

    // Opens (replaces) the file and prepares the encoder; throws AacWriterError.
    AacFileWriter(const std::filesystem::path& path, double inputSampleRate, AacWriterOptions options = {});
    ~AacFileWriter();

    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    // Encodes samples at the input rate; throws AacWriterError (step `write`). After a failure
    // the file is left as it is.
    void write(std::span<const float> samples);

    // Flushes the encoder, completes the file and rewrites it as an ordinary MPEG-4 file. Throws
    // AacWriterError (step `finalize`). The writer is closed afterwards whatever the outcome.
    void finish();

    // Completes the fragmented file as far as possible without rewriting it; never throws.
    void close() noexcept;

    bool isOpen() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The temporary file that `finish` rewrites `path` into before renaming it over `path`: the hidden
// ".<stem>.partial<extension>" beside it ("recording.m4a" gives ".recording.partial.m4a"). A process
// that dies during the rewrite leaves it behind, as large as the recording.
std::filesystem::path rewriteTemporaryPath(const std::filesystem::path& path);

// Rewrites an MPEG-4 file (fragmented or not) as an ordinary one at `target`, copying the packets;
// with `durationSeconds`, the last packet ends there. Throws MediaError.
void remuxToPlainMp4(const std::filesystem::path& source, const std::filesystem::path& target,
                     std::optional<double> durationSeconds = std::nullopt);

}  // namespace platform::media
