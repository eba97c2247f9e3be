// The model hub's response headers as the hub client meets them when it downloads a file: the
// size and checksum it announces (X-Linked-Size, X-Linked-Etag, else Content-Length and ETag,
// also on the redirect before the final response) and the part a resumed download gets back
// (Content-Range), through HubClient::downloadAddress over HTTP on 127.0.0.1.
//
// The input is a sequence of responses separated by NUL bytes, each a status line, header lines,
// an empty line and a body. The scripted server answers the k-th request with the k-th response.
// The client downloads the same file twice, so the second download resumes what the first one
// left behind. Every Location points back at the server: tests talk to 127.0.0.1 only.
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/http/testing/FakeHttpServer.h"
#include "platform/hub/HubClient.h"

namespace {

using platform::http::testing::Reply;

Reply replyOf(std::string_view text) {
    Reply reply;
    reply.status = 0;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(at, end - at);
        at = end;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (first) {
            // "HTTP/1.1 206 Partial Content": the number after the first space.
            first = false;
            const size_t space = line.find(' ');
            if (space != std::string_view::npos)
                std::from_chars(line.data() + space + 1, line.data() + line.size(), reply.status);
            continue;
        }
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "location") value = "/next";
        reply.headers.emplace_back(std::move(name), std::string(value));
    }
    reply.body = std::string(text.substr(std::min(at, text.size())));
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestu::fuzz::ScratchFile scratch("unused");

    std::vector<Reply> replies;
    const std::string_view input = kestu::fuzz::text(data, size);
    for (size_t at = 0; at <= input.size() && replies.size() < 8;) {
        size_t end = input.find('\0', at);
        if (end == std::string_view::npos) end = input.size();
        replies.push_back(replyOf(input.substr(at, end - at)));
        at = end + 1;
    }
    std::error_code ignored;
    const std::filesystem::path folder = scratch.folder() / "download";
    std::filesystem::remove_all(folder, ignored);

    // A server per input: it keeps every connection's thread until it closes.
    platform::http::testing::FakeHttpServer server;
    std::mutex mutex;
    size_t next = 0;
    server.setFallback([&](const auto&) {
        std::lock_guard lock(mutex);
        if (next < replies.size()) return replies[next++];
        Reply none;
        none.fault = Reply::Fault::closeBeforeReply;
        return none;
    });

    platform::hub::HubSettings settings;
    settings.baseAddress = server.baseURL();
    settings.attempts = 1;
    settings.connectTimeoutSeconds = 2;
    settings.stallTimeoutSeconds = 2;
    const platform::hub::HubClient client(settings);
    const std::string address = client.fileAddress("openai/whisper-tiny", "model.safetensors");
    for (int pass = 0; pass < 2; ++pass) {
        try {
            client.downloadAddress(address, folder / "model.safetensors", [](double fraction) {
                // A fraction from 0 to 1, whatever size the headers announce.
                if (!(fraction >= 0.0 && fraction <= 1.0)) std::abort();
            });
        } catch (const platform::hub::HubError&) {
        }
    }
    return 0;
}
