#include "platform/inference/FileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace platform::inference {

namespace {

// The mappings the SIGBUS handler knows. The handler reads the table without a lock (a signal
// handler may take none): a slot's range is published with release stores after it is filled, and
// cleared before the range is unmapped.
struct Slot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> damaged{false};
};

constexpr int kSlots = 256;
std::array<Slot, kSlots> slots;
std::mutex slotsMutex;  // for taking and freeing slots; never in the handler
std::array<bool, kSlots> taken{};
struct sigaction previousAction {};

void restoreDefaultAction(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
}

void onBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= end) continue;
        // The file ends before this page: zeros in its place, and in the place of every page
        // after it, so that the read that faulted goes on.
        const std::uintptr_t page = address & ~(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
        void* replaced = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (replaced == MAP_FAILED) break;
        slot.damaged.store(true, std::memory_order_relaxed);
        return;
    }
    // Not one of ours: as it would have been without this handler.
    if (previousAction.sa_flags & SA_SIGINFO) {
        if (previousAction.sa_sigaction) {
            previousAction.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    // The fault happens again on return, now with the default action: the process ends as it would have.
    restoreDefaultAction(signal);
}

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousAction);
    });
}

}  // namespace

bool FileMapping::stampOf(int fd, Stamp& stamp) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    stamp = {static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
             static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
             static_cast<long long>(st.st_ctim.tv_nsec)};
    return true;
}

std::shared_ptr<const FileMapping> FileMapping::map(int fd, std::size_t size) {
    installHandler();
    // The stamp before the mapping: a write in between shows as a change.
    Stamp stamp;
    if (!stampOf(fd, stamp)) throw std::system_error(errno, std::generic_category(), "fstat");
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        const int e = errno;
        ::close(kept);
        throw std::system_error(e, std::generic_category(), "mmap");
    }
    int slot = -1;
    {
        std::lock_guard lock(slotsMutex);
        for (int i = 0; i < kSlots; ++i) {
            if (taken[static_cast<std::size_t>(i)]) continue;
            taken[static_cast<std::size_t>(i)] = true;
            slot = i;
            break;
        }
    }
    if (slot >= 0) {
        Slot& s = slots[static_cast<std::size_t>(slot)];
        s.damaged.store(false, std::memory_order_relaxed);
        s.end.store(reinterpret_cast<std::uintptr_t>(p) + size, std::memory_order_release);
        s.begin.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_release);
    }
    return std::shared_ptr<const FileMapping>(new FileMapping(static_cast<const unsigned char*>(p), size, slot, kept, stamp));
}

FileMapping::~FileMapping() {
    if (slot_ >= 0) {
        Slot& s = slots[static_cast<std::size_t>(slot_)];
        s.begin.store(0, std::memory_order_release);
        s.end.store(0, std::memory_order_release);
    }
    ::munmap(const_cast<unsigned char*>(data_), size_);
    ::close(fd_);
    if (slot_ >= 0) {
        std::lock_guard lock(slotsMutex);
        taken[static_cast<std::size_t>(slot_)] = false;
    }
}

bool FileMapping::damaged() const {
    if (slot_ >= 0 && slots[static_cast<std::size_t>(slot_)].damaged.load(std::memory_order_relaxed)) return true;
    // A size other than the one mapped: the file changed between the caller's look at it and the mapping.
    if (stamp_.size != static_cast<long long>(size_)) return true;
    Stamp now;
    return !stampOf(fd_, now) || now != stamp_;
}

void FileMapping::release(std::size_t offset, std::size_t bytes) const {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t begin = (offset + page - 1) / page * page;
    const std::size_t end = std::min(size_, offset + bytes) / page * page;
    if (end > begin) ::madvise(const_cast<unsigned char*>(data_) + begin, end - begin, MADV_DONTNEED);
}

}  // namespace platform::inference
