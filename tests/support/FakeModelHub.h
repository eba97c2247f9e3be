#pragma once

// A fake model hub on 127.0.0.1 that serves repositories the way the public hub does:
//   GET  /api/models/<repo>/revision/<rev>         {"siblings": [{"rfilename": ...}, ...]}
//   HEAD/GET /<repo>/resolve/<rev>/<path>          small files: 200 with the body and an ETag;
//                                                  large files: 302 to /cdn/<sha256> with
//                                                  X-Linked-Etag and X-Linked-Size
//   GET  /cdn/<sha256>                             the large file's bytes, Range honoured
// A test can put a `fault` in front of every request to script statuses, cuts and stalls.
// Links OpenSSL's crypto library (SHA-256 of the served files).

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/FakeHttpServer.h"

namespace kestu::testing {

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Deterministic content of a given size.
inline std::string patternBytes(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

class FakeModelHub {
public:
    // Called first for every request; a response returned here is sent instead of the normal one.
    using Fault = std::function<std::optional<FakeResponse>(const FakeRequest&)>;

    FakeModelHub() : server_([this](const FakeRequest& r) { return handle(r); }) {}

    std::string baseAddress() const { return server_.baseAddress(); }
    int port() const { return server_.port(); }
    FakeHttpServer& server() { return server_; }

    void addFile(const std::string& repo, const std::string& path, std::string bytes, bool large) {
        std::lock_guard lock(mutex_);
        repos_[repo][path] = File{std::move(bytes), large, {}};
    }
    // Announce another SHA-256 than the bytes have (a damaged mirror).
    void announceChecksum(const std::string& repo, const std::string& path, std::string sha) {
        std::lock_guard lock(mutex_);
        repos_[repo][path].announcedSha = std::move(sha);
    }
    void setFault(Fault fault) {
        std::lock_guard lock(mutex_);
        fault_ = std::move(fault);
    }

private:
    struct File {
        std::string bytes;
        bool large = false;
        std::optional<std::string> announcedSha;
    };

    static std::string decode(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }

    FakeResponse handle(const FakeRequest& request) {
        Fault fault;
        {
            std::lock_guard lock(mutex_);
            fault = fault_;
        }
        if (fault)
            if (auto r = fault(request)) return *r;
        std::lock_guard lock(mutex_);
        std::string target = decode(request.target);
        const std::string api = "/api/models/";
        if (target.rfind(api, 0) == 0) {
            auto rev = target.find("/revision/");
            std::string repo = target.substr(api.size(), rev - api.size());
            auto it = repos_.find(repo);
            if (it == repos_.end()) return FakeResponse::with(404, "{\"error\":\"Repository not found\"}");
            nlohmann::json siblings = nlohmann::json::array();
            for (auto& [path, file] : it->second) siblings.push_back({{"rfilename", path}});
            return FakeResponse::with(200, nlohmann::json{{"id", repo}, {"siblings", siblings}}.dump(),
                                      {{"Content-Type", "application/json"}});
        }
        if (target.rfind("/cdn/", 0) == 0) {
            std::string sha = target.substr(5);
            for (auto& [repo, files] : repos_)
                for (auto& [path, file] : files)
                    if (sha256Hex(file.bytes) == sha) {
                        FakeResponse r = FakeResponse::with(200, file.bytes, {{"ETag", "\"" + sha + "\""}});
                        r.honourRange = true;
                        return r;
                    }
            return FakeResponse::with(404, "no such blob");
        }
        auto resolve = target.find("/resolve/");
        if (resolve != std::string::npos) {
            std::string repo = target.substr(1, resolve - 1);
            std::string rest = target.substr(resolve + 9);  // <rev>/<path>
            std::string path = rest.substr(rest.find('/') + 1);
            auto it = repos_.find(repo);
            if (it == repos_.end()) return FakeResponse::with(401, "Repository not found or private");
            auto file = it->second.find(path);
            if (file == it->second.end()) return FakeResponse::with(404, "Entry not found");
            const File& f = file->second;
            std::string sha = sha256Hex(f.bytes);
            if (f.large) {
                return FakeResponse::redirect(
                    302, "/cdn/" + sha,
                    {{"X-Linked-Etag", "\"" + f.announcedSha.value_or(sha) + "\""},
                     {"X-Linked-Size", std::to_string(f.bytes.size())},
                     {"ETag", "\"blob-" + sha.substr(0, 8) + "\""}});
            }
            FakeResponse r = FakeResponse::with(200, f.bytes, {{"ETag", "\"blob-" + sha.substr(0, 12) + "\""}});
            r.honourRange = true;
            return r;
        }
        return FakeResponse::with(404, "not found");
    }

    std::mutex mutex_;
    std::map<std::string, std::map<std::string, File>> repos_;
    Fault fault_;
    FakeHttpServer server_;  // last: it stops before the maps above go away
};

}  // namespace kestu::testing
