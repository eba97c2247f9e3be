/*
 * Downloads files from a model hub over HTTP into local files, and reads a repository's file list.
 * A download first sends a HEAD request (fileMetadata), which yields the announced size, checksum
 * and etag, taken from the final response or from the hub's own redirect. Impl::download then
 * names a partial file from the etag and picks a byte limit. fetchVerified calls fetchOnce until
 * the partial file is complete, retrying transient failures and resuming with Range requests. It
 * checks the size and checksum, then renames the partial file into place. snapshot lists the
 * repository, keeps names matching glob patterns, and skips files whose stored etag marker shows
 * they are already current.
 */
#include "platform/hub/HubClient.h"
#include "platform/http/HttpClient.h"
#include "platform/http/Url.h"
#include "platform/hub/Sha256.h"
#include "platform/files/PrivateFiles.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace platform::hub {

namespace fs = std::filesystem;

namespace {

// Cap on a listing body kept in memory: 64 << 20 is 67,108,864 bytes; get throws invalidResponse
// as soon as a chunk would pass it.
constexpr std::size_t kMaxListingBytes = 64u << 20;

std::string lowerCase(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127, which a plain char may
    // hold as negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A string of only blanks gives an empty result; for example " 12 \r" becomes "12".
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Strips a weak-validator prefix and the quotes around an etag.
std::string cleanEtag(std::string value) {
    // Trimming comes first so the prefix test sees the value's start; for example ` W/"abc" `
    // becomes `abc`. Quotes are removed only when both ends have one.
    value = trim(value);
    if (value.rfind("W/", 0) == 0) value = value.substr(2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// Exactly 64 hex digits in either case; fileMetadata lowercases the etag before testing it.
bool isSha256Hex(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
               return std::isxdigit(c);
           });
}

// Only plain decimal digits pass, so signs, inner spaces and an empty value give nullopt; a number
// above 2^64-1 makes stoull throw out_of_range, which also gives nullopt.
std::optional<std::uint64_t> parseSize(const std::string& s) {
    std::string t = trim(s);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    try {
        return std::stoull(t);
    } catch (...) {
        return std::nullopt;
    }
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The value of a header as the exchange last gave it: in the final response, else in the
// redirect closest to it. The hub's own redirect carries the X-Linked-* headers.
std::optional<std::string> latestHeader(const http::ResponseHead& head, std::string_view name) {
    // The final response wins; otherwise the redirects are searched from the last one back to the
    // first.
    if (auto value = head.header(name)) return value;
    for (auto redirect = head.redirects.rbegin(); redirect != head.redirects.rend(); ++redirect) {
        if (auto value = redirect->header(name)) return value;
    }
    return std::nullopt;
}

[[noreturn]] void throwCancelled() {
    throw HubError(HubErrorKind::cancelled, "The download was cancelled");
}

// The status is kept in the error so that fetchVerified can decide through isRetryableStatus
// whether to try again.
[[noreturn]] void throwForStatus(long status, const std::string& address) {
    if (status == 404)
        throw HubError(HubErrorKind::notFound,
                       "The model hub has no such file: " + address + " (HTTP 404)", status);
    if (status == 401 || status == 403)
        throw HubError(HubErrorKind::unauthorized,
                       "The model hub refused access to " + address + " (HTTP " +
                           std::to_string(status) + ")",
                       status);
    throw HubError(HubErrorKind::httpStatus,
                   "The model hub answered HTTP " + std::to_string(status) + " for " + address,
                   status);
}

// 408, 429 and every status from 500 up count as transient in fetchVerified's retry loop.
bool isRetryableStatus(long status) { return status == 408 || status == 429 || status >= 500; }

[[noreturn]] void throwFileSystem(const std::string& what, const fs::path& path, int error) {
    throw HubError(HubErrorKind::fileSystem,
                   "Could not " + what + " " + path.string() + ": " + std::strerror(error));
}

[[noreturn]] void throwTransport(const http::TransportError& error, const std::string& address,
                                const std::stop_token& stop) {
    // A transport failure that happens while a stop is requested is reported as a cancellation,
    // whatever its own code.
    if (error.code() == http::TransportErrorCode::cancelled || stop.stop_requested()) throwCancelled();
    throw HubError(HubErrorKind::network, "Could not download " + address + ": " + error.what());
}

std::string sha256OfFile(const fs::path& path, const std::stop_token& stop) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwFileSystem("read", path, errno);
    // The deleter closes the descriptor on every way out, including the throws below.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    detail::Sha256 sha;
    // Reads 1 MiB at a time, and checks stop after each read, so a cancel during hashing of a
    // large file takes effect within one megabyte.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwFileSystem("read", path, errno);
        }
        if (n == 0) break;
        sha.update(std::string_view(buffer.data(), std::size_t(n)));
        if (stop.stop_requested()) throwCancelled();
    }
    return sha.hexDigest();
}

std::uint64_t fileSize(const fs::path& path) {
    struct stat st {};
    // A missing file reads as 0 bytes, so missing and empty look the same here; callers that must
    // tell them apart also check fs::exists.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return std::uint64_t(st.st_size);
}

void fsyncDirectory(const fs::path& dir) {
    // Syncing the folder makes the earlier rename durable; a folder that cannot be opened is
    // skipped without an error.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A short, file-name-safe tag that keeps the partial files of different contents apart.
std::string partialTag(const std::string& key) {
    // These are the standard 64-bit FNV-1a offset basis and prime; the hash prints as 16
    // zero-padded hex digits, and the buffer holds 17 bytes to leave room for the terminator.
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Names from a listing become local paths: only plain relative paths are accepted, so a
// listing cannot make a download write outside the repository folder.
bool isSafeRelativePath(const std::string& name) {
    // An empty name, an absolute path, a NUL or a backslash is refused before the parts are
    // examined.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos ||
        name.find('\\') != std::string::npos)
        return false;
    std::stringstream parts(name);
    std::string part;
    // "a/../b" fails at "..", and "a//b" fails at its empty part; getline never yields a trailing
    // empty part, so "dir/" passes this loop and is refused by the final check.
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return name.back() != '/';
}

// Writes the body of the final 2xx response into the partial file, starting over when the
// server ignores the Range request.
struct BodySink {
    int fd = -1;
    fs::path path;
    std::string address;
    // The offset asked for in the Range header, or 0 when no Range was sent.
    std::uint64_t requestedOffset = 0;
    // Starts at the partial file's existing length; it is reset to 0 when the server sends the
    // whole file.
    std::uint64_t written = 0;  // bytes in the partial file
    std::optional<std::uint64_t> totalSize;
    // The file may not grow past `limit`; `tooLong` is the failure's text when it would.
    std::uint64_t limit = 0;
    std::string tooLong;
    const ProgressHandler* progress = nullptr;
    // Stays 0 until a response head arrives; fetchOnce reads 0 as a failure that came before any
    // response.
    int status = 0;
    std::uint64_t total = 0;  // the size the file will have; 0 while unknown
    // Starts below 0 so that the first report with a known total always passes the threshold.
    double lastReported = -1;

    // A status outside 2xx is only recorded, so write drops that body and fetchOnce later reports
    // the status.
    void begin(const http::ResponseHead& head) {
        status = head.status;
        if (!isSuccess(status)) return;  // an error page: nothing of it is written
        std::uint64_t base = 0;          // bytes in the file before this response's body
        if (status == 206) {
            // "bytes START-END/TOTAL": the part must start where the partial file ends.
            const std::string range = head.header("Content-Range").value_or("");
            // For "bytes 100-199/200" the space is at 5 and the dash at 9, which gives start
            // "100". A missing or odd header leaves start empty; the file is then emptied, so the
            // retry asks for no Range.
            auto space = range.find(' ');
            auto dash = range.find('-');
            std::optional<std::uint64_t> start;
            if (space != std::string::npos && dash != std::string::npos && dash > space)
                start = parseSize(range.substr(space + 1, dash - space - 1));
            if (!start || *start != requestedOffset) {
                // The server sent another part than asked for: drop what we have and start over.
                if (::ftruncate(fd, 0) != 0) throwFileSystem("write", path, errno);
                throw HubError(HubErrorKind::network, "The model hub sent an unexpected part of " + address);
            }
            // Only here does the body continue the existing bytes; every other success status
            // rewrites the file from offset 0.
            base = requestedOffset;
        } else {
            // The whole file again (perhaps empty): start over.
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) throwFileSystem("write", path, errno);
            written = 0;
        }
        // With no announced size, the total is derived from the response. Resuming at 100 with
        // Content-Length 100 gives a total of 200.
        total = totalSize.value_or(0);
        const auto length = parseSize(head.header("Content-Length").value_or(""));
        // The room left is computed as limit minus min(limit, base) so the unsigned subtraction
        // never wraps. With a limit of 1000, a base of 900 and a length of 200, only 100 bytes are
        // left, so it throws.
        if (length && *length > limit - std::min(limit, base)) throwTooLong();
        if (!total && length) total = base + *length;
    }

    [[noreturn]] void throwTooLong() const {
        throw HubError(HubErrorKind::integrity, tooLong);
    }

    void write(std::string_view data) {
        if (!isSuccess(status)) return;
        const std::size_t bytes = data.size();
        // Nothing past the limit reaches the disk: a server that sends without end must not fill it.
        if (bytes > limit - std::min(limit, written)) throwTooLong();
        // Loops because write may store fewer bytes than asked, and retries when a signal
        // interrupts it.
        while (!data.empty()) {
            ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throwFileSystem("write", path, errno);
            }
            data.remove_prefix(std::size_t(n));
        }
        written += bytes;
        report();
    }

    // Reports only when the fraction grew by at least 0.001 since the last report, or first
    // reaches 1.0. Nothing is reported while the total is unknown.
    void report() {
        if (!progress || !*progress || !total) return;
        double fraction = std::min(1.0, double(written) / double(total));
        if (fraction - lastReported >= 0.001 || (fraction >= 1.0 && lastReported < 1.0)) {
            lastReported = fraction;
            (*progress)(fraction);
        }
    }
};

}  // namespace

// Static helpers that read the client's private settings_.
struct HubClient::Impl {
    // The most a download may write, and the failure's text when the server sends more.
    struct Limit {
        std::uint64_t bytes;
        std::string tooLong;
    };

    // Timeouts are set only when the setting is positive; zero or less keeps the HTTP client's own
    // defaults.
    static http::Request request(const HubClient& client, std::string method, const std::string& address) {
        const HubSettings& s = client.settings_;
        http::Request request;
        request.method = std::move(method);
        request.url = address;
        request.followRedirects = true;
        request.userAgent = s.userAgent;
        if (s.connectTimeoutSeconds > 0) request.connectTimeout = std::chrono::seconds(s.connectTimeoutSeconds);
        if (s.stallTimeoutSeconds > 0) request.idleTimeout = std::chrono::seconds(s.stallTimeoutSeconds);
        // The HTTP client sends this to the hub's own host only, never to redirect targets elsewhere.
        if (!s.accessToken.empty()) request.headers.emplace_back("Authorization", "Bearer " + s.accessToken);
        return request;
    }

    // One GET of `address` into `partial`, resuming from its current size. Returns normally when
    // the body arrived completely; throws HubError otherwise (network errors are retryable).
    static void fetchOnce(const HubClient& client, const std::string& address, const fs::path& partial,
                          const FileMetadata& meta, const Limit& limit, const ProgressHandler& progress,
                          const std::stop_token& stop) {
        int fd = files::openPrivateFile(partial, O_WRONLY);
        if (fd < 0) throwFileSystem("create", partial, errno);
        std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
        // Bytes kept from before cannot be checked without a size or checksum: start from zero.
        if (!meta.size && !meta.sha256 && ::ftruncate(fd, 0) != 0) throwFileSystem("write", partial, errno);
        // The file's current length is the resume point: a 4096-byte partial file asks for
        // "bytes=4096-".
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) throwFileSystem("write", partial, errno);

        http::Request get = request(client, "GET", address);
        if (end > 0) get.headers.emplace_back("Range", "bytes=" + std::to_string(end) + "-");
        BodySink sink;
        sink.fd = fd;
        sink.path = partial;
        sink.address = address;
        sink.requestedOffset = std::uint64_t(end);
        sink.written = std::uint64_t(end);
        sink.totalSize = meta.size;
        sink.limit = limit.bytes;
        sink.tooLong = limit.tooLong;
        sink.progress = &progress;
        try {
            // begin receives the response head and write each body chunk; a HubError thrown by the
            // sink leaves this call unchanged, since only TransportError is caught.
            http::Client().stream(
                get, [&](const http::ResponseHead& head) { sink.begin(head); },
                [&](std::string_view data) { sink.write(data); }, stop);
        } catch (const http::TransportError& error) {
            // An error page cut short is told by its status below.
            if (isSuccess(sink.status) || sink.status == 0 || stop.stop_requested())
                throwTransport(error, address, stop);
        }
        if (stop.stop_requested()) throwCancelled();
        // A 416 without a Range header is an ordinary error status and reaches throwForStatus.
        if (sink.status == 416 && end > 0) {
            // Nothing left to send from this offset: the partial file is as long as the file,
            // or longer. Verification decides; a longer file is dropped below.
            return;
        }
        if (!isSuccess(sink.status)) throwForStatus(sink.status, address);
        // The bytes are flushed before returning, so what is verified and renamed later is on
        // disk.
        if (::fsync(fd) != 0) throwFileSystem("write", partial, errno);
        // Sends a final 1.0 even when no total was known and the sink never reported.
        if (progress) progress(1.0);
    }

    // Precedence: the size from the HEAD request, then the listed size, then the setting
    // largestUnannouncedDownload. The text reads, for example, "is longer than the 5000 bytes the
    // model hub announced".
    static Limit limitFor(const HubClient& client, const fs::path& destination, const FileMetadata& meta,
                          std::optional<std::uint64_t> listedSize) {
        const auto limit = [&](std::uint64_t bytes, const std::string& source) {
            return Limit{bytes, "The downloaded file " + destination.filename().string() + " is longer than the " +
                                    std::to_string(bytes) + " bytes " + source};
        };
        if (meta.size) return limit(*meta.size, "the model hub announced");
        if (listedSize) return limit(*listedSize, "the model hub's file list gives");
        return limit(client.settings_.largestUnannouncedDownload, "a model file may have");
    }

    static void download(const HubClient& client, const std::string& address, const fs::path& destination,
                         const FileMetadata& meta, std::optional<std::uint64_t> listedSize,
                         const ProgressHandler& progress, const std::stop_token& stop) {
        // Checks stop before any folder or file is touched.
        if (stop.stop_requested()) throwCancelled();
        std::error_code ec;
        if (destination.has_parent_path()) {
            files::createPrivateFolders(destination.parent_path(), ec);
            if (ec) throwFileSystem("create the folder", destination.parent_path(), ec.value());
        }
        fs::path partial = destination;
        // Gives for example "model.bin.<16 hex digits>.incomplete". Keying on the etag stops new
        // content from resuming a partial file of old content; the address is used when no etag is
        // known.
        partial += "." + partialTag(meta.etag.empty() ? address : meta.etag) + ".incomplete";

        const Limit limit = limitFor(client, destination, meta, listedSize);
        try {
            // Network, status and cancellation failures keep the partial file, so a later call can
            // resume it.
            fetchVerified(client, address, destination, partial, meta, limit, progress, stop);
        } catch (const HubError& e) {
            // What is left cannot become the file: it must not keep taking space on a disk that
            // also holds the recordings and the library.
            if (e.kind() == HubErrorKind::fileSystem || e.kind() == HubErrorKind::integrity) {
                std::error_code ignored;
                fs::remove(partial, ignored);
            }
            throw;
        }
    }

    // Fetches into `partial` until it is complete and matches what the hub announced, then
    // renames it into place.
    static void fetchVerified(const HubClient& client, const std::string& address, const fs::path& destination,
                              const fs::path& partial, const FileMetadata& meta, const Limit& limit,
                              const ProgressHandler& progress, const std::stop_token& stop) {
        std::error_code ec;
        // An empty or missing partial file cannot hold bytes of older content. When it is not
        // empty, one fresh restart is allowed below.
        bool restartedFromScratch = fileSize(partial) == 0;
        for (;;) {
            int attempt = 0;
            bool tooLong = false;
            for (;;) {
                ++attempt;
                // A partial file longer than the announced size cannot be resumed and is emptied;
                // the error code is ignored because the file may not exist.
                if (meta.size && fileSize(partial) > *meta.size) fs::resize_file(partial, 0, ec);
                // The file already has the announced size, so no request is needed. fs::exists is
                // checked because a missing file also reads as 0 bytes and an announced size may
                // be 0.
                if (meta.size && fs::exists(partial) && fileSize(partial) == *meta.size) break;
                try {
                    fetchOnce(client, address, partial, meta, limit, progress, stop);
                    break;
                } catch (const HubError& e) {
                    // Resumed bytes of older content can make the rest too long: one fresh try.
                    if (e.kind() == HubErrorKind::integrity && !restartedFromScratch) {
                        tooLong = true;
                        break;
                    }
                    bool retryable = e.kind() == HubErrorKind::network ||
                                     (e.kind() == HubErrorKind::httpStatus && isRetryableStatus(e.httpStatus()));
                    // At least one try is made; with attempts set to 3, a third failure is thrown.
                    if (!retryable || attempt >= std::max(1, client.settings_.attempts)) throw;
                    // Short pause before resuming; long enough for a briefly overloaded server.
                    for (int i = 0; i < attempt * 2 && !stop.stop_requested(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (stop.stop_requested()) throwCancelled();
                }
            }
            std::string problem;
            // Checks run in order: too long, wrong size, then the checksum, which is computed only
            // when the size matches or is unknown.
            std::uint64_t size = fileSize(partial);
            if (tooLong) {
                problem = "is longer than announced";
            } else if (meta.size && size != *meta.size) {
                problem = "has " + std::to_string(size) + " bytes instead of the " +
                          std::to_string(*meta.size) + " the model hub announced";
            } else if (meta.sha256 && sha256OfFile(partial, stop) != *meta.sha256) {
                problem = "does not match the model hub's checksum";
            }
            if (problem.empty()) break;
            // The outer loop starts again with the attempt count back at 0. A second failure
            // throws integrity, and download then removes the partial file.
            fs::remove(partial, ec);
            if (restartedFromScratch) {
                throw HubError(HubErrorKind::integrity,
                               "The downloaded file " + destination.filename().string() + " " + problem);
            }
            // The bytes kept from an earlier attempt may belong to older content: one fresh try.
            restartedFromScratch = true;
        }
        // The partial file sits in the destination's folder, so rename replaces the destination in
        // one step on the same file system.
        if (::rename(partial.c_str(), destination.c_str()) != 0)
            throwFileSystem("move the download to", destination, errno);
        fsyncDirectory(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());
    }

    // Reads a whole response into memory, up to kMaxListingBytes. Unlike fetchOnce, every
    // transport failure is thrown, and an error status is raised after its body has been read.
    static std::string get(const HubClient& client, const std::string& address, const std::stop_token& stop) {
        std::string body;
        int status = 0;
        try {
            http::Client().stream(
                request(client, "GET", address), [&](const http::ResponseHead& head) { status = head.status; },
                [&](std::string_view data) {
                    if (body.size() + data.size() > kMaxListingBytes)
                        throw HubError(HubErrorKind::invalidResponse,
                                       "The model hub's answer for " + address + " is too large");
                    body.append(data);
                },
                stop);
        } catch (const http::TransportError& error) {
            throwTransport(error, address, stop);
        }
        if (stop.stop_requested()) throwCancelled();
        if (!isSuccess(status)) throwForStatus(status, address);
        return body;
    }
};

HubClient::HubClient(HubSettings settings) : settings_(std::move(settings)) {
    // Trailing slashes are dropped so that the joins in fileAddress and listFileEntries never
    // produce "//".
    while (!settings_.baseAddress.empty() && settings_.baseAddress.back() == '/')
        settings_.baseAddress.pop_back();
}

HubClient::~HubClient() = default;

// Each segment is encoded separately so that slashes stay as separators; getline drops a trailing
// empty segment, so "a/" becomes "a".
static std::string escapePath(const std::string& path) {
    std::string out;
    std::stringstream parts(path);
    std::string part;
    bool first = true;
    while (std::getline(parts, part, '/')) {
        if (!first) out += '/';
        first = false;
        out += http::percentEncoded(part);
    }
    return out;
}

std::string HubClient::fileAddress(const std::string& repository, const std::string& path,
                                   const std::string& revision) const {
    return settings_.baseAddress + "/" + escapePath(repository) + "/resolve/" + escapePath(revision) +
           "/" + escapePath(path);
}

// A repository name with a slash gives nested folders under downloadBase/models.
fs::path HubClient::repositoryFolder(const fs::path& downloadBase, const std::string& repository) {
    return downloadBase / "models" / repository;
}

std::vector<std::string> HubClient::listFiles(const std::string& repository, const std::string& revision,
                                              std::stop_token stop) const {
    std::vector<std::string> names;
    for (ListedFile& file : listFileEntries(repository, revision, stop)) names.push_back(std::move(file.path));
    return names;
}

std::vector<ListedFile> HubClient::listFileEntries(const std::string& repository, const std::string& revision,
                                                   std::stop_token stop) const {
    // "blobs" asks the hub for every file's size as well.
    std::string address = settings_.baseAddress + "/api/models/" + escapePath(repository) + "/revision/" +
                          escapePath(revision) + "?blobs=true";
    return parseFileEntries(repository, Impl::get(*this, address, stop));
}

std::vector<std::string> HubClient::parseFileList(const std::string& repository, const std::string& body) {
    std::vector<std::string> names;
    for (ListedFile& file : parseFileEntries(repository, body)) names.push_back(std::move(file.path));
    return names;
}

std::vector<ListedFile> HubClient::parseFileEntries(const std::string& repository, const std::string& body) {
    // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object
    // and so throws invalidResponse.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("siblings") || !json["siblings"].is_array())
        throw HubError(HubErrorKind::invalidResponse, "The model hub's file list for " + repository + " is not readable");
    std::vector<ListedFile> files;
    for (const auto& sibling : json["siblings"]) {
        // One malformed entry makes the whole list unreadable; a size that is missing or not an
        // unsigned number is left empty.
        if (!sibling.is_object() || !sibling.contains("rfilename") || !sibling["rfilename"].is_string())
            throw HubError(HubErrorKind::invalidResponse, "The model hub's file list for " + repository + " is not readable");
        ListedFile file{sibling["rfilename"].get<std::string>(), std::nullopt};
        if (auto size = sibling.find("size"); size != sibling.end() && size->is_number_unsigned())
            file.size = size->get<std::uint64_t>();
        files.push_back(std::move(file));
    }
    return files;
}

FileMetadata HubClient::fileMetadata(const std::string& address, std::stop_token stop) const {
    http::Response response;
    try {
        response = http::Client().send(Impl::request(*this, "HEAD", address), stop);
    } catch (const http::TransportError& error) {
        throwTransport(error, address, stop);
    }
    if (stop.stop_requested()) throwCancelled();
    FileMetadata meta;
    // The hub's own redirect announces a large file (X-Linked-*); the storage it points to may
    // refuse a HEAD request for an address signed for GET only, and need not be asked.
    const bool announcedByHub = std::any_of(response.redirects.begin(), response.redirects.end(), [](auto& r) {
        return r.header("X-Linked-Size") || r.header("X-Linked-Etag");
    });
    if (!announcedByHub) {
        // The empty metadata has no size, checksum or etag, so fetchOnce restarts from zero and
        // snapshot never treats the file as current.
        if (response.status == 405 || response.status == 501) return meta;  // no HEAD support: download unverified
        if (!isSuccess(response.status)) throwForStatus(response.status, address);
    }
    meta.size = parseSize(latestHeader(response, "X-Linked-Size").value_or(""));
    // Content-Length is trusted only from a 2xx final response, since an error page's length says
    // nothing about the file.
    if (!meta.size && isSuccess(response.status)) meta.size = parseSize(response.header("Content-Length").value_or(""));
    const std::string linkedEtag = cleanEtag(latestHeader(response, "X-Linked-Etag").value_or(""));
    const std::string linked = lowerCase(linkedEtag);
    // A linked etag of exactly 64 hex digits is used as the checksum in lower case; the etag
    // itself keeps its original case.
    if (isSha256Hex(linked)) meta.sha256 = linked;
    if (!linkedEtag.empty()) meta.etag = linkedEtag;
    else if (isSuccess(response.status)) meta.etag = cleanEtag(response.header("ETag").value_or(""));
    return meta;
}

void HubClient::downloadFile(const std::string& repository, const std::string& path,
                             const fs::path& destination, const ProgressHandler& progress,
                             std::stop_token stop, const std::string& revision) const {
    const std::string address = fileAddress(repository, path, revision);
    const FileMetadata meta = fileMetadata(address, stop);
    std::optional<std::uint64_t> listedSize;
    // The listing is fetched only when HEAD gave no size. A path that is not listed leaves
    // listedSize empty.
    if (!meta.size) {
        // Without an announced size the listing's size bounds the download; a listing that cannot
        // be had leaves the general limit.
        try {
            for (const ListedFile& file : listFileEntries(repository, revision, stop))
                if (file.path == path) listedSize = file.size;
        } catch (const HubError& e) {
            if (e.kind() == HubErrorKind::cancelled) throw;
        }
    }
    Impl::download(*this, address, destination, meta, listedSize, progress, stop);
}

void HubClient::downloadAddress(const std::string& address, const fs::path& destination,
                                const ProgressHandler& progress, std::stop_token stop) const {
    // No listing is consulted here, so the limit comes from the announced size or the general
    // setting.
    FileMetadata meta = fileMetadata(address, stop);
    Impl::download(*this, address, destination, meta, std::nullopt, progress, stop);
}

fs::path HubClient::snapshot(const std::string& repository, const fs::path& downloadBase,
                             const std::vector<std::string>& patterns, const ProgressHandler& progress,
                             std::stop_token stop, const std::string& revision) const {
    fs::path folder = repositoryFolder(downloadBase, repository);
    std::vector<ListedFile> wanted;
    for (ListedFile& file : listFileEntries(repository, revision, stop)) {
        const std::string& name = file.path;
        // fnmatch with flags 0 lets '*' match '/' as well, so "*.json" also selects
        // "sub/config.json"; an empty pattern list selects nothing.
        bool matches = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
            return ::fnmatch(p.c_str(), name.c_str(), 0) == 0;
        });
        if (!matches) continue;
        // Every matching name is checked before any download starts, so one unsafe name stops the
        // whole snapshot.
        if (!isSafeRelativePath(name))
            throw HubError(HubErrorKind::invalidResponse,
                           "The model hub lists a file with an unsafe name: " + name);
        wanted.push_back(std::move(file));
    }
    // At least 1, so an empty selection never divides by zero.
    const double count = double(std::max<std::size_t>(1, wanted.size()));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::string& name = wanted[i].path;
        std::string address = fileAddress(repository, name, revision);
        fs::path destination = folder / name;
        fs::path marker = folder / ".cache" / "hub" / (name + ".etag");
        FileMetadata meta = fileMetadata(address, stop);
        std::string stored;
        if (std::ifstream in(marker); in) std::getline(in, stored);
        // A file counts as current only with a non-empty etag equal to the stored marker, an
        // existing destination, and the announced size when one is known.
        bool current = !meta.etag.empty() && stored == meta.etag && fs::exists(destination) &&
                       (!meta.size || fileSize(destination) == *meta.size);
        if (!current) {
            ProgressHandler perFile;
            if (progress)
                perFile = [&, i](double f) { progress((double(i) + f) / count); };
            Impl::download(*this, address, destination, meta, wanted[i].size, perFile, stop);
            std::error_code ec;
            files::createPrivateFolders(marker.parent_path(), ec);
            // The marker is written only after a successful download; a marker that cannot be
            // written only means the file is fetched again next time.
            if (const int fd = files::openPrivateFile(marker, O_WRONLY | O_TRUNC); fd >= 0) {
                const std::string line = meta.etag + "\n";
                [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
                ::close(fd);
            }
        }
        // Skipped files advance the progress too, so the value climbs steadily.
        if (progress) progress(double(i + 1) / count);
    }
    // An empty selection still ends with a report of 1.0.
    if (progress && wanted.empty()) progress(1.0);
    return folder;
}

}  // namespace platform::hub
