#include "platform/defaults/UserDefaults.h"
#include "platform/files/PrivateFiles.h"

#include "platform/http/Base64.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

namespace platform::defaults {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Binary values are kept as {"$data": "<base64>"} so they stay apart from plain strings.
constexpr const char* kDataTag = "$data";

// Identity of the file's current content as far as stat can tell; a rename by another writer
// gives a new inode, so a change is seen even within one timestamp tick.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size,
            std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

[[noreturn]] void throwSystem(const std::string& what, const fs::path& path, int error) {
    throw UserDefaultsError("Could not " + what + " " + path.string() + ": " + std::strerror(error));
}

void writeAll(int fd, const std::string& bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystem("write", path, errno);
        }
        done += std::size_t(n);
    }
}

// Holds an exclusive lock on the file's folder while a change reads the file and writes it
// back, so that another store over the same file (in this process or another) cannot slip a
// write in between and have it overwritten by a stale copy. Best effort: without the lock
// (a file system that has none) the change is made all the same.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

}  // namespace

struct UserDefaults::State {
    fs::path file;
    mutable std::mutex mutex;
    mutable json values = json::object();
    mutable FileStamp loadedStamp;
    mutable bool loadedOnce = false;
    // Set when the file on disk could not be read as a JSON object: it is moved aside before
    // the next write instead of being overwritten, so nothing the user had is silently lost.
    mutable bool fileIsDamaged = false;

    // Re-reads the file when it changed since it was last read or written. Caller holds mutex.
    void refresh() const {
        FileStamp now = stampOf(file);
        if (loadedOnce && now == loadedStamp) return;
        loadedOnce = true;
        loadedStamp = now;
        fileIsDamaged = false;
        values = json::object();
        if (!now.exists) return;
        std::ifstream in(file, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        json parsed = json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
        if (parsed.is_object()) {
            values = std::move(parsed);
        } else {
            fileIsDamaged = true;
        }
    }

    const json* find(std::string_view key) const {
        refresh();
        auto it = values.find(std::string(key));
        return it == values.end() ? nullptr : &*it;
    }

    template <typename Change>
    void modify(Change&& change) {
        std::lock_guard lock(mutex);
        std::error_code ec;
        files::createPrivateFolders(file.parent_path(), ec);
        if (ec) throwSystem("create the folder", file.parent_path(), ec.value());
        FolderLock folderLock(file.parent_path());
        refresh();
        json updated = values;
        change(updated);
        persist(updated);
        values = std::move(updated);
    }

    void persist(const json& updated) {
        std::error_code ec;
        if (fileIsDamaged) {
            fs::path aside = file;
            aside += ".damaged";
            fs::rename(file, aside, ec);  // best effort: a failed move is overwritten below
            fileIsDamaged = false;
        }
        static std::atomic<unsigned> counter{0};
        fs::path temporary = file;
        temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throwSystem("create", temporary, errno);
        try {
            writeAll(fd, updated.dump(2, ' ', false, json::error_handler_t::replace) + "\n", temporary);
            if (::fsync(fd) != 0) throwSystem("flush", temporary, errno);
        } catch (...) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw;
        }
        ::close(fd);
        if (::rename(temporary.c_str(), file.c_str()) != 0) {
            int error = errno;
            ::unlink(temporary.c_str());
            throwSystem("replace", file, error);
        }
        int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        loadedStamp = stampOf(file);
        loadedOnce = true;
    }
};

UserDefaults::UserDefaults(fs::path file) : state_(std::make_unique<State>()) {
    state_->file = std::move(file);
}

UserDefaults::~UserDefaults() = default;

fs::path UserDefaults::standardFile(std::string_view applicationName) {
    fs::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".config";
    } else {
        base = fs::temp_directory_path();
    }
    return base / std::string(applicationName) / "defaults.json";
}

const fs::path& UserDefaults::file() const { return state_->file; }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    const json* v = state_->find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    const json* v = state_->find(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    const json* v = state_->find(key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> UserDefaults::number(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    const json* v = state_->find(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::vector<std::uint8_t>> UserDefaults::data(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    const json* v = state_->find(key);
    if (!v || !v->is_object() || v->size() != 1 || !v->contains(kDataTag)) return std::nullopt;
    const json& encoded = (*v)[kDataTag];
    if (!encoded.is_string()) return std::nullopt;
    return http::base64Decoded(encoded.get<std::string>());
}

bool UserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    return state_->find(key) != nullptr;
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
    state_->modify([&](json& values) { values[std::string(key)] = std::string(value); });
}

void UserDefaults::setBoolean(std::string_view key, bool value) {
    state_->modify([&](json& values) { values[std::string(key)] = value; });
}

void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
    state_->modify([&](json& values) { values[std::string(key)] = value; });
}

void UserDefaults::setNumber(std::string_view key, double value) {
    // JSON has no form for NaN or infinity; nlohmann would silently write null.
    if (!std::isfinite(value)) {
        throw UserDefaultsError("Cannot store a value that is not a finite number under \"" +
                                std::string(key) + "\"");
    }
    state_->modify([&](json& values) { values[std::string(key)] = value; });
}

void UserDefaults::setData(std::string_view key, const std::vector<std::uint8_t>& value) {
    state_->modify([&](json& values) {
        values[std::string(key)] = json{{kDataTag, http::base64Encoded(value)}};
    });
}

void UserDefaults::remove(std::string_view key) {
    state_->modify([&](json& values) { values.erase(std::string(key)); });
}

}  // namespace platform::defaults
