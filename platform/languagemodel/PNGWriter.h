#pragma once

// PNG files from image attachments, with libpng. The EXIF orientation travels in an eXIf chunk.

#include "platform/languagemodel/Transcript.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace platform::languagemodel {

class PNGWritingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws PNGWritingError when the image cannot be written (no pixels, a pixel buffer of the
// wrong size, an orientation outside 1 to 8, or a failure of libpng).
std::vector<std::uint8_t> pngData(const ImageAttachment& image);

}  // namespace platform::languagemodel
