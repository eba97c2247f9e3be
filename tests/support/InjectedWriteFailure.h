#pragma once

// Test helper: a full disk under one folder, from a chosen write on. While an injection lives,
// the writes of this process (write, pwrite and pwritev, as the recorder's muxer and SQLite make
// them) to files below its folder are counted, and from the `failAt`-th on every one fails with
// ENOSPC, as on a disk that has filled up. The counting program links InjectedWriteFailure.cpp,
// which stands in for those functions of the C library.

#include <filesystem>

namespace kestu::testing {

class InjectedWriteFailure {
public:
    // How the first failing write fails: at once, or as the write that fills a real disk does,
    // writing the first half of its bytes and reporting that many (the caller's next write then
    // fails). Only write and pwrite write half; writev fails at once.
    enum class FirstFailure { nothingWritten, halfWritten };

    // failAt 0 only counts.
    InjectedWriteFailure(const std::filesystem::path& folder, long failAt,
                         FirstFailure first = FirstFailure::nothingWritten);
    ~InjectedWriteFailure();
    InjectedWriteFailure(const InjectedWriteFailure&) = delete;
    InjectedWriteFailure& operator=(const InjectedWriteFailure&) = delete;

    // The writes below the folder so far, failed ones included.
    long writes() const;
    // Whether a write has failed.
    bool failed() const;
};

}  // namespace kestu::testing
