/*
 * Maps a .nemo file read-only, walks its tar headers once with libarchive to list the regular
 * members, and for a plain tar notes which members lie whole and contiguous inside the mapping.
 * Later reads hand those members out as views into the mapping, or walk the archive again from its
 * start and copy the one member out. Declared sizes are checked against honestContentSize, a
 * per-call maximum and, for the weights, a bound taken from the member's first bytes, each before
 * any buffer grows. The mapping is shared with every in-place MemberData, and checkIntact runs
 * after the listing and after each copied read, so a file changed underneath is reported and its
 * bytes are not used.
 */
#include "platform/nemo/NemoArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include "platform/inference/FileMapping.h"

namespace platform::nemo {

namespace fs = std::filesystem;

namespace {

// Owns one libarchive read handle over bytes already in memory, accepting tar with or without a
// gzip filter; copying is deleted so the handle is freed exactly once.
struct ArchiveReader {
    archive* a = nullptr;
    ArchiveReader(const unsigned char* data, size_t size, const fs::path& path) {
        a = archive_read_new();
        if (!a) throw NemoIOError("Cannot read " + path.string() + ": out of memory");
        archive_read_support_filter_gzip(a);
        archive_read_support_format_tar(a);
        if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) {
            // The destructor does not run for a constructor that throws.
            try {
                fail(path);
            } catch (...) {
                archive_read_free(a);
                throw;
            }
        }
    }
    ~ArchiveReader() {
        if (a) archive_read_free(a);
    }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Turns libarchive's last error on this handle into a NemoFormatError naming the file, with
    // "unknown error" when libarchive gives no message.
    [[noreturn]] void fail(const fs::path& path) const {
        const char* why = archive_error_string(a);
        throw NemoFormatError("The model archive " + path.string() + " is damaged or not a .nemo archive: " +
                              (why ? why : "unknown error"));
    }
    // True when any filter in the handle's chain is something other than none; with only gzip
    // enabled, that means a gzip stream.
    bool compressed() const {
        for (int i = 0; i < archive_filter_count(a); ++i) {
            if (archive_filter_code(a, i) != ARCHIVE_FILTER_NONE) return true;
        }
        return false;
    }
};

// The text after the last '/': "./model_config.yaml" gives "model_config.yaml", a name without '/'
// is returned whole, and one ending in '/' gives "".
std::string baseNameOf(const std::string& name) {
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

NemoArchive NemoArchive::open(const fs::path& file) {
    NemoArchive archive;
    archive.path_ = file;
    // The descriptor is only needed until the mapping exists; every path below closes it,
    // including each throw.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw NemoIOError("Cannot open " + file.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        throw NemoIOError("Cannot read " + file.string() + ": " + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw NemoIOError("Cannot read " + file.string() + ": not a regular file");
    }
    // An empty file is reported as a format error rather than an I/O one, and it is never mapped.
    if (st.st_size == 0) {
        ::close(fd);
        throw NemoFormatError("The model archive " + file.string() + " is empty");
    }
    std::shared_ptr<const inference::FileMapping> mapping;
    try {
        mapping = inference::FileMapping::map(fd, static_cast<size_t>(st.st_size));
    } catch (const std::system_error& e) {
        ::close(fd);
        // The system_error's code is taken as an errno value for the message.
        throw NemoIOError("Cannot map " + file.string() + ": " + std::strerror(e.code().value()));
    }
    ::close(fd);
    archive.data_ = mapping->data();
    archive.size_ = mapping->size();
    archive.mapping_ = mapping;

    // The listing reads the mapped bytes, not the file, so members found in place point into this
    // same mapping.
    ArchiveReader reader(archive.data_, archive.size_, file);
    archive_entry* entry = nullptr;
    const auto tooLarge = [&](const std::string& what) {
        return NemoFormatError("The model archive " + file.string() + " is damaged: " + what +
                               " more than the archive can hold");
    };
    while (true) {
        const int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        // ARCHIVE_WARN counts as a usable header; any other status throws through fail.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) reader.fail(file);
        archive.compressed_ = reader.compressed();
        // Every member is read through (skipped) below: what has come out of the decompression so
        // far is bounded as each member is.
        if (static_cast<uint64_t>(archive_filter_bytes(reader.a, 0)) > archive.honestContentSize()) {
            throw tooLarge("it unpacks to");
        }
        // Directories, links and other entry types are left out of members_, so lookups and reads
        // never see them.
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        Member m;
        m.name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        m.baseName = baseNameOf(m.name);
        // A header without a size counts as an empty member.
        m.size = archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
        // The declared size alone is refused here: in a 100 MB plain tar, a member declaring 200
        // MB throws before anything is read for it.
        if (m.size > archive.honestContentSize()) throw tooLarge(m.name + " declares " + std::to_string(m.size) + " bytes,");
        if (!archive.compressed_) {
            // In a plain tar read from memory, libarchive hands out the member's bytes where they
            // lie; when the whole member comes as one block inside the mapping it can be used in place.
            const void* block = nullptr;
            size_t blockSize = 0;
            la_int64_t blockOffset = 0;
            const int d = archive_read_data_block(reader.a, &block, &blockSize, &blockOffset);
            // No data block at all: only an empty member is in place (offset 0); a non-empty one
            // will be copied on read.
            if (d == ARCHIVE_EOF) {
                m.inPlace = m.size == 0;
            } else if (d == ARCHIVE_OK || d == ARCHIVE_WARN) {
                const auto* b = static_cast<const unsigned char*>(block);
                // In place only when the first block starts at offset 0, covers the whole declared
                // size and lies within the mapping; anything else leaves inPlace false and read
                // copies the member later.
                if (blockOffset == 0 && blockSize == m.size && b >= archive.data_ &&
                    b + blockSize <= archive.data_ + archive.size_) {
                    m.inPlace = true;
                    m.offset = static_cast<size_t>(b - archive.data_);
                }
            } else {
                reader.fail(file);
            }
        }
        // Skipping the rest of the data moves the stream to the next header; in a gzip archive
        // this decompresses through the member, which is what the filter byte count checked above
        // measures.
        if (archive_read_data_skip(reader.a) != ARCHIVE_OK) reader.fail(file);
        archive.members_.push_back(std::move(m));
    }
    // The walk touched mapped pages, so the file is checked for changes before the listing is
    // trusted.
    archive.checkIntact();
    if (archive.members_.empty()) {
        throw NemoFormatError("The model archive " + file.string() + " holds no files");
    }
    return archive;
}

uint64_t NemoArchive::honestContentSize() const {
    // A 100 MB gzip archive may unpack to at most 103,200 MB; a 100 MB plain tar to 100 MB.
    return compressed_ ? static_cast<uint64_t>(size_) * deflateRatio : static_cast<uint64_t>(size_);
}

std::vector<std::string> NemoArchive::memberNames() const {
    std::vector<std::string> names;
    for (const Member& m : members_) names.push_back(m.name);
    return names;
}

// Matches the end of each base name; the set makes one name stored twice count once, while two
// different paths with matching base names are refused as ambiguous.
std::string NemoArchive::findMember(std::string_view suffix) const {
    std::set<std::string> found;
    for (const Member& m : members_) {
        if (endsWith(m.baseName, suffix)) found.insert(m.name);
    }
    if (found.empty()) {
        throw NemoFormatError("The model archive " + path_.string() + " has no " + std::string(suffix));
    }
    if (found.size() > 1) {
        throw NemoFormatError("The model archive " + path_.string() + " has more than one " + std::string(suffix));
    }
    return *found.begin();
}

// "nemo:abc_tokenizer.model" and "dir/abc_tokenizer.model" both resolve to the member whose base
// name is exactly "abc_tokenizer.model"; a reference with an empty base name throws.
std::string NemoArchive::resolveArtifact(std::string_view reference) const {
    std::string_view name = reference;
    if (name.substr(0, 5) == "nemo:") name.remove_prefix(5);
    const std::string base = baseNameOf(std::string(name));
    std::set<std::string> found;
    for (const Member& m : members_) {
        if (m.baseName == base) found.insert(m.name);
    }
    if (base.empty() || found.empty()) {
        throw NemoFormatError("The model archive " + path_.string() + " has no file " + std::string(reference));
    }
    if (found.size() > 1) {
        throw NemoFormatError("The model archive " + path_.string() + " has more than one file " + base);
    }
    return *found.begin();
}

// Whole-member reads are capped at maximumMemberSize (16 MiB) with no bound from the head.
MemberData NemoArchive::read(const std::string& memberName) const { return read(memberName, maximumMemberSize); }

MemberData NemoArchive::read(const std::string& memberName, uint64_t maximumSize, const HeadBound& headBound) const {
    // A name stored twice means the later copy, as tar itself reads it.
    const Member* member = nullptr;
    // After the scan, member is the last copy of the name and ordinal is how many copies there
    // are, so the rescan below stops at that same last copy.
    size_t ordinal = 0;
    for (const Member& m : members_) {
        if (m.name == memberName) {
            member = &m;
            ++ordinal;
        }
    }
    if (!member) throw NemoFormatError("The model archive " + path_.string() + " has no file " + memberName);
    // A declared size is checked before anything is allocated: a small compressed archive (or a
    // sparse member) can declare many gigabytes.
    const auto tooLarge = [&] {
        return NemoFormatError("The model archive " + path_.string() + " is damaged: " + memberName +
                               " is larger than " + std::to_string(maximumSize) + " bytes");
    };
    if (member->size > maximumSize) throw tooLarge();
    if (member->inPlace) {
        return MemberData{data_ + member->offset, static_cast<size_t>(member->size), mapping_, true};
    }
    // The read is sequential, so the copy path walks the archive again from its first header.
    ArchiveReader reader(data_, size_, path_);
    archive_entry* entry = nullptr;
    size_t seen = 0;
    while (true) {
        const int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) reader.fail(path_);
        if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_pathname(entry) ||
            memberName != archive_entry_pathname(entry) || ++seen != ordinal) {
            continue;
        }
        auto buffer = std::make_shared<std::vector<unsigned char>>();
        // With a bound told by the member's first bytes, room for the whole member is made only
        // once they have told it.
        bool bounded = !headBound;
        if (bounded) buffer->reserve(static_cast<size_t>(member->size));
        std::vector<unsigned char> chunk(1 << 20);
        while (true) {
            const la_ssize_t n = archive_read_data(reader.a, chunk.data(), chunk.size());
            if (n < 0) reader.fail(path_);
            if (n == 0) break;
            // More than the header declared (or than may be read) is never held.
            if (static_cast<uint64_t>(n) > std::min(maximumSize, member->size) - buffer->size()) throw tooLarge();
            buffer->insert(buffer->end(), chunk.begin(), chunk.begin() + n);
            if (!bounded) {
                // headBound gives nothing until enough bytes have arrived; once it gives a bound,
                // the declared size is compared once and then the full reservation is made.
                if (const std::optional<uint64_t> most = headBound(buffer->data(), buffer->size())) {
                    if (member->size > *most) {
                        throw NemoFormatError("The model archive " + path_.string() + " is damaged: " + memberName +
                                              " declares " + std::to_string(member->size) +
                                              " bytes, more than its tensors can need (" + std::to_string(*most) +
                                              " bytes)");
                    }
                    bounded = true;
                    buffer->reserve(static_cast<size_t>(member->size));
                }
            }
        }
        // The copy is checked against changes to the file before it is returned.
        checkIntact();
        // Fewer bytes than the header declared means the member was cut short.
        if (buffer->size() != member->size) {
            throw NemoFormatError("The model archive " + path_.string() + " is damaged: " + memberName + " is truncated");
        }
        // The shared vector is the owner, so the returned pointer stays valid as long as any copy
        // of the MemberData lives.
        return MemberData{buffer->data(), buffer->size(), buffer, false};
    }
    // Reached when the rescan never meets the ordinal-th copy of the name seen during open.
    throw NemoFormatError("The model archive " + path_.string() + " is damaged: " + memberName + " cannot be read again");
}

std::string NemoArchive::configText() const {
    // The text is copied out first and the mapping checked afterwards, so a view into a file that
    // changed meanwhile is not returned as the configuration.
    std::string text(read(findMember("model_config.yaml")).text());
    checkIntact();
    return text;
}

inference::TorchCheckpoint NemoArchive::checkpoint() const {
    const std::string where = path_.string() + " (model_weights.ckpt)";
    MemberData weights;
    try {
        // The weights get the larger 16 GiB cap and a head bound from the checkpoint's own tensor
        // list; ModelFileError from that bound or from parsing is rethrown as NemoFormatError with
        // the same message.
        weights = read(findMember("model_weights.ckpt"), maximumWeightsSize,
                       [&](const unsigned char* head, size_t size) {
                           return inference::TorchCheckpoint::sizeBound(head, size, where);
                       });
    } catch (const inference::ModelFileError& e) {
        throw NemoFormatError(e.what());
    }
    try {
        return inference::TorchCheckpoint::read(weights.data, weights.size, weights.owner, where, mapping_);
    } catch (const inference::ModelFileError& e) {
        throw NemoFormatError(e.what());
    }
}

bool NemoArchive::damaged() const { return mapping_->damaged(); }

void NemoArchive::checkIntact() const {
    if (damaged()) throw NemoIOError("The model archive " + path_.string() + " changed while it was read");
}

void NemoArchive::releaseResidentPages() const {
    // Only the mapping of a plain tar holds members in place; a gzip archive's are copies.
    if (data_ && size_ > 0) ::madvise(const_cast<unsigned char*>(data_), size_, MADV_DONTNEED);
}

}  // namespace platform::nemo
