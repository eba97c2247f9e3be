#pragma once

// The audio file reader behind ResamplingAudioFileLoader: decodes a whole file with FFmpeg,
// mixes it down to one channel and resamples it to 32-bit float samples at a fixed rate.
// FFmpeg's headers stay in the .cpp file.

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace kestu {

// A file that cannot be opened, has no audio or cannot be decoded; what() says why.
class AudioFileReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AudioConverterFormat {
    int sampleRate = 16000;  // one channel of 32-bit floats, in file order
};

class AudioFileConverter {
public:
    explicit AudioFileConverter(AudioConverterFormat format = {}) : format_(format) {}

    // The whole file as one list of samples. The decoder's padding at the end is cut off, so
    // the list is as long as the stream's duration. Throws AudioFileReadError.
    std::vector<float> convert(const std::filesystem::path& file) const;

private:
    AudioConverterFormat format_;
};

}  // namespace kestu
