// A whole answer of the Ollama server: the first byte picks the request (list, show, chat) and the
// status, the rest is the body.
#include "fuzz/FuzzSupport.h"
#include "platform/ollama/ReplyDecoding.h"

using namespace platform::ollama;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int statuses[] = {200, 200, 200, 201, 404, 500, 429, 302};
    const int status = statuses[(data[0] >> 2) % 8];
    const std::string_view body = kestu::fuzz::text(data + 1, size - 1);
    try {
        switch (data[0] % 3) {
            case 0: (void)detail::decodeModelList(status, body); break;
            case 1: (void)detail::decodeModelInformation(status, body); break;
            default: (void)detail::decodeChatReply(status, body); break;
        }
    } catch (const ClientError&) {
    }
    return 0;
}
