#pragma once
// Our own file of 8-bit weights: named tensors, each either float32 or signed 8-bit integers
// quantised per row (row-major, with a float32 scale per row, see QuantisedProduct.h), with string
// metadata saying where they came from, a format version, and a checksum over the whole file.
//
// Layout (all numbers little-endian):
//   0   8 bytes  "Q8WEIGHT"
//   8   u32      format version (kQuantisedWeightFileVersion)
//   12  u32      0
//   16  u64      length H of the header
//   24  H bytes  header: a JSON object {"metadata": {name: text}, "tensors": [{"name", "type"
//                ("float32" or "int8"), "shape": [...], "offset": bytes from the data start}]};
//                an int8 tensor of shape [rows, ...] has its scales as the float32 tensor
//                "<name>#scale" of shape [rows]
//   the data, from the first multiple of 64 after the header; every tensor starts on a multiple of 64
//   32 bytes     checksum of everything before it (fileChecksum's definition)
//
// A file is written under a temporary name beside its destination and renamed into place when
// complete, so a reader sees a whole file or none. Opening one reads it whole and checks it: a file
// that is cut, changed, of another version or inconsistent is refused, never half used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/inference/Tensor.h"

namespace platform::inference {

inline constexpr uint32_t kQuantisedWeightFileVersion = 1;

// The file is damaged, of another version, or not such a file at all.
class QuantisedWeightFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The file cannot be opened, read, mapped or written.
class QuantisedWeightFileIOError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// SHA-256 over the SHA-256 digests of the 16 MiB pieces of the bytes, in order (the pieces are
// hashed on the shared pool), as lower-case hex.
std::string pieceChecksum(std::span<const unsigned char> bytes);
// The same over a file's contents, read piece by piece (never mapped: a 2.5 GB archive stays out
// of the process's resident memory). Throws QuantisedWeightFileIOError when it cannot be read.
std::string fileChecksum(const std::filesystem::path& file, std::stop_token stop = {});

class QuantisedWeightWriter {
public:
    explicit QuantisedWeightWriter(std::map<std::string, std::string> metadata);

    // Entries in the file's order. `fill` writes the entry's bytes (4 per float32 element, 1 per
    // int8 element, plus for an int8 tensor the float32 scales after them, see below) when the file
    // is written; the entries are produced one at a time, so the whole never has to be in memory.
    void addFloat(const std::string& name, std::vector<int64_t> shape, std::function<void(float* out)> fill);
    // fill(values [rows * columns], scales [rows]) with rows = shape[0].
    void addQuantised(const std::string& name, std::vector<int64_t> shape,
                      std::function<void(int8_t* values, float* scales)> fill);

    // Writes the file: under a temporary name beside `file`, renamed into place when complete.
    // `progress` gets the fraction of bytes written after each entry. Throws
    // QuantisedWeightFileIOError, or what a fill throws (the temporary file is removed either way).
    void write(const std::filesystem::path& file, const std::function<void(double)>& progress = {},
               std::stop_token stop = {}) const;

private:
    struct Entry {
        std::string name;
        bool quantised = false;
        std::vector<int64_t> shape;
        std::function<void(float*)> fillFloat;
        std::function<void(int8_t*, float*)> fillQuantised;
    };
    std::map<std::string, std::string> metadata_;
    std::vector<Entry> entries_;
};

// An 8-bit weight, viewed in the opened file: values [rows, columns] and a scale per row.
struct QuantisedWeightView {
    std::vector<int64_t> shape;
    int64_t rows = 0, columns = 0;  // rows = shape[0], columns = the product of the rest
    const int8_t* values = nullptr;
    const float* scales = nullptr;
};

class QuantisedWeightFile {
public:
    // Maps the file and checks it whole (checksum, version, header, every tensor inside the data and
    // none overlapping another). Throws QuantisedWeightFileIOError when it cannot be read and
    // QuantisedWeightFileError when it is not a whole, consistent file of this version.
    static QuantisedWeightFile open(const std::filesystem::path& file);

    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    // Metadata value, or empty when absent.
    std::string metadataValue(const std::string& key) const;

    bool contains(const std::string& name) const { return tensors_.count(name) != 0; }
    bool isQuantised(const std::string& name) const;
    // Names of the stored weights (an int8 weight's scales are not listed apart).
    std::vector<std::string> names() const;
    std::vector<int64_t> shape(const std::string& name) const;

    // A float32 tensor, copied. Throws QuantisedWeightFileError when it is missing, not float32 or,
    // when `shape` is given, of another shape.
    Tensor floatTensor(const std::string& name, const std::vector<int64_t>& shape = {}) const;
    // An int8 tensor with its scales, viewed in the mapping (valid while this file object lives).
    // The same errors.
    QuantisedWeightView quantised(const std::string& name, const std::vector<int64_t>& shape = {}) const;
    // Lets go of the pages of a tensor that has been copied out, so that the file and the copy are
    // not both resident (the view may still be used; its pages come back from the file).
    void release(const std::string& name) const;
    // Throws QuantisedWeightFileIOError when the file was cut or overwritten while it was read
    // (the views may then hold zeros or another file's bytes).
    void checkIntact() const;

    // Bytes of the file.
    size_t size() const { return size_; }

    struct Mapping;
    struct Stored {
        std::string name;
        bool quantised = false;
        std::vector<int64_t> shape;
        size_t offset = 0;  // in the file
        size_t bytes = 0;
    };

private:
    const Stored& stored(const std::string& name, bool quantised, const std::vector<int64_t>& shape) const;

    std::filesystem::path path_;
    std::shared_ptr<const Mapping> mapping_;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    std::map<std::string, std::string> metadata_;
    std::map<std::string, Stored> tensors_;
};

}  // namespace platform::inference
