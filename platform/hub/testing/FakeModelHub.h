#pragma once

// A fake model hub on 127.0.0.1 that serves repositories the way the public hub does:
//   GET  /api/models/<repo>/revision/<rev>         {"siblings": [{"rfilename": ...}, ...]}, with
//                                                  each file's "size" when the query has blobs=true
//   HEAD/GET /<repo>/resolve/<rev>/<path>          small files: 200 with the body and an ETag;
//                                                  large files: 302 to /cdn/<sha256> with
//                                                  X-Linked-Etag and X-Linked-Size
//   GET  /cdn/<sha256>                             the large file's bytes, Range honoured
// A test can put a `fault` in front of every request to script statuses, cuts and stalls.

#include "platform/http/testing/FakeHttpServer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::hub::testing {

using http::testing::RecordedRequest;
using http::testing::Reply;

// Lower-case hex SHA-256 of the bytes, as the hub announces it.
std::string sha256Hex(std::string_view bytes);

class FakeModelHub {
public:
    // Called first for every request; a reply returned here is sent instead of the normal one.
    using Fault = std::function<std::optional<Reply>(const RecordedRequest&)>;

    FakeModelHub();

    std::string baseURL() const { return server_.baseURL(); }
    std::uint16_t port() const { return server_.port(); }
    http::testing::FakeHttpServer& server() { return server_; }

    void addFile(const std::string& repo, const std::string& path, std::string bytes, bool large);
    // Announce another SHA-256 than the bytes have (a damaged mirror).
    void announceChecksum(const std::string& repo, const std::string& path, std::string sha);
    void setFault(Fault fault);

private:
    struct File {
        std::string bytes;
        bool large = false;
        std::optional<std::string> announcedSha;
    };

    Reply handle(const RecordedRequest& request);

    std::mutex mutex_;
    std::map<std::string, std::map<std::string, File>> repos_;
    Fault fault_;
    http::testing::FakeHttpServer server_;  // last: it stops before the maps above go away
};

}  // namespace platform::hub::testing
