#include "platform/hub/HubClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace platform::hub {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxListingBytes = 64u << 20;
constexpr std::size_t kMaxErrorBodyBytes = 4096;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowerCase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Strips a weak-validator prefix and the quotes around an etag.
std::string cleanEtag(std::string value) {
    value = trim(value);
    if (value.rfind("W/", 0) == 0) value = value.substr(2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

bool isSha256Hex(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
               return std::isxdigit(c);
           });
}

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

// The headers of one exchange. Redirects produce several responses; the hub's own redirect
// carries the X-Linked-* headers, the final response the body's own headers.
struct ResponseHeaders {
    std::optional<std::uint64_t> linkedSize;
    std::string linkedEtag;
    // Of the latest response only:
    std::optional<std::uint64_t> contentLength;
    std::string etag;
    std::string contentRange;

    void line(const std::string& raw) {
        if (raw.rfind("HTTP/", 0) == 0) {  // a new response starts
            contentLength.reset();
            etag.clear();
            contentRange.clear();
            return;
        }
        auto colon = raw.find(':');
        if (colon == std::string::npos) return;
        std::string name = lowerCase(trim(raw.substr(0, colon)));
        std::string value = trim(raw.substr(colon + 1));
        if (name == "x-linked-size") linkedSize = parseSize(value);
        else if (name == "x-linked-etag") linkedEtag = cleanEtag(value);
        else if (name == "content-length") contentLength = parseSize(value);
        else if (name == "etag") etag = cleanEtag(value);
        else if (name == "content-range") contentRange = value;
    }
};

std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<ResponseHeaders*>(user)->line(std::string(data, size * count));
    return size * count;
}

struct CurlHandle {
    CURL* handle;
    curl_slist* headers = nullptr;
    CurlHandle() : handle(curl_easy_init()) {
        if (!handle) throw HubError(HubErrorKind::network, "Could not start an HTTP transfer");
    }
    ~CurlHandle() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(handle);
    }
};

struct StopCheck {
    std::stop_token stop;
};

int stopCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<StopCheck*>(user)->stop.stop_requested() ? 1 : 0;
}

[[noreturn]] void throwCancelled() {
    throw HubError(HubErrorKind::cancelled, "The download was cancelled");
}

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

bool isRetryableStatus(long status) { return status == 408 || status == 429 || status >= 500; }

[[noreturn]] void throwFileSystem(const std::string& what, const fs::path& path, int error) {
    throw HubError(HubErrorKind::fileSystem,
                   "Could not " + what + " " + path.string() + ": " + std::strerror(error));
}

std::string sha256OfFile(const fs::path& path, const std::stop_token& stop) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwFileSystem("read", path, errno);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            throwFileSystem("read", path, error);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), std::size_t(n));
        if (stop.stop_requested()) {
            ::close(fd);
            throwCancelled();
        }
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::uint64_t fileSize(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return std::uint64_t(st.st_size);
}

void fsyncDirectory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A short, file-name-safe tag that keeps the partial files of different contents apart.
std::string partialTag(const std::string& key) {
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
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos ||
        name.find('\\') != std::string::npos)
        return false;
    std::stringstream parts(name);
    std::string part;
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
    std::uint64_t requestedOffset = 0;
    std::uint64_t written = 0;  // bytes in the partial file
    std::uint64_t base = 0;     // bytes that were in the file before this response's body
    bool started = false;
    bool rangeMismatch = false;
    int writeError = 0;
    std::string errorBody;
    CURL* curl = nullptr;
    ResponseHeaders* headers = nullptr;
    std::optional<std::uint64_t> totalSize;
    const ProgressHandler* progress = nullptr;
    double lastReported = -1;

    void report() {
        if (!progress || !*progress) return;
        std::uint64_t total = totalSize.value_or(0);
        if (!total && headers->contentLength) total = base + *headers->contentLength;
        if (!total) return;
        double fraction = std::min(1.0, double(written) / double(total));
        if (fraction - lastReported >= 0.001 || (fraction >= 1.0 && lastReported < 1.0)) {
            lastReported = fraction;
            (*progress)(fraction);
        }
    }
};

std::size_t bodyCallback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {  // keep a little of an error page, write nothing
        if (sink->errorBody.size() < kMaxErrorBodyBytes)
            sink->errorBody.append(data, std::min(bytes, kMaxErrorBodyBytes - sink->errorBody.size()));
        return bytes;
    }
    if (!sink->started) {
        sink->started = true;
        if (status == 206) {
            // "bytes START-END/TOTAL": the part must start where the partial file ends.
            const std::string& range = sink->headers->contentRange;
            auto space = range.find(' ');
            auto dash = range.find('-');
            std::optional<std::uint64_t> start;
            if (space != std::string::npos && dash != std::string::npos && dash > space)
                start = parseSize(range.substr(space + 1, dash - space - 1));
            if (!start || *start != sink->requestedOffset) {
                sink->rangeMismatch = true;
                return 0;  // abort the transfer
            }
            sink->base = sink->requestedOffset;
        } else {
            // The whole file again: start over.
            if (::ftruncate(sink->fd, 0) != 0 || ::lseek(sink->fd, 0, SEEK_SET) < 0) {
                sink->writeError = errno;
                return 0;
            }
            sink->written = 0;
        }
    }
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t n = ::write(sink->fd, data + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            sink->writeError = errno;
            return 0;
        }
        done += std::size_t(n);
    }
    sink->written += bytes;
    sink->report();
    return bytes;
}

}  // namespace

struct HubClient::Impl {
    static void configure(const HubClient& client, CurlHandle& c, const std::string& address,
                          ResponseHeaders& headers, StopCheck& stop) {
        const HubSettings& s = client.settings_;
        CURL* h = c.handle;
        curl_easy_setopt(h, CURLOPT_URL, address.c_str());
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, s.connectTimeoutSeconds);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, s.stallTimeoutSeconds);
        curl_easy_setopt(h, CURLOPT_USERAGENT, s.userAgent.c_str());
        // Content is verified byte for byte; a transparently decoded body would not match.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
        if (!s.accessToken.empty()) {
            // libcurl sends this only to the host of the first request, never to redirect targets.
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
            curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, s.accessToken.c_str());
        }
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stopCallback);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
    }

    [[noreturn]] static void throwNetwork(CURLcode code, const char* detail, const std::string& address) {
        std::string text = detail && *detail ? detail : curl_easy_strerror(code);
        throw HubError(HubErrorKind::network, "Could not download " + address + ": " + text);
    }

    // One GET of `address` into `partial`, resuming from its current size. Returns normally when
    // the body arrived completely; throws HubError otherwise (network errors are retryable).
    static void fetchOnce(const HubClient& client, const std::string& address, const fs::path& partial,
                          const FileMetadata& meta, const ProgressHandler& progress,
                          const std::stop_token& stop) {
        int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throwFileSystem("create", partial, errno);
        std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) throwFileSystem("write", partial, errno);

        CurlHandle c;
        ResponseHeaders headers;
        StopCheck stopCheck{stop};
        configure(client, c, address, headers, stopCheck);
        BodySink sink;
        sink.fd = fd;
        sink.path = partial;
        sink.requestedOffset = std::uint64_t(end);
        sink.written = std::uint64_t(end);
        sink.curl = c.handle;
        sink.headers = &headers;
        sink.totalSize = meta.size;
        sink.progress = &progress;
        std::string range = std::to_string(end) + "-";
        if (end > 0) curl_easy_setopt(c.handle, CURLOPT_RANGE, range.c_str());
        curl_easy_setopt(c.handle, CURLOPT_WRITEFUNCTION, bodyCallback);
        curl_easy_setopt(c.handle, CURLOPT_WRITEDATA, &sink);
        char errorText[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(c.handle, CURLOPT_ERRORBUFFER, errorText);

        CURLcode code = curl_easy_perform(c.handle);
        long status = 0;
        curl_easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested()) throwCancelled();
        if (sink.writeError) throwFileSystem("write", partial, sink.writeError);
        if (sink.rangeMismatch) {
            // The server sent another part than asked for: drop what we have and start over.
            if (::ftruncate(fd, 0) != 0) throwFileSystem("write", partial, errno);
            throw HubError(HubErrorKind::network, "The model hub sent an unexpected part of " + address);
        }
        if (code != CURLE_OK && status >= 200 && status <= 299) throwNetwork(code, errorText, address);
        if (code != CURLE_OK && status == 0) throwNetwork(code, errorText, address);
        if (status == 416 && end > 0) {
            // Nothing left to send from this offset: the partial file is as long as the file,
            // or longer. Verification decides; a longer file is dropped below.
            return;
        }
        if (status < 200 || status > 299) throwForStatus(status, address);
        if (!sink.started && status != 206 && end > 0) {
            // An empty 200 answer to a Range request: the file is empty now.
            if (::ftruncate(fd, 0) != 0) throwFileSystem("write", partial, errno);
        }
        if (::fsync(fd) != 0) throwFileSystem("write", partial, errno);
        if (progress) progress(1.0);
    }

    static void download(const HubClient& client, const std::string& address, const fs::path& destination,
                         const FileMetadata& meta, const ProgressHandler& progress,
                         const std::stop_token& stop) {
        if (stop.stop_requested()) throwCancelled();
        std::error_code ec;
        if (destination.has_parent_path()) {
            fs::create_directories(destination.parent_path(), ec);
            if (ec) throwFileSystem("create the folder", destination.parent_path(), ec.value());
        }
        fs::path partial = destination;
        partial += "." + partialTag(meta.etag.empty() ? address : meta.etag) + ".incomplete";

        bool restartedFromScratch = fileSize(partial) == 0;
        for (;;) {
            int attempt = 0;
            for (;;) {
                ++attempt;
                if (meta.size && fileSize(partial) > *meta.size) fs::resize_file(partial, 0, ec);
                if (meta.size && fs::exists(partial) && fileSize(partial) == *meta.size) break;
                try {
                    fetchOnce(client, address, partial, meta, progress, stop);
                    break;
                } catch (const HubError& e) {
                    bool retryable = e.kind() == HubErrorKind::network ||
                                     (e.kind() == HubErrorKind::httpStatus && isRetryableStatus(e.httpStatus()));
                    if (!retryable || attempt >= std::max(1, client.settings_.attempts)) throw;
                    // Short pause before resuming; long enough for a briefly overloaded server.
                    for (int i = 0; i < attempt * 2 && !stop.stop_requested(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (stop.stop_requested()) throwCancelled();
                }
            }
            std::string problem;
            std::uint64_t size = fileSize(partial);
            if (meta.size && size != *meta.size) {
                problem = "has " + std::to_string(size) + " bytes instead of the " +
                          std::to_string(*meta.size) + " the model hub announced";
            } else if (meta.sha256 && sha256OfFile(partial, stop) != *meta.sha256) {
                problem = "does not match the model hub's checksum";
            }
            if (problem.empty()) break;
            fs::remove(partial, ec);
            if (restartedFromScratch) {
                throw HubError(HubErrorKind::integrity,
                               "The downloaded file " + destination.filename().string() + " " + problem);
            }
            // The bytes kept from an earlier attempt may belong to older content: one fresh try.
            restartedFromScratch = true;
        }
        if (::rename(partial.c_str(), destination.c_str()) != 0)
            throwFileSystem("move the download to", destination, errno);
        fsyncDirectory(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());
    }

    static std::string get(const HubClient& client, const std::string& address, const std::stop_token& stop) {
        CurlHandle c;
        ResponseHeaders headers;
        StopCheck stopCheck{stop};
        configure(client, c, address, headers, stopCheck);
        std::string body;
        bool tooLarge = false;
        struct Sink {
            std::string* body;
            bool* tooLarge;
        } sink{&body, &tooLarge};
        curl_easy_setopt(c.handle, CURLOPT_WRITEFUNCTION,
                         +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
                             auto* s = static_cast<Sink*>(user);
                             if (s->body->size() + size * count > kMaxListingBytes) {
                                 *s->tooLarge = true;
                                 return 0;
                             }
                             s->body->append(data, size * count);
                             return size * count;
                         });
        curl_easy_setopt(c.handle, CURLOPT_WRITEDATA, &sink);
        char errorText[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(c.handle, CURLOPT_ERRORBUFFER, errorText);
        CURLcode code = curl_easy_perform(c.handle);
        if (code == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested()) throwCancelled();
        if (tooLarge) throw HubError(HubErrorKind::invalidResponse, "The model hub's answer for " + address + " is too large");
        if (code != CURLE_OK) throwNetwork(code, errorText, address);
        long status = 0;
        curl_easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) throwForStatus(status, address);
        return body;
    }
};

HubClient::HubClient(HubSettings settings) : settings_(std::move(settings)) {
    initialiseCurlOnce();
    while (!settings_.baseAddress.empty() && settings_.baseAddress.back() == '/')
        settings_.baseAddress.pop_back();
}

HubClient::~HubClient() = default;

static std::string escapePath(const std::string& path) {
    std::string out;
    std::stringstream parts(path);
    std::string part;
    bool first = true;
    while (std::getline(parts, part, '/')) {
        if (!first) out += '/';
        first = false;
        char* escaped = curl_easy_escape(nullptr, part.c_str(), int(part.size()));
        out += escaped ? escaped : "";
        curl_free(escaped);
    }
    return out;
}

std::string HubClient::fileAddress(const std::string& repository, const std::string& path,
                                   const std::string& revision) const {
    return settings_.baseAddress + "/" + escapePath(repository) + "/resolve/" + escapePath(revision) +
           "/" + escapePath(path);
}

fs::path HubClient::repositoryFolder(const fs::path& downloadBase, const std::string& repository) {
    return downloadBase / "models" / repository;
}

std::vector<std::string> HubClient::listFiles(const std::string& repository, const std::string& revision,
                                              std::stop_token stop) const {
    std::string address = settings_.baseAddress + "/api/models/" + escapePath(repository) +
                          "/revision/" + escapePath(revision);
    std::string body = Impl::get(*this, address, stop);
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("siblings") || !json["siblings"].is_array())
        throw HubError(HubErrorKind::invalidResponse, "The model hub's file list for " + repository + " is not readable");
    std::vector<std::string> files;
    for (const auto& sibling : json["siblings"]) {
        if (!sibling.is_object() || !sibling.contains("rfilename") || !sibling["rfilename"].is_string())
            throw HubError(HubErrorKind::invalidResponse, "The model hub's file list for " + repository + " is not readable");
        files.push_back(sibling["rfilename"].get<std::string>());
    }
    return files;
}

FileMetadata HubClient::fileMetadata(const std::string& address, std::stop_token stop) const {
    CurlHandle c;
    ResponseHeaders headers;
    StopCheck stopCheck{stop};
    Impl::configure(*this, c, address, headers, stopCheck);
    curl_easy_setopt(c.handle, CURLOPT_NOBODY, 1L);
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c.handle, CURLOPT_ERRORBUFFER, errorText);
    CURLcode code = curl_easy_perform(c.handle);
    if (code == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested()) throwCancelled();
    if (code != CURLE_OK) Impl::throwNetwork(code, errorText, address);
    long status = 0;
    curl_easy_getinfo(c.handle, CURLINFO_RESPONSE_CODE, &status);
    FileMetadata meta;
    if (status == 405 || status == 501) return meta;  // no HEAD support: download unverified
    if (status < 200 || status > 299) throwForStatus(status, address);
    meta.size = headers.linkedSize ? headers.linkedSize : headers.contentLength;
    std::string linked = lowerCase(headers.linkedEtag);
    if (isSha256Hex(linked)) meta.sha256 = linked;
    meta.etag = !headers.linkedEtag.empty() ? headers.linkedEtag : headers.etag;
    return meta;
}

void HubClient::downloadFile(const std::string& repository, const std::string& path,
                             const fs::path& destination, const ProgressHandler& progress,
                             std::stop_token stop, const std::string& revision) const {
    downloadAddress(fileAddress(repository, path, revision), destination, progress, stop);
}

void HubClient::downloadAddress(const std::string& address, const fs::path& destination,
                                const ProgressHandler& progress, std::stop_token stop) const {
    FileMetadata meta = fileMetadata(address, stop);
    Impl::download(*this, address, destination, meta, progress, stop);
}

fs::path HubClient::snapshot(const std::string& repository, const fs::path& downloadBase,
                             const std::vector<std::string>& patterns, const ProgressHandler& progress,
                             std::stop_token stop, const std::string& revision) const {
    fs::path folder = repositoryFolder(downloadBase, repository);
    std::vector<std::string> wanted;
    for (const std::string& name : listFiles(repository, revision, stop)) {
        bool matches = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
            return ::fnmatch(p.c_str(), name.c_str(), 0) == 0;
        });
        if (!matches) continue;
        if (!isSafeRelativePath(name))
            throw HubError(HubErrorKind::invalidResponse,
                           "The model hub lists a file with an unsafe name: " + name);
        wanted.push_back(name);
    }
    const double count = double(std::max<std::size_t>(1, wanted.size()));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::string& name = wanted[i];
        std::string address = fileAddress(repository, name, revision);
        fs::path destination = folder / name;
        fs::path marker = folder / ".cache" / "hub" / (name + ".etag");
        FileMetadata meta = fileMetadata(address, stop);
        std::string stored;
        if (std::ifstream in(marker); in) std::getline(in, stored);
        bool current = !meta.etag.empty() && stored == meta.etag && fs::exists(destination) &&
                       (!meta.size || fileSize(destination) == *meta.size);
        if (!current) {
            ProgressHandler perFile;
            if (progress)
                perFile = [&, i](double f) { progress((double(i) + f) / count); };
            Impl::download(*this, address, destination, meta, perFile, stop);
            std::error_code ec;
            fs::create_directories(marker.parent_path(), ec);
            std::ofstream(marker) << meta.etag << "\n";
        }
        if (progress) progress(double(i + 1) / count);
    }
    if (progress && wanted.empty()) progress(1.0);
    return folder;
}

}  // namespace platform::hub
