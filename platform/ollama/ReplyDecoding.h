#pragma once

// The readers of the Ollama server's answers, apart from the transfer, so that they can be driven
// with any bytes: each takes the HTTP status and the body as the server sent them and fails as the
// client does (ClientError: responseFailed for an error status or "error" object, decodingFailed
// for a body of another shape).

#include "platform/ollama/Client.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ollama::detail {

// GET /api/tags
std::vector<ListedModel> decodeModelList(int status, std::string_view body);
// POST /api/show
ModelInformation decodeModelInformation(int status, std::string_view body);
// POST /api/chat with "stream": false
ChatResponse decodeChatReply(int status, std::string_view body);

// POST /api/chat with "stream": true: the newline-delimited chunks, fed piece by piece as they
// arrive. An error status keeps the whole body for finish() to report.
class ChatStreamDecoder {
public:
    explicit ChatStreamDecoder(std::function<void(const ChatResponse&)> onChunk);
    void head(int status);
    void feed(std::string_view piece);
    // The last line when it has no line feed, or the failure of an error status.
    void finish();

private:
    void handleLine(std::string_view line);

    std::function<void(const ChatResponse&)> onChunk_;
    int status_ = 0;
    std::string pending_;    // bytes of a line not yet complete
    std::string errorBody_;  // the body of an error status, read whole
};

}  // namespace platform::ollama::detail
