#pragma once

// Client of a public model hub (repositories of files served under
// <base>/<repository>/resolve/<revision>/<path>, listed under <base>/api/models/<repository>/...).
//
// Downloads follow redirects, resume an interrupted file with a Range request (starting over when
// the server answers the whole file), verify the size and SHA-256 that the hub announces for large
// files (X-Linked-Size, X-Linked-Etag), write to a temporary name beside the destination and rename
// it into place only when complete and verified, report progress as fractions from 0 to 1, and stop
// when their stop token is triggered. The base address is a setting, so tests can use a fake hub.
//
// A download never writes more than it may: the announced size, else the size the repository's
// file listing gives, else HubSettings::largestUnannouncedDownload; a longer answer fails as an
// integrity failure. A download whose size and checksum are both unknown cannot be checked, so it
// is never resumed: it starts again from zero. A failure of the file system (a full disk, say), or
// of the size or checksum, removes the partial file rather than leaving it to fill the disk.
//
// Every operation is a blocking call; run it on a worker thread. A HubClient may be used from
// several threads at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::hub {

struct HubSettings {
    // Scheme, host and optional path prefix, without a trailing slash being required.
    std::string baseAddress = "https://huggingface.co";
    // Sent as "Authorization: Bearer ..." to the hub's own host only (never to redirect targets
    // on other hosts). Empty means anonymous.
    std::string accessToken;
    std::string userAgent = "platform-hub/1.0";
    long connectTimeoutSeconds = 30;
    // A transfer that moves no byte for this long counts as a cut connection.
    long stallTimeoutSeconds = 60;
    // Attempts per file; each attempt after the first resumes where the previous one stopped.
    int attempts = 4;
    // The most a download may write when neither the file nor the listing says how long it is; no
    // model file comes near it.
    std::uint64_t largestUnannouncedDownload = std::uint64_t(16) << 30;
};

enum class HubErrorKind {
    network,          // could not connect, connection cut after every attempt, time-out
    notFound,         // 404: no such repository, revision or file
    unauthorized,     // 401 or 403: the repository needs an access token, or the token is refused
    httpStatus,       // any other status outside 200-299
    integrity,        // size or SHA-256 differs from what the hub announced
    invalidResponse,  // a listing that is not the expected JSON, an unsafe file name
    fileSystem,       // the destination cannot be written
    cancelled,        // the stop token was triggered
};

class HubError : public std::runtime_error {
public:
    HubError(HubErrorKind kind, const std::string& message, long httpStatus = 0)
        : std::runtime_error(message), kind_(kind), httpStatus_(httpStatus) {}
    HubErrorKind kind() const { return kind_; }
    long httpStatus() const { return httpStatus_; }

private:
    HubErrorKind kind_;
    long httpStatus_;
};

// Fraction done, 0 to 1; called on the downloading thread.
using ProgressHandler = std::function<void(double fraction)>;

// One file of a repository's listing, with its size when the listing gives one.
struct ListedFile {
    std::string path;
    std::optional<std::uint64_t> size;

    friend bool operator==(const ListedFile&, const ListedFile&) = default;
};

// What the hub says about one file before it is downloaded.
struct FileMetadata {
    std::optional<std::uint64_t> size;   // X-Linked-Size, else Content-Length
    std::optional<std::string> sha256;   // lower-case hex, from X-Linked-Etag when it is a SHA-256
    std::string etag;                    // X-Linked-Etag, else ETag, without quotes; may be empty
};

class HubClient {
public:
    explicit HubClient(HubSettings settings = {});
    ~HubClient();

    HubClient(const HubClient&) = delete;
    HubClient& operator=(const HubClient&) = delete;

    const HubSettings& settings() const { return settings_; }

    // <base>/<repository>/resolve/<revision>/<path>, every path segment percent-encoded.
    std::string fileAddress(const std::string& repository, const std::string& path,
                            const std::string& revision = "main") const;

    // The folder under `downloadBase` where snapshot() keeps a model repository:
    // downloadBase/models/<repository>.
    static std::filesystem::path repositoryFolder(const std::filesystem::path& downloadBase,
                                                  const std::string& repository);

    // The files of a repository at a revision, as relative paths.
    std::vector<std::string> listFiles(const std::string& repository,
                                       const std::string& revision = "main",
                                       std::stop_token stop = {}) const;
    // The same with the sizes the listing gives.
    std::vector<ListedFile> listFileEntries(const std::string& repository,
                                            const std::string& revision = "main",
                                            std::stop_token stop = {}) const;

    // Reads the hub's answer to a file listing (a JSON object whose "siblings" hold "rfilename"s,
    // and a "size" each when the hub gives one). Throws HubError (invalidResponse) when it is not one.
    static std::vector<std::string> parseFileList(const std::string& repository, const std::string& body);
    static std::vector<ListedFile> parseFileEntries(const std::string& repository, const std::string& body);

    FileMetadata fileMetadata(const std::string& address, std::stop_token stop = {}) const;

    // Downloads one file of a repository to `destination` (replacing it). An interrupted
    // download leaves "<destination>.<id>.incomplete" behind, which the next call resumes. When the
    // hub announces no size, the repository's listing bounds the download.
    void downloadFile(const std::string& repository, const std::string& path,
                      const std::filesystem::path& destination, const ProgressHandler& progress = {},
                      std::stop_token stop = {}, const std::string& revision = "main") const;

    // The same for any address (the hub's or another); size and checksum are verified when the
    // response announces them, and largestUnannouncedDownload bounds it otherwise.
    void downloadAddress(const std::string& address, const std::filesystem::path& destination,
                         const ProgressHandler& progress = {}, std::stop_token stop = {}) const;

    // Downloads every file of the repository whose path matches one of the shell patterns
    // (fnmatch without flags: '*' also matches '/') into repositoryFolder(downloadBase,
    // repository), skipping files already downloaded with the same hub etag. Progress weighs
    // every file equally. Returns the repository folder.
    std::filesystem::path snapshot(const std::string& repository,
                                   const std::filesystem::path& downloadBase,
                                   const std::vector<std::string>& patterns,
                                   const ProgressHandler& progress = {}, std::stop_token stop = {},
                                   const std::string& revision = "main") const;

private:
    struct Impl;
    HubSettings settings_;
};

}  // namespace platform::hub
