/*
 * Answers every request of the fake HTTP server from in-memory repositories: a scripted fault
 * answers first when it returns a reply, then the decoded target selects the listing, the /cdn/
 * blob store or a resolve address. The setters and handle() share one mutex, so a test may change
 * files or faults while requests are being served.
 */
#include "platform/hub/testing/FakeModelHub.h"
#include "platform/hub/Sha256.h"

#include <nlohmann/json.hpp>

namespace platform::hub::testing {

namespace {

// Turns each '%' that has two characters after it into the byte they give in hex, so "%2F" becomes
// '/' and an encoded path matches the stored names; a '%' too near the end is kept as it is.
std::string percentDecoded(const std::string& s) {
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

Reply withBody(std::string body, std::vector<http::testing::Header> headers = {}) {
    Reply reply;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

// An etag as a header carries it. (Built by appending: g++ 12 warns falsely on `"\"" + text`.)
std::string etagValue(std::string_view text) {
    std::string value = "\"";
    value.append(text);
    value.push_back('"');
    return value;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) { return detail::sha256Hex(bytes); }

FakeModelHub::FakeModelHub() {
    server_.setFallback([this](const RecordedRequest& request) { return handle(request); });
}

void FakeModelHub::addFile(const std::string& repo, const std::string& path, std::string bytes, bool large) {
    std::lock_guard lock(mutex_);
    repos_[repo][path] = File{std::move(bytes), large, {}};
}

void FakeModelHub::announceChecksum(const std::string& repo, const std::string& path, std::string sha) {
    std::lock_guard lock(mutex_);
    repos_[repo][path].announcedSha = std::move(sha);
}

void FakeModelHub::setFault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
}

Reply FakeModelHub::handle(const RecordedRequest& request) {
    // Copies the fault under the lock and calls it unlocked, so a fault that stalls does not hold
    // up the setters or other requests.
    Fault fault;
    {
        std::lock_guard lock(mutex_);
        fault = fault_;
    }
    if (fault) {
        if (auto reply = fault(request)) return *reply;
    }
    std::lock_guard lock(mutex_);
    const std::string target = percentDecoded(request.target);
    const std::string api = "/api/models/";
    if (target.starts_with(api)) {
        // The repository runs from after "/api/models/" to "/revision/"; without "/revision/",
        // npos minus the prefix length makes substr take the rest.
        auto rev = target.find("/revision/");
        std::string repo = target.substr(api.size(), rev - api.size());
        auto it = repos_.find(repo);
        if (it == repos_.end()) return Reply::json(404, R"({"error":"Repository not found"})");
        // Sizes only when asked for, as the public hub does.
        const bool withSizes = request.target.find("blobs=true") != std::string::npos;
        nlohmann::json siblings = nlohmann::json::array();
        for (auto& [path, file] : it->second) {
            nlohmann::json sibling{{"rfilename", path}};
            if (withSizes) sibling["size"] = file.bytes.size();
            siblings.push_back(std::move(sibling));
        }
        return Reply::json(200, nlohmann::json{{"id", repo}, {"siblings", siblings}}.dump());
    }
    if (target.starts_with("/cdn/")) {
        // The text after "/cdn/" is compared with the SHA-256 of every stored file, so a blob is
        // found whichever repository holds it.
        std::string sha = target.substr(5);
        for (auto& [repo, files] : repos_)
            for (auto& [path, file] : files)
                if (sha256Hex(file.bytes) == sha) {
                    Reply reply = withBody(file.bytes, {{"ETag", etagValue(sha)}});
                    reply.acceptsRanges = true;
                    return reply;
                }
        return Reply::text(404, "no such blob");
    }
    auto resolve = target.find("/resolve/");
    if (resolve != std::string::npos) {
        // For "/org/model/resolve/main/dir/a.bin", repo is "org/model", rest is "main/dir/a.bin"
        // and path is "dir/a.bin"; an unknown repository gets 401, as a private one would.
        std::string repo = target.substr(1, resolve - 1);
        std::string rest = target.substr(resolve + 9);  // <rev>/<path>
        std::string path = rest.substr(rest.find('/') + 1);
        auto it = repos_.find(repo);
        if (it == repos_.end()) return Reply::text(401, "Repository not found or private");
        auto file = it->second.find(path);
        if (file == it->second.end()) return Reply::text(404, "Entry not found");
        const File& f = file->second;
        std::string sha = sha256Hex(f.bytes);
        // A large file redirects with its size and a checksum, the real one unless
        // announceChecksum replaced it; a small file is served directly with an ETag from its
        // hash's first twelve characters.
        if (f.large) {
            return Reply::redirect(302, "/cdn/" + sha,
                                   {{"X-Linked-Etag", etagValue(f.announcedSha.value_or(sha))},
                                    {"X-Linked-Size", std::to_string(f.bytes.size())},
                                    {"ETag", etagValue("blob-" + sha.substr(0, 8))}});
        }
        Reply reply = withBody(f.bytes, {{"ETag", etagValue("blob-" + sha.substr(0, 12))}});
        reply.acceptsRanges = true;
        return reply;
    }
    return Reply::text(404, "not found");
}

}  // namespace platform::hub::testing
