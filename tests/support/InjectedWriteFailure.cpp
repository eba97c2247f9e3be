/*
 * Replaces the C library's write, pwrite, pwrite64 and writev in this process so that a test can
 * make writes below one folder fail with ENOSPC. The constructor sets shared globals (folder,
 * first failing write, counters) and arms them. Each replacement asks outcomeNow, which finds the
 * descriptor's path through /proc/self/fd, counts writes under the folder and decides: pass to the
 * kernel, write half, or fail. Only one injection can be armed at a time, and the destructor
 * disarms it.
 */
#include "support/InjectedWriteFailure.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// Every write checks this first, so an unarmed process pays one atomic load per write; exchange in
// the constructor also refuses a second live injection.
std::atomic<bool> armed{false};
std::mutex settingsMutex;
std::string folder;  // with a trailing slash
std::atomic<long> failAt{0};
std::atomic<long> writeCount{0};
std::atomic<bool> failedOnce{false};
std::atomic<bool> firstWritesHalf{false};

enum class Outcome { written, failed, halfWritten };

// What becomes of this write; counts it when it goes below the folder.
Outcome outcomeNow(int fd) {
    if (!armed.load(std::memory_order_acquire)) return Outcome::written;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return Outcome::written;
    const std::string path(target, static_cast<std::size_t>(length));
    {
        std::lock_guard lock(settingsMutex);
        // The trailing slash makes the prefix match whole folder names: with folder /tmp/a/, a
        // file in /tmp/ab is not counted.
        if (path.compare(0, folder.size(), folder) != 0) return Outcome::written;
    }
    // Counting starts at 1. With failAt 3, writes 1 and 2 go through and the third and every later
    // one fails.
    const long count = writeCount.fetch_add(1) + 1;
    const long first = failAt.load();
    if (first <= 0 || count < first) return Outcome::written;
    // exchange lets only the first failing write, even across threads, become the half write.
    const bool firstFailure = !failedOnce.exchange(true);
    return firstFailure && firstWritesHalf ? Outcome::halfWritten : Outcome::failed;
}

bool failsNow(int fd) { return outcomeNow(fd) != Outcome::written; }

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    switch (outcomeNow(fd)) {
    case Outcome::written: break;
    // syscall goes straight to the kernel; calling ::write here would land back in this override.
    case Outcome::halfWritten: return ::syscall(SYS_write, fd, data, size / 2);
    case Outcome::failed: errno = ENOSPC; return -1;
    }
    return ::syscall(SYS_write, fd, data, size);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    switch (outcomeNow(fd)) {
    case Outcome::written: break;
    case Outcome::halfWritten: return ::syscall(SYS_pwrite64, fd, data, size / 2, offset);
    case Outcome::failed: errno = ENOSPC; return -1;
    }
    return ::syscall(SYS_pwrite64, fd, data, size, offset);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) { return pwrite64(fd, data, size, offset); }

ssize_t writev(int fd, const struct iovec* vectors, int count) {
    // Both failure outcomes fail here, so writev never writes half.
    if (failsNow(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return ::syscall(SYS_writev, fd, vectors, count);
}

}  // extern "C"

namespace kestu::testing {

InjectedWriteFailure::InjectedWriteFailure(const std::filesystem::path& target, long first, FirstFailure how) {
    if (armed.exchange(true)) throw std::logic_error("one write failure at a time");
    std::lock_guard lock(settingsMutex);
    // weakly_canonical gives an absolute path with links resolved, which matches the form readlink
    // reports for open descriptors.
    folder = std::filesystem::weakly_canonical(target).string() + "/";
    failAt = first;
    writeCount = 0;
    failedOnce = false;
    firstWritesHalf = how == FirstFailure::halfWritten;
}

InjectedWriteFailure::~InjectedWriteFailure() { armed = false; }

long InjectedWriteFailure::writes() const { return writeCount.load(); }

bool InjectedWriteFailure::failed() const { return failedOnce.load(); }

}  // namespace kestu::testing
