#pragma once
// A whole file mapped read-only, which survives the file being cut or overwritten while it is
// mapped. A read past the end of a file that shrank would end the process with SIGBUS; here the
// pages past the end read as zeros instead, and the mapping remembers that it was damaged, so that
// the reader can fail as for a damaged file once it has read what it needed. A file written in place
// shows its new bytes through the mapping without any fault: the mapping notices that by the file's
// size and its modification and change times, which such a write moves.
//
// What is read through a mapping is therefore the file's only if damaged() is still false after the
// reading: readers copy what they keep, then check.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace platform::inference {

class FileMapping {
public:
    // Maps the open file `fd`, whose size the caller found to be `size` (more than 0). Throws
    // std::system_error.
    static std::shared_ptr<const FileMapping> map(int fd, std::size_t size);
    ~FileMapping();

    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Whether the file changed since it was mapped: a read went past its end (it was cut; what such
    // reads saw is zeros), or it was written, cut or lengthened in place (what was read may be of the
    // new bytes or of the old).
    bool damaged() const;
    // Drops the resident pages inside [offset, offset + bytes); they come back from the file when
    // read again.
    void release(std::size_t offset, std::size_t bytes) const;

private:
    struct Stamp {
        long long size = 0, modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0, changedNanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    static bool stampOf(int fd, Stamp& stamp);

    FileMapping(const unsigned char* data, std::size_t size, int slot, int fd, Stamp stamp)
        : data_(data), size_(size), slot_(slot), fd_(fd), stamp_(stamp) {}

    const unsigned char* data_;
    std::size_t size_;
    int slot_;  // in the table the SIGBUS handler reads; -1 when the table was full
    int fd_;    // the mapped file, whatever becomes of its name
    Stamp stamp_;  // as it was when mapped
};

}  // namespace platform::inference
