#pragma once
// A whole file mapped read-only, which survives the file being cut or overwritten while it is
// mapped. A read past the end of a file that shrank would end the process with SIGBUS; here the
// pages past the end read as zeros instead, and the mapping remembers that it was damaged, so that
// the reader can fail as for a damaged file once it has read what it needed.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace platform::inference {

class FileMapping {
public:
    // Maps the first `size` bytes (more than 0) of the open file `fd`. Throws std::system_error.
    static std::shared_ptr<const FileMapping> map(int fd, std::size_t size);
    ~FileMapping();

    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Whether a read went past the file's end since it was mapped (the file was cut or replaced in
    // place): what such reads saw is zeros, not the file.
    bool damaged() const;
    // Drops the resident pages inside [offset, offset + bytes); they come back from the file when
    // read again.
    void release(std::size_t offset, std::size_t bytes) const;

private:
    FileMapping(const unsigned char* data, std::size_t size, int slot) : data_(data), size_(size), slot_(slot) {}

    const unsigned char* data_;
    std::size_t size_;
    int slot_;  // in the table the SIGBUS handler reads; -1 when the table was full
};

}  // namespace platform::inference
