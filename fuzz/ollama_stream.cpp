// A streamed chat answer of the Ollama server (newline-delimited JSON): the first byte picks the
// status and the size of the pieces the transfer hands over, the rest is the body.
#include "fuzz/FuzzSupport.h"
#include "platform/ollama/ReplyDecoding.h"

using namespace platform::ollama;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int status = (data[0] & 0x80) ? 500 : 200;
    const size_t pieceSize = 1 + (data[0] & 0x7f) * 8;
    std::string_view body = kestu::fuzz::text(data + 1, size - 1);
    size_t chunks = 0;
    try {
        detail::ChatStreamDecoder decoder([&](const ChatResponse&) { ++chunks; });
        decoder.head(status);
        while (!body.empty()) {
            const size_t n = std::min(pieceSize, body.size());
            decoder.feed(body.substr(0, n));
            body.remove_prefix(n);
        }
        decoder.finish();
    } catch (const ClientError&) {
    }
    return 0;
}
