/*
 * Decodes an in-memory PNG with libpng into a ReadPNG: the size, the 8-bit RGBA rows packed end to
 * end, and the raw eXIf chunk. It returns nothing for data that is not a PNG, is truncated or
 * corrupt, or is not stored as 8-bit RGBA. libpng errors longjmp back to one setjmp point that
 * frees the read structures. exifOrientation then reads the orientation from such a chunk at fixed
 * offsets.
 */
#pragma once

// Reads a PNG file back with libpng, for tests of what was written: the size, the RGBA pixels
// and the raw eXIf chunk.

#include <png.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace kestu::testing {

struct ReadPNG {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> exif;
};

inline std::optional<ReadPNG> readPNG(const std::vector<std::uint8_t>& data) {
    // The 8-byte signature is checked before any libpng state exists, so short or foreign data
    // returns at once.
    if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    struct Source {
        const std::vector<std::uint8_t>* data;
        std::size_t offset;
    } source{&data, 0};
    ReadPNG result;
    // libpng errors, including the read callback's png_error on data that ends early, jump back
    // here; the structures are freed and nothing is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &source, [](png_structp png, png_bytep out, png_size_t length) {
        auto* source = static_cast<Source*>(png_get_io_ptr(png));
        if (source->offset + length > source->data->size()) png_error(png, "read past the end");
        std::memcpy(out, source->data->data() + source->offset, length);
        source->offset += length;
    });
    // PNG_TRANSFORM_IDENTITY keeps the stored format, so only files already stored as 8-bit RGBA
    // pass the check below.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGBA || png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_bytepp rows = png_get_rows(png, info);
    for (std::uint32_t row = 0; row < result.height; ++row) {
        // Each row adds width*4 bytes: a 2x3 image gives 24 bytes.
        result.rgba.insert(result.rgba.end(), rows[row], rows[row] + result.width * 4);
    }
    png_uint_32 exifLength = 0;
    png_bytep exif = nullptr;
    // A file without an eXIf chunk leaves exif empty.
    if (png_get_eXIf_1(png, info, &exifLength, &exif) != 0 && exif) result.exif.assign(exif, exif + exifLength);
    png_destroy_read_struct(&png, &info, nullptr);
    return result;
}

// The orientation in a big-endian EXIF block with the orientation as its first entry.
inline std::optional<std::uint32_t> exifOrientation(const std::vector<std::uint8_t>& exif) {
    // The offsets hold only for the stated layout: the first entry's tag in bytes 10-11 and its
    // 16-bit value in bytes 18-19, read big-endian.
    if (exif.size() < 20 || exif[0] != 'M' || exif[1] != 'M' || exif[10] != 0x01 || exif[11] != 0x12) return std::nullopt;
    return (exif[18] << 8) | exif[19];
}

}  // namespace kestu::testing
