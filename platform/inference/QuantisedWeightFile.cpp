/*
 * Writes and reads one file of named float32 and int8 tensors. The file holds a 24-byte prefix, a
 * JSON header with metadata and each tensor's type, shape and 64-byte aligned offset, then the
 * tensor data, then a SHA-256 digest. The digest is taken over 16 MiB pieces: each piece is hashed
 * on its own (in parallel when reading), and the piece digests are then hashed in order, so the
 * writer, pieceChecksum, fileChecksum and open all compute the same value. QuantisedWeightWriter
 * stores entries with fill callbacks and writes them into a temporary file, which is renamed over
 * the target only after fsync. QuantisedWeightFile::open checks the digest by reading the file
 * before it parses anything, then validates the header. It hands out copies of float tensors and
 * views of int8 tensors that point into a mapping shared through a pointer.
 */
#include "platform/inference/QuantisedWeightFile.h"
#include "platform/files/PrivateFiles.h"

#include "platform/inference/FileMapping.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "platform/inference/ComputePool.h"

namespace platform::inference {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kMagic[8] = {'Q', '8', 'W', 'E', 'I', 'G', 'H', 'T'};
// 8 bytes of magic, 4 of version, 4 of flags and 8 of header length; open reads the version at
// offset 8 and the length at offset 16 on this layout.
constexpr size_t kPrefix = 24;       // magic, version, flags, header length
constexpr size_t kDigestBytes = 32;  // SHA-256
constexpr size_t kAlignment = 64;
// The hashing unit. Changing it changes every file's checksum, so files written with another piece
// size would no longer verify.
constexpr size_t kPiece = size_t{16} << 20;
// Upper bound that open accepts for the header length, whatever the file's size.
constexpr uint64_t kMaxHeader = uint64_t{64} << 20;
// Names the float32 per-row scale tensor that goes with each int8 tensor; the writer adds it, and
// open rejects an int8 tensor without it.
const std::string kScaleSuffix = "#scale";

// For example, alignUp(100) is 128, alignUp(128) stays 128 and alignUp(0) is 0.
size_t alignUp(size_t v) { return (v + kAlignment - 1) / kAlignment * kAlignment; }

std::string errnoText() { return std::strerror(errno); }

class Sha256 {
public:
    // The context is freed before the throw, because the destructor does not run for a constructor
    // that throws.
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context_);
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size) { EVP_DigestUpdate(context_, data, size); }
    // Finalises the context, so each Sha256 yields one digest; the callers below make a fresh one
    // per piece.
    std::array<unsigned char, kDigestBytes> digest() {
        std::array<unsigned char, kDigestBytes> d{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, d.data(), &length);
        return d;
    }

private:
    EVP_MD_CTX* context_;
};

// Lowercase, two characters per byte, so a digest becomes 64 characters.
std::string hex(const std::array<unsigned char, kDigestBytes>& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : d) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The digest over the pieces' digests, hashed in order.
std::array<unsigned char, kDigestBytes> combine(const std::vector<std::array<unsigned char, kDigestBytes>>& pieces) {
    Sha256 all;
    for (const auto& d : pieces) all.update(d.data(), d.size());
    return all.digest();
}

std::array<unsigned char, kDigestBytes> pieceDigest(std::span<const unsigned char> bytes) {
    // At least one piece, so empty input still hashes one zero-length piece. For example, 40 MiB
    // gives 3 pieces of 16, 16 and 8 MiB.
    const size_t count = std::max<size_t>(1, (bytes.size() + kPiece - 1) / kPiece);
    std::vector<std::array<unsigned char, kDigestBytes>> pieces(count);
    // Grain of one piece, so pieces can spread across workers; each worker writes only its own
    // slot, so no locking is needed.
    parallelFor(static_cast<int64_t>(count), 1, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
            const size_t begin = static_cast<size_t>(i) * kPiece;
            // Clamped so that the last piece takes only the bytes left, and an empty span gives
            // size 0.
            const size_t size = std::min(kPiece, bytes.size() - std::min(bytes.size(), begin));
            Sha256 h;
            h.update(bytes.data() + begin, size);
            pieces[static_cast<size_t>(i)] = h.digest();
        }
    });
    return combine(pieces);
}

// A file descriptor closed when it goes out of scope.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// Element count of a shape, or -1 for a negative dimension or a product above a quarter of int64's
// range. The quarter leaves room to multiply by sizeof(float) for byte counts. An empty shape
// counts 1, and a zero dimension makes the count 0.
int64_t checkedCount(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0 || (d > 0 && n > std::numeric_limits<int64_t>::max() / 4 / d)) return -1;
        n *= d;
    }
    return n;
}

}  // namespace

// The same digest that the file's trailer holds, taken over bytes already in memory.
std::string pieceChecksum(std::span<const unsigned char> bytes) { return hex(pieceDigest(bytes)); }

namespace {

// The pieces' digest (as pieceDigest) of the first `size` bytes of an open file, each piece read in
// 1 MiB reads on the thread that hashes it: through the page cache this takes a third of the time
// that faulting the same pages into a mapping does. Nothing when the file ends before `size`.
std::optional<std::array<unsigned char, kDigestBytes>> readPieceDigest(int fd, size_t size, const fs::path& file,
                                                                       std::stop_token stop) {
    const size_t count = std::max<size_t>(1, (size + kPiece - 1) / kPiece);
    std::vector<std::array<unsigned char, kDigestBytes>> pieces(count);
    // failed is set through exchange, so only the first failing worker writes failure or
    // endedEarly; the others stop before their next piece.
    std::atomic<bool> failed{false}, endedEarly{false};
    std::string failure;
    parallelFor(static_cast<int64_t>(count), 1, [&](int64_t first, int64_t last) {
        // One 1 MiB buffer for each call of the body, reused for every piece in its range.
        std::vector<unsigned char> buffer(size_t{1} << 20);
        for (int64_t i = first; i < last && !failed && !stop.stop_requested(); ++i) {
            const size_t begin = static_cast<size_t>(i) * kPiece;
            const size_t end = std::min(size, begin + kPiece);
            Sha256 h;
            for (size_t at = begin; at < end;) {
                const ssize_t n = ::pread(fd, buffer.data(), std::min(buffer.size(), end - at), static_cast<off_t>(at));
                if (n <= 0) {
                    // A read interrupted by a signal is retried at the same position.
                    if (n < 0 && errno == EINTR) continue;
                    if (!failed.exchange(true)) {
                        if (n < 0) failure = errnoText();
                        else endedEarly = true;
                    }
                    // Leaves this worker's range; the other workers see failed between pieces.
                    return;
                }
                h.update(buffer.data(), static_cast<size_t>(n));
                at += static_cast<size_t>(n);
            }
            pieces[static_cast<size_t>(i)] = h.digest();
        }
    });
    // Tested before failed, which is also set: a short file is left for the caller to word, while
    // a read error throws here.
    if (endedEarly) return std::nullopt;
    if (failed) throw QuantisedWeightFileIOError("Cannot read " + file.string() + ": " + failure);
    if (stop.stop_requested()) throw QuantisedWeightFileIOError("Reading " + file.string() + " was stopped");
    return combine(pieces);
}

}  // namespace

// Hashes the size that fstat reported at open. A file that then shrinks throws "ended early", and
// bytes appended after that size are not read.
std::string fileChecksum(const fs::path& file, std::stop_token stop) {
    FileDescriptor f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) throw QuantisedWeightFileIOError("Cannot open " + file.string() + ": " + errnoText());
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw QuantisedWeightFileIOError("Cannot read " + file.string() + ": " + errnoText());
    const auto digest = readPieceDigest(f.fd, static_cast<size_t>(st.st_size), file, stop);
    if (!digest) throw QuantisedWeightFileIOError("Cannot read " + file.string() + ": the file ended early");
    return hex(*digest);
}

// --- Writing ---------------------------------------------------------------------------------

QuantisedWeightWriter::QuantisedWeightWriter(std::map<std::string, std::string> metadata)
    : metadata_(std::move(metadata)) {}

// fill is only stored here; write calls it later with room for the shape's element count, so
// whatever it captures must outlive write.
void QuantisedWeightWriter::addFloat(const std::string& name, std::vector<int64_t> shape,
                                     std::function<void(float*)> fill) {
    entries_.push_back(Entry{name, false, std::move(shape), std::move(fill), {}});
}

// shape[0] is the row count, and one float scale is stored per row.
void QuantisedWeightWriter::addQuantised(const std::string& name, std::vector<int64_t> shape,
                                         std::function<void(int8_t*, float*)> fill) {
    if (shape.empty()) throw std::invalid_argument("An 8-bit weight needs rows: " + name);
    entries_.push_back(Entry{name, true, std::move(shape), {}, std::move(fill)});
}

void QuantisedWeightWriter::write(const fs::path& file, const std::function<void(double)>& progress,
                                  std::stop_token stop) const {
    // Where each tensor goes, relative to the data start.
    json tensors = json::array();
    std::vector<size_t> offsets;
    size_t dataBytes = 0;
    // Records the current offset, then moves dataBytes to the next 64-byte boundary. For example,
    // a 100-byte int8 tensor goes at 0 and its scales at 128.
    auto place = [&](const std::string& name, const char* type, const std::vector<int64_t>& shape, size_t bytes) {
        tensors.push_back({{"name", name}, {"type", type}, {"shape", shape}, {"offset", dataBytes}});
        offsets.push_back(dataBytes);
        dataBytes = alignUp(dataBytes + bytes);
    };
    std::vector<size_t> ends;  // of each entry's data, for the progress
    for (const Entry& e : entries_) {
        const int64_t count = checkedCount(e.shape);
        if (count < 0) throw std::invalid_argument("The tensor " + e.name + " is too large");
        if (e.quantised) {
            place(e.name, "int8", e.shape, static_cast<size_t>(count));
            // Each int8 entry takes two slots, so offsets is indexed by a slot counter and ends by
            // entry.
            place(e.name + kScaleSuffix, "float32", {e.shape[0]}, sizeof(float) * static_cast<size_t>(e.shape[0]));
        } else {
            place(e.name, "float32", e.shape, sizeof(float) * static_cast<size_t>(count));
        }
        ends.push_back(dataBytes);
    }
    // The header is complete before any data is written, so the data start is fixed; the offsets
    // in it are relative to that start.
    const std::string header = json{{"metadata", metadata_}, {"tensors", tensors}}.dump();
    // For example, a 1000-byte header gives 24 + 1000 = 1024, and a 1001-byte header gives 1088.
    const size_t dataStart = alignUp(kPrefix + header.size());

    files::createPrivateFolders(file.parent_path());
    std::random_device random;
    // A random suffix keeps writers to the same target apart; the target is replaced only by the
    // rename below.
    const fs::path temporary = file.string() + "." + std::to_string(random()) + ".incomplete";
    FileDescriptor out(files::openPrivateFile(temporary, O_WRONLY | O_TRUNC));
    if (out.fd < 0) throw QuantisedWeightFileIOError("Cannot write " + temporary.string() + ": " + errnoText());
    try {
        // Everything goes out through one piece-sized buffer, hashed piece by piece as it fills.
        std::vector<std::array<unsigned char, kDigestBytes>> pieces;
        std::vector<unsigned char> buffer;
        buffer.reserve(kPiece);
        size_t written = 0;
        // Writes whole pieces, and the final part too when all is set. Only full pieces leave the
        // buffer before the end, so the piece boundaries fall at multiples of kPiece from the file
        // start, as readPieceDigest cuts them.
        auto flush = [&](bool all) {
            size_t at = 0;
            while (buffer.size() - at >= kPiece || (all && at < buffer.size())) {
                const size_t n = std::min(kPiece, buffer.size() - at);
                Sha256 h;
                h.update(buffer.data() + at, n);
                pieces.push_back(h.digest());
                for (size_t done = 0; done < n;) {
                    const ssize_t w = ::write(out.fd, buffer.data() + at + done, n - done);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) throw QuantisedWeightFileIOError("Cannot write " + temporary.string() + ": " + errnoText());
                    done += static_cast<size_t>(w);
                }
                at += n;
                written += n;
            }
            // The remainder, shorter than a piece, moves to the buffer's front.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        };
        auto append = [&](const void* data, size_t size) {
            const auto* p = static_cast<const unsigned char*>(data);
            buffer.insert(buffer.end(), p, p + size);
            flush(false);
        };
        // Fills with zeros up to an absolute file position; a position already reached adds
        // nothing.
        auto padTo = [&](size_t position) {
            const size_t at = written + buffer.size();
            if (position > at) buffer.resize(buffer.size() + (position - at), 0);
            flush(false);
        };
        // Written in the machine's byte order, which open reads back with memcpy.
        const uint32_t version = kQuantisedWeightFileVersion, flags = 0;
        const uint64_t headerLength = header.size();
        append(kMagic, sizeof kMagic);
        append(&version, sizeof version);
        append(&flags, sizeof flags);
        append(&headerLength, sizeof headerLength);
        append(header.data(), header.size());
        size_t slot = 0, entry = 0;
        // Never zero, so the division is defined; each report is the share of data bytes up to the
        // end of the entry just written.
        const double total = static_cast<double>(std::max<size_t>(dataBytes, 1));
        for (const Entry& e : entries_) {
            // A stop is seen only between entries, not during a fill or a write.
            if (stop.stop_requested()) throw QuantisedWeightFileIOError("Writing " + file.string() + " was stopped");
            // Already checked non-negative in the placing loop above.
            const size_t count = static_cast<size_t>(checkedCount(e.shape));
            if (e.quantised) {
                const size_t rows = static_cast<size_t>(e.shape[0]);
                std::vector<int8_t> values(count);
                std::vector<float> scales(rows);
                // The vectors start zeroed, so values the callback leaves unwritten are stored as
                // 0.
                e.fillQuantised(values.data(), scales.data());
                padTo(dataStart + offsets[slot++]);
                append(values.data(), values.size());
                padTo(dataStart + offsets[slot++]);
                append(scales.data(), sizeof(float) * rows);
            } else {
                std::vector<float> values(count);
                e.fillFloat(values.data());
                padTo(dataStart + offsets[slot++]);
                append(values.data(), sizeof(float) * count);
            }
            if (progress) progress(dataBytes ? static_cast<double>(ends[entry]) / total : 1.0);
            ++entry;
        }
        // Makes the data end at dataStart + dataBytes, so the digest follows directly and open
        // finds it in the last 32 bytes.
        padTo(dataStart + dataBytes);
        flush(true);
        // The digest itself goes out after the body without being hashed.
        const auto digest = combine(pieces);
        buffer.assign(digest.begin(), digest.end());
        for (size_t done = 0; done < buffer.size();) {
            const ssize_t w = ::write(out.fd, buffer.data() + done, buffer.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw QuantisedWeightFileIOError("Cannot write " + temporary.string() + ": " + errnoText());
            done += static_cast<size_t>(w);
        }
        // The contents reach the disk before the rename makes the file visible under its name.
        if (::fsync(out.fd) != 0) throw QuantisedWeightFileIOError("Cannot write " + temporary.string() + ": " + errnoText());
        std::error_code ec;
        fs::rename(temporary, file, ec);
        if (ec) throw QuantisedWeightFileIOError("Cannot store " + file.string() + ": " + ec.message());
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// --- Reading ---------------------------------------------------------------------------------

struct QuantisedWeightFile::Mapping {
    // Shared with the file object, so copies of QuantisedWeightFile and the views they hand out
    // keep the mapping alive.
    std::shared_ptr<const FileMapping> file;  // none for an empty file
    const unsigned char* data = nullptr;
    size_t size = 0;
    // Drops the resident pages of a range (they come back from the file when read again).
    void release(size_t offset, size_t bytes) const {
        if (file) file->release(offset, bytes);
    }
    bool damaged() const { return file && file->damaged(); }
};

// The steps run in order: validate the prefix, check the digest, parse the header, check each
// tensor's bounds, check for overlaps, then check the scales.
QuantisedWeightFile QuantisedWeightFile::open(const fs::path& path) {
    QuantisedWeightFile file;
    file.path_ = path;
    auto mapping = std::make_shared<Mapping>();
    FileDescriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) throw QuantisedWeightFileIOError("Cannot open " + path.string() + ": " + errnoText());
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw QuantisedWeightFileIOError("Cannot read " + path.string() + ": " + errnoText());
    if (!S_ISREG(st.st_mode)) throw QuantisedWeightFileIOError("Cannot read " + path.string() + ": not a file");
    mapping->size = static_cast<size_t>(st.st_size);
    // An empty file gets no mapping and data stays null; the size test below rejects it before any
    // memcmp reads data.
    if (mapping->size > 0) {
        try {
            mapping->file = FileMapping::map(f.fd, mapping->size);
        } catch (const std::system_error& e) {
            throw QuantisedWeightFileIOError("Cannot map " + path.string() + ": " + std::strerror(e.code().value()));
        }
        mapping->data = mapping->file->data();
    }
    const unsigned char* data = mapping->data;
    const size_t size = mapping->size;
    const auto bad = [&](const std::string& why) {
        return QuantisedWeightFileError("The 8-bit weight file " + path.string() + " is not usable: " + why);
    };
    // 56 bytes at least, the prefix plus the digest.
    if (size < kPrefix + kDigestBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) throw bad("not such a file");
    uint32_t version = 0;
    std::memcpy(&version, data + 8, sizeof version);
    if (version != kQuantisedWeightFileVersion) {
        throw bad("format version " + std::to_string(version) + " instead of " + std::to_string(kQuantisedWeightFileVersion));
    }
    // The checksum first: nothing of a damaged file is looked at further. It is read, not mapped,
    // so that checking a file holds none of it resident.
    const size_t body = size - kDigestBytes;
    // An empty stop token, so this check cannot be cancelled.
    const auto digest = readPieceDigest(f.fd, body, path, {});
    // A file cut while it was hashed ends early, or reads as zeros past its new end in the mapping.
    if (!digest || mapping->damaged())
        throw QuantisedWeightFileIOError("The 8-bit weight file " + path.string() + " changed while it was read");
    // The stored digest is the file's last 32 bytes, which are outside the hashed body.
    if (std::memcmp(digest->data(), data + body, kDigestBytes) != 0) throw bad("its checksum does not match (damaged)");

    uint64_t headerLength = 0;
    std::memcpy(&headerLength, data + 16, sizeof headerLength);
    // body is at least kPrefix after the size test above, so the subtraction cannot wrap.
    if (headerLength > kMaxHeader || headerLength > body - kPrefix) throw bad("header length out of range");
    json header;
    try {
        header = json::parse(data + kPrefix, data + kPrefix + headerLength);
    } catch (const json::exception& e) {
        throw bad(std::string("the header is not JSON (") + e.what() + ")");
    }
    if (!header.is_object() || !header.contains("metadata") || !header["metadata"].is_object() ||
        !header.contains("tensors") || !header["tensors"].is_array()) {
        throw bad("the header lacks its metadata or tensors");
    }
    for (auto it = header["metadata"].begin(); it != header["metadata"].end(); ++it) {
        if (!it.value().is_string()) throw bad("metadata " + it.key() + " is not text");
        file.metadata_[it.key()] = it.value().get<std::string>();
    }
    // The same alignUp as the writer; for example, a 1000-byte header starts the data at 1024.
    const size_t dataStart = alignUp(kPrefix + static_cast<size_t>(headerLength));
    if (dataStart > body) throw bad("the data start past the end");
    std::vector<std::pair<size_t, size_t>> ranges;
    for (const json& t : header["tensors"]) {
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string() || !t.contains("type") ||
            !t["type"].is_string() || !t.contains("shape") || !t["shape"].is_array() || !t.contains("offset") ||
            !t["offset"].is_number_unsigned()) {
            throw bad("a tensor is described incompletely");
        }
        Stored s;
        s.name = t["name"].get<std::string>();
        const std::string type = t["type"].get<std::string>();
        if (type != "float32" && type != "int8") throw bad("tensor " + s.name + " has the unknown type " + type);
        s.quantised = type == "int8";
        for (const json& d : t["shape"]) {
            // Each dimension is capped at 2^40 before checkedCount bounds their product.
            if (!d.is_number_unsigned() || d.get<uint64_t>() > (uint64_t{1} << 40)) throw bad("tensor " + s.name + " has an invalid shape");
            s.shape.push_back(static_cast<int64_t>(d.get<uint64_t>()));
        }
        const int64_t count = checkedCount(s.shape);
        if (count < 0) throw bad("tensor " + s.name + " is too large");
        s.bytes = static_cast<size_t>(count) * (s.quantised ? 1 : sizeof(float));
        const uint64_t offset = t["offset"].get<uint64_t>();
        // Tested in this order so that body - dataStart - offset is taken only once offset is
        // within range. For example, with body - dataStart = 1000, offset 960 and 64 bytes fail
        // (64 > 40).
        if (offset % kAlignment != 0 || offset > body - dataStart || s.bytes > body - dataStart - offset) {
            throw bad("tensor " + s.name + " lies outside the data");
        }
        s.offset = dataStart + static_cast<size_t>(offset);
        if (s.quantised && s.shape.empty()) throw bad("the 8-bit tensor " + s.name + " has no rows");
        // A duplicate name is rejected, so later lookups by name are unambiguous.
        if (!file.tensors_.emplace(s.name, s).second) throw bad("tensor " + s.name + " appears twice");
        ranges.emplace_back(s.offset, s.bytes);
    }
    // Sorted by offset, so only neighbours need comparing. A zero-byte tensor may share its start
    // with the next tensor, because a + 0 > a is false.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i - 1].first + ranges[i - 1].second > ranges[i].first) throw bad("two tensors overlap");
    }
    // Each int8 tensor needs a float32 scale tensor of shape {rows}, which makes reading v.scales
    // in quantised() stay in bounds.
    for (const auto& [name, s] : file.tensors_) {
        if (!s.quantised) continue;
        auto scale = file.tensors_.find(name + kScaleSuffix);
        if (scale == file.tensors_.end() || scale->second.quantised || scale->second.shape != std::vector<int64_t>{s.shape[0]}) {
            throw bad("the 8-bit tensor " + name + " lacks its scales");
        }
    }
    file.mapping_ = std::move(mapping);
    file.data_ = data;
    file.size_ = size;
    return file;
}

// A missing key and an empty value both give an empty string.
std::string QuantisedWeightFile::metadataValue(const std::string& key) const {
    auto it = metadata_.find(key);
    return it == metadata_.end() ? std::string() : it->second;
}

bool QuantisedWeightFile::isQuantised(const std::string& name) const {
    auto it = tensors_.find(name);
    return it != tensors_.end() && it->second.quantised;
}

// Hides only scale tensors whose int8 tensor is present; a float tensor that merely ends in the
// suffix is still listed.
std::vector<std::string> QuantisedWeightFile::names() const {
    std::vector<std::string> out;
    for (const auto& [name, s] : tensors_) {
        if (s.quantised || !name.ends_with(kScaleSuffix) || !isQuantised(name.substr(0, name.size() - kScaleSuffix.size())))
            out.push_back(name);
    }
    return out;
}

std::vector<int64_t> QuantisedWeightFile::shape(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) throw QuantisedWeightFileError("The 8-bit weight file " + path_.string() + " lacks " + name);
    return it->second.shape;
}

// An empty shape accepts whatever shape is stored.
const QuantisedWeightFile::Stored& QuantisedWeightFile::stored(const std::string& name, bool quantised,
                                                               const std::vector<int64_t>& shape) const {
    auto it = tensors_.find(name);
    const std::string where = "The 8-bit weight file " + path_.string();
    if (it == tensors_.end()) throw QuantisedWeightFileError(where + " lacks " + name);
    if (it->second.quantised != quantised) {
        throw QuantisedWeightFileError(where + " holds " + name + (quantised ? " in float32" : " in 8 bits"));
    }
    if (!shape.empty() && it->second.shape != shape) {
        throw QuantisedWeightFileError(where + " holds " + name + " in another shape");
    }
    return it->second;
}

// Copies first, then drops the pages and checks the file. A file changed during the copy throws
// rather than returning what was read.
Tensor QuantisedWeightFile::floatTensor(const std::string& name, const std::vector<int64_t>& shape) const {
    const Stored& s = stored(name, false, shape);
    Tensor t = Tensor::uninitialized(s.shape);
    if (s.bytes) std::memcpy(t.data(), data_ + s.offset, s.bytes);
    mapping_->release(s.offset, s.bytes);
    checkIntact();
    return t;
}

// No copy is made: the pointers lead into the mapping, so they stay valid only while this object
// or a copy of it lives. No check for a changed file is made here.
QuantisedWeightView QuantisedWeightFile::quantised(const std::string& name, const std::vector<int64_t>& shape) const {
    const Stored& s = stored(name, true, shape);
    const Stored& scales = tensors_.at(name + kScaleSuffix);
    QuantisedWeightView v;
    v.shape = s.shape;
    v.rows = s.shape[0];
    // All dimensions after the first, multiplied together. For example, shape {4096, 11008} gives
    // 11008 columns, and shape {8, 4, 16} gives 64.
    v.columns = v.rows ? static_cast<int64_t>(s.bytes) / v.rows : 0;
    v.values = reinterpret_cast<const int8_t*>(data_ + s.offset);
    v.scales = reinterpret_cast<const float*>(data_ + scales.offset);
    return v;
}

// Reports, through FileMapping, a file that was changed after its digest was checked.
void QuantisedWeightFile::checkIntact() const {
    if (mapping_ && mapping_->damaged()) {
        throw QuantisedWeightFileIOError("The 8-bit weight file " + path_.string() + " changed while it was read");
    }
}

// An unknown name does nothing; an int8 tensor's scales are dropped along with it.
void QuantisedWeightFile::release(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) return;
    mapping_->release(it->second.offset, it->second.bytes);
    if (it->second.quantised) {
        const Stored& scales = tensors_.at(name + kScaleSuffix);
        mapping_->release(scales.offset, scales.bytes);
    }
}

}  // namespace platform::inference
