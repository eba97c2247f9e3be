#include "platform/media/FragmentedFileRepair.h"

#include "platform/files/PrivateFiles.h"
#include "platform/media/AacFileWriter.h"
#include "platform/media/FileSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform::media {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw MediaError(-error, what + " " + path.string() + ": " + std::generic_category().message(error));
}

std::uint64_t bigEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

class InputFile {
public:
    InputFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const { return size_; }

    // Whether all `count` bytes at `offset` could be read.
    bool read(std::uint64_t offset, void* out, std::size_t count) const {
        if (offset > size_ || size_ - offset < count) return false;
        auto* bytes = static_cast<char*>(out);
        while (count > 0) {
            const ssize_t n = ::pread(fd_, bytes, count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes += n;
            offset += static_cast<std::uint64_t>(n);
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    std::uint64_t size_;
};

// One box at the top level of the file (or inside a fragment's header), as its header declares it.
struct Box {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;  // may run past the end of the file
    std::uint64_t headerSize = 8;
    char type[4] = {};

    bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
    // Whether the whole box lies within the file.
    bool fitsIn(const InputFile& file) const { return size <= file.size() - offset; }
    // Where it ends, for a box that fits in the file.
    std::uint64_t end() const { return offset + size; }
    // Where it ends or the file does, whichever comes first (a declared size can be anything).
    std::uint64_t endWithin(const InputFile& file) const { return fitsIn(file) ? end() : file.size(); }
};

// The box whose header starts at `offset`; nothing when the file ends within that header or the
// header declares less than itself.
std::optional<Box> boxAt(const InputFile& file, std::uint64_t offset) {
    unsigned char header[16];
    if (!file.read(offset, header, 8)) return std::nullopt;
    Box box;
    box.offset = offset;
    std::memcpy(box.type, header + 4, 4);
    box.size = bigEndian(header, 4);
    if (box.size == 1) {
        if (!file.read(offset + 8, header + 8, 8)) return std::nullopt;
        box.size = bigEndian(header + 8, 8);
        box.headerSize = 16;
    } else if (box.size == 0) {
        box.size = file.size() - offset;  // to the end of the file
    }
    if (box.size < box.headerSize) return std::nullopt;
    return box;
}

// A part of the repaired file: a box copied from the original, with the size it really has where
// its header says otherwise. The box that ends the file may run past its end (data cut short).
struct Piece {
    Box box;
    std::uint64_t declaredSize = 0;
};

struct Fragment {
    Piece header;
    Piece data;
};

Piece piece(const Box& box) { return Piece{box, box.size}; }

// Whether a fragment's header begins at `offset` with its size right: a whole "moof" whose first
// part is its sequence number and which data follows. Audio data that happens to look like this
// is too unlikely to matter.
bool fragmentStartsAt(const InputFile& file, std::uint64_t offset) {
    const auto header = boxAt(file, offset);
    if (!header || !header->is("moof") || !header->fitsIn(file) || header->size < header->headerSize + 16) return false;
    const auto number = boxAt(file, offset + header->headerSize);
    if (!number || !number->is("mfhd") || number->size != 16) return false;
    const auto data = boxAt(file, header->end());
    return data && data->is("mdat");
}

// The first fragment whose header begins at `from` or later.
std::optional<std::uint64_t> nextFragment(const InputFile& file, std::uint64_t from) {
    constexpr std::size_t chunk = 1 << 16;
    std::vector<char> bytes(chunk + 3);
    // A type lies four bytes into its box.
    for (std::uint64_t at = from + 4; at + 4 <= file.size(); at += chunk) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk + 3, file.size() - at));
        if (!file.read(at, bytes.data(), count)) return std::nullopt;
        for (std::size_t i = 0; i + 4 <= count; ++i) {
            if (std::memcmp(bytes.data() + i, "moof", 4) == 0 && fragmentStartsAt(file, at + i - 4)) return at + i - 4;
        }
    }
    return std::nullopt;
}

// The fragment of `header` (its real size given), whose data begins where the header ends. Data
// that runs past the end of the file is the fragment's own only when no fragment follows within
// it (a write cut short); else its size is wrong, and it ends where the next fragment begins.
std::optional<Fragment> fragmentWithData(const InputFile& file, const Box& header, std::uint64_t declaredSize) {
    const auto data = boxAt(file, header.end());
    if (!data || !data->is("mdat")) return std::nullopt;
    Fragment fragment{Piece{header, declaredSize}, piece(*data)};
    if (!data->fitsIn(file)) {
        if (const auto next = nextFragment(file, data->offset + data->headerSize)) fragment.data.box.size = *next - data->offset;
    }
    return fragment;
}

// The fragment at `offset` when its header's size is right.
std::optional<Fragment> fragmentAt(const InputFile& file, std::uint64_t offset) {
    if (!fragmentStartsAt(file, offset)) return std::nullopt;
    const Box header = *boxAt(file, offset);
    return fragmentWithData(file, header, header.size);
}

// The fragment at `header` whose size is wrong but whose parts are whole: they lead to its data.
std::optional<Fragment> fragmentByItsParts(const InputFile& file, const Box& header) {
    std::uint64_t at = header.offset + header.headerSize;
    const auto number = boxAt(file, at);
    if (!number || !number->is("mfhd") || number->size != 16) return std::nullopt;
    // The writer puts two parts in a fragment's header; a few more are still a header.
    for (int parts = 0; parts < 16; ++parts) {
        const auto part = boxAt(file, at);
        if (!part || part->is("moof")) return std::nullopt;
        if (part->is("mdat")) {
            Box real = header;
            real.size = at - header.offset;
            return fragmentWithData(file, real, header.size);
        }
        if (!part->fitsIn(file)) return std::nullopt;
        at = part->end();
    }
    return std::nullopt;
}

// Whether the bytes from `offset` to the end are what a writer that died in mid-write leaves: a
// box header cut short, a fragment's header (or the index that closes the file) cut short, or a
// fragment's header without its data.
bool isUnfinishedTail(const InputFile& file, std::uint64_t offset) {
    if (file.size() - offset < 8) return true;
    const auto box = boxAt(file, offset);
    if (!box) return false;
    if (!box->fitsIn(file)) return box->is("moof") || box->is("mfra");
    return box->is("moof") && file.size() - box->end() < 8;
}

// What the file should hold.
struct Plan {
    std::vector<Piece> pieces;
    int fragments = 0;
    bool rebuild = false;                    // anything but an unfinished tail is left out or mended
    std::optional<std::uint64_t> cutAt;      // where an unfinished tail begins
};

// Boxes the writer may put between or after fragments that are kept as they are.
bool isKeptBetweenFragments(const Box& box) { return box.is("mfra") || box.is("free") || box.is("skip"); }

std::optional<Plan> planRepair(const InputFile& file) {
    const auto fileType = boxAt(file, 0);
    if (!fileType || !fileType->is("ftyp") || !fileType->fitsIn(file)) return std::nullopt;
    Plan plan;
    // The file type and the movie header come first, whole: a file that has no whole movie header
    // or holds its data outside fragments is not one to mend.
    std::uint64_t at = 0;
    bool sawMovie = false;
    while (at < file.size()) {
        const auto box = boxAt(file, at);
        if (!box || !box->fitsIn(file) || box->is("mdat")) return std::nullopt;
        if (box->is("moof")) break;
        sawMovie = sawMovie || box->is("moov");
        plan.pieces.push_back(piece(*box));
        at = box->end();
    }
    if (!sawMovie) return std::nullopt;

    const auto add = [&](const Fragment& fragment) {
        plan.pieces.push_back(fragment.header);
        plan.pieces.push_back(fragment.data);
        ++plan.fragments;
        if (fragment.header.box.size != fragment.header.declaredSize ||
            fragment.data.box.size != fragment.data.declaredSize)
            plan.rebuild = true;
        at = fragment.data.box.endWithin(file);
    };
    while (at < file.size()) {
        if (const auto fragment = fragmentAt(file, at)) {
            add(*fragment);
            continue;
        }
        const auto box = boxAt(file, at);
        if (box && box->fitsIn(file) && isKeptBetweenFragments(*box)) {
            plan.pieces.push_back(piece(*box));
            at = box->end();
            continue;
        }
        if (box && box->is("moof")) {
            if (const auto fragment = fragmentByItsParts(file, *box)) {
                add(*fragment);
                continue;
            }
        }
        if (const auto next = nextFragment(file, at + 1)) {
            plan.rebuild = true;  // the bytes up to it are no fragment
            at = *next;
            continue;
        }
        if (isUnfinishedTail(file, at))
            plan.cutAt = at;
        else
            plan.rebuild = true;
        break;
    }
    if (plan.fragments == 0) return std::nullopt;
    return plan;
}

void writeAll(int fd, const char* bytes, std::size_t count, const std::filesystem::path& path) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("writing", path, errno);
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

// Writes the pieces of `plan` to `target`.
void writePieces(const InputFile& file, const Plan& plan, const std::filesystem::path& source,
                 const std::filesystem::path& target) {
    const int out = files::openPrivateFile(target, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) fail("creating", target, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{out};
    std::vector<char> buffer(1 << 16);
    for (const Piece& piece : plan.pieces) {
        const Box& box = piece.box;
        std::uint64_t from = box.offset;
        if (box.size != piece.declaredSize) {
            // The header with the real size, as long as it was, so that the offsets inside the
            // fragment (counted from its header) stay right.
            unsigned char header[16] = {};
            if (box.headerSize == 8) {
                if (box.size > UINT32_MAX) fail("mending", source, EFBIG);
                for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(box.size >> (24 - 8 * i));
            } else {
                header[3] = 1;
                for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<unsigned char>(box.size >> (56 - 8 * i));
            }
            std::memcpy(header + 4, box.type, 4);
            writeAll(out, reinterpret_cast<const char*>(header), static_cast<std::size_t>(box.headerSize), target);
            from += box.headerSize;
        }
        const std::uint64_t to = box.endWithin(file);
        while (from < to) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
            if (!file.read(from, buffer.data(), count)) fail("reading", source, EIO);
            writeAll(out, buffer.data(), count, target);
            from += count;
        }
    }
    if (::fsync(out) != 0) fail("writing", target, errno);
}

// Gives the original a second name beside it, unless it has that name already.
void keepOriginal(const std::filesystem::path& path, const std::filesystem::path& kept) {
    if (::link(path.c_str(), kept.c_str()) == 0) return;
    const int error = errno;
    if (error == EEXIST) {
        // Left by an earlier repair that ended before its rename.
        struct stat original {}, existing {};
        if (::stat(path.c_str(), &original) == 0 && ::stat(kept.c_str(), &existing) == 0 &&
            original.st_dev == existing.st_dev && original.st_ino == existing.st_ino)
            return;
        fail("keeping the original of", path, EEXIST);
    }
    // A file system without hard links: a copy does as well.
    std::error_code copied;
    std::filesystem::copy_file(path, kept, copied);
    if (copied) {
        // A copy cut short by a full disk is no original; it would only be in the way later.
        std::error_code ignored;
        std::filesystem::remove(kept, ignored);
        fail("keeping the original of", path, copied.value());
    }
    syncAndClose(::open(kept.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

std::filesystem::path damagedOriginalPath(const std::filesystem::path& path) {
    return path.parent_path() / (path.stem().string() + ".damaged" + path.extension().string());
}

FragmentedFileRepair repairFragmentedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("opening", path, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("reading", path, errno);
    const InputFile file(fd, static_cast<std::uint64_t>(st.st_size));
    const std::optional<Plan> plan = planRepair(file);
    if (!plan) return FragmentedFileRepair::untouched;
    if (!plan->rebuild) {
        if (!plan->cutAt) return FragmentedFileRepair::untouched;
        if (::ftruncate(fd, static_cast<off_t>(*plan->cutAt)) != 0 || ::fsync(fd) != 0) fail("cutting", path, errno);
        return FragmentedFileRepair::unfinishedTailCut;
    }
    // The repaired file replaces the original in one step, and the original keeps a name of its
    // own first: at every moment both are on disk under some name.
    const std::filesystem::path temporary = rewriteTemporaryPath(path);
    try {
        writePieces(file, *plan, path, temporary);
        keepOriginal(path, damagedOriginalPath(path));
        std::error_code renamed;
        std::filesystem::rename(temporary, path, renamed);
        if (renamed) fail("replacing", path, renamed.value());
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    syncDirectory(path.parent_path());
    return FragmentedFileRepair::rebuilt;
}

}  // namespace platform::media
