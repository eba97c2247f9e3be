/*
 * Encodes an ImageAttachment as an 8-bit RGBA PNG held in memory, using libpng, and carries the
 * image's orientation in an eXIf chunk built by exifWithOrientation. pngData first checks the
 * size, the buffer length and the orientation. libpng then writes through appendData into a byte
 * vector. When libpng fails, it longjmps back to the setjmp in pngData, which frees the libpng
 * structures and throws PNGWritingError.
 */
#include "platform/languagemodel/PNGWriter.h"

#include <png.h>

#include <csetjmp>

namespace platform::languagemodel {

namespace {

// A minimal big-endian EXIF block: the TIFF header and one IFD with the orientation tag.
std::vector<png_byte> exifWithOrientation(std::uint32_t orientation) {
    return {'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,              // header, IFD at byte 8
            0x00, 0x01,                                                // one entry
            0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,            // 0x0112 Orientation, SHORT, 1
            0x00, static_cast<png_byte>(orientation), 0x00, 0x00,      // value, padded
            0x00, 0x00, 0x00, 0x00};                                   // no next IFD
}

// libpng's write callback. Its io pointer is the vector that pngData registers with
// png_set_write_fn, so every chunk libpng emits is appended in order.
void appendData(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Output goes to memory, so a flush has nothing to do, but libpng still takes a flush function.
void flushNothing(png_structp) {}

}  // namespace

std::vector<std::uint8_t> pngData(const ImageAttachment& image) {
    if (image.width == 0 || image.height == 0) throw PNGWritingError("The image has no pixels");
    // The product is computed in size_t so that it cannot wrap in 32 bits. For example, a 100x50
    // image needs exactly 20000 bytes.
    if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        throw PNGWritingError("The image's pixel buffer does not match its size");
    }
    // The value travels as a single byte of the EXIF entry, so it must be checked to lie in 1 to
    // 8.
    if (image.orientation < 1 || image.orientation > 8) throw PNGWritingError("The image's orientation is not 1 to 8");

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) throw PNGWritingError("libpng could not start");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw PNGWritingError("libpng could not start");
    }

    // These are created before the setjmp point, so they still exist if libpng jumps back.
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows(image.height);
    std::vector<png_byte> exif = exifWithOrientation(image.orientation);
    // libpng reports an error by longjmp to this point. Both libpng structures are destroyed here,
    // and the error leaves as an exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw PNGWritingError("libpng could not write the image");
    }
    png_set_write_fn(png, &out, appendData, flushNothing);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
    for (std::uint32_t row = 0; row < image.height; ++row) {
        // Row r starts at byte r*width*4. For example, with width 100, row 2 starts at byte 800.
        rows[row] = const_cast<png_bytep>(image.rgba.data() + static_cast<std::size_t>(row) * image.width * 4);
    }
    png_set_rows(png, info, rows.data());
    // A single call writes the whole file through appendData. PNG_TRANSFORM_IDENTITY passes the
    // pixels through unchanged.
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace platform::languagemodel
