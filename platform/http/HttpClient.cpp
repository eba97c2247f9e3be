/*
 * Implements the blocking client on libcurl: each call builds one easy handle from the Request,
 * drives it through its own multi handle on the calling thread, and turns the outcome into a
 * ResponseHead or a TransportError. A Transfer object on perform's stack is shared by the header,
 * body and progress callbacks, which collect the status and headers, forward body pieces and stamp
 * the time of last activity. The polling loop reads that time for the idle limit and the stop
 * token for cancellation, and a callback exception stored in the Transfer is rethrown after the
 * handle is detached. send and stream differ only in the callbacks they hand to perform.
 */
#include "platform/http/HttpClient.h"
#include "platform/http/TextRules.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

namespace platform::http {

namespace {

using detail::equalsIgnoringCase;
using detail::trimmed;

using Clock = std::chrono::steady_clock;

// Builds the message of a TransportError: a fixed sentence for the code, with any detail in
// parentheses, so unknown with detail "x" gives "The request failed. (x)".
std::string describe(TransportErrorCode code, const std::string& detail) {
    std::string text;
    switch (code) {
        case TransportErrorCode::cannotConnectToHost: text = "Could not connect to the server."; break;
        case TransportErrorCode::networkConnectionLost: text = "The network connection was lost."; break;
        case TransportErrorCode::timedOut: text = "The request timed out."; break;
        case TransportErrorCode::cancelled: text = "The request was cancelled."; break;
        case TransportErrorCode::cannotFindHost:
            text = "A server with the specified hostname could not be found.";
            break;
        case TransportErrorCode::badURL: text = "The URL is not supported."; break;
        case TransportErrorCode::unknown: text = "The request failed."; break;
    }
    if (!detail.empty()) {
        text += " (" + detail + ")";
    }
    return text;
}

// Maps libcurl results to the codes callers tell apart; any result not listed here becomes
// unknown.
TransportErrorCode codeFor(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_CONNECT: return TransportErrorCode::cannotConnectToHost;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return TransportErrorCode::cannotFindHost;
        case CURLE_OPERATION_TIMEDOUT: return TransportErrorCode::timedOut;
        case CURLE_GOT_NOTHING:     // closed before any reply
        case CURLE_RECV_ERROR:      // reset while reading
        case CURLE_SEND_ERROR:      // reset while sending
        case CURLE_PARTIAL_FILE:    // body shorter than announced, or a chunked body cut off
            return TransportErrorCode::networkConnectionLost;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return TransportErrorCode::badURL;
        case CURLE_ABORTED_BY_CALLBACK: return TransportErrorCode::cancelled;
        default: return TransportErrorCode::unknown;
    }
}

// Runs curl_global_init at most once per process, however many threads reach it; perform calls it
// as well, so a request works even without the startup call below.
void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Set up before main: TLS then registers its exit-time cleanup before any later static, so work
// still finishing while a process exits (a view model's retired pool is waited for then) never
// finds the TLS library initialised mid-exit or already torn down.
[[maybe_unused]] const bool curlReadyBeforeMain = (initializeCurlOnce(), true);

// The state one transfer shares with libcurl's callbacks.
struct Transfer {
    // Needed by deliverHead to ask libcurl for the final status code.
    CURL* easy = nullptr;
    // Point at the caller's callbacks, which stay alive for the whole of perform; either may hold
    // an empty function, which is then skipped.
    const std::function<void(const ResponseHead&)>* onHead = nullptr;
    const std::function<void(std::string_view)>* onData = nullptr;
    // Status and headers of the response being received; earlier non-informational responses are
    // moved into its redirects.
    ResponseHead head;
    bool headDelivered = false;
    // An exception from a callback, kept here instead of being thrown through libcurl; perform
    // rethrows it once the transfer has stopped.
    std::exception_ptr failure;
    // Refreshed by every header line, body piece and change in the byte counts; the idle limit in
    // perform measures silence from it.
    Clock::time_point lastActivity = Clock::now();
    // Last byte counts seen by onProgress, so a progress call without new bytes does not count as
    // activity.
    curl_off_t downloaded = 0;
    curl_off_t uploaded = 0;

    // Hands the head over only once, on the first body piece or at the end of a reply without a
    // body; the status is read from libcurl at that point rather than kept from the status line.
    void deliverHead() {
        if (headDelivered) return;
        headDelivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<int>(status);
        if (onHead && *onHead) (*onHead)(head);
    }
};

// The status code of a status line such as "HTTP/1.1 302 Found"; 0 when there is none.
int statusOf(std::string_view statusLine) {
    // Parses the digits after the first space; from_chars stops at the next space, so "HTTP/1.1
    // 302 Found" gives 302, and a line without a space or a number leaves 0.
    const auto space = statusLine.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
        std::from_chars(statusLine.data() + space + 1, statusLine.data() + statusLine.size(), status);
    }
    return status;
}

// Receives one header line per call, with its line ending, including status lines and the blank
// line that ends a head; returning the byte count keeps the transfer going.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    transfer.lastActivity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new response. One before it that was not informational ("100 Continue") was a
        // redirect that libcurl followed.
        ResponseHead& head = transfer.head;
        // A 100 Continue head has a status below 200 and is dropped; heads 302 then 200 leave one
        // redirect with status 302 and its headers, while the head itself holds the 200 and its
        // headers.
        if (head.status >= 200) {
            ResponseHead redirect;
            redirect.status = head.status;
            redirect.headers = std::move(head.headers);
            head.redirects.push_back(std::move(redirect));
        }
        head.headers.clear();
        head.status = statusOf(line);
        return length;
    }
    // The blank line and any line without a colon add nothing; name and value are trimmed, so
    // "Content-Type:  text/plain\r\n" gives ("Content-Type", "text/plain").
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer.head.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                           std::string(trimmed(line.substr(colon + 1))));
    }
    return length;
}

// Delivers the head before the first body piece, so onHead always runs before onData.
size_t onBodyData(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.lastActivity = Clock::now();
    try {
        transfer.deliverHead();
        if (transfer.onData && *transfer.onData) (*transfer.onData)(std::string_view(data, length));
    } catch (...) {
        transfer.failure = std::current_exception();
        return length == 0 ? 1 : 0;  // any count other than the one given aborts the transfer
    }
    return length;
}

// Only changes in the byte counts count as activity, since libcurl also calls this while nothing
// moves; returning 0 lets the transfer continue.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (downloaded != transfer.downloaded || uploaded != transfer.uploaded) {
        transfer.downloaded = downloaded;
        transfer.uploaded = uploaded;
        transfer.lastActivity = Clock::now();
    }
    return 0;
}

// Deleters let unique_ptr release libcurl handles and the header list on every exit path, throws
// included.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Runs one request to completion on the calling thread; the callbacks run on this thread from
// inside curl_multi_perform, and libcurl keeps pointers to errorBuffer, transfer and the request
// body, all of which live until this returns.
ResponseHead perform(const Request& request,
                     const std::function<void(const ResponseHead&)>& onHead,
                     const std::function<void(std::string_view)>& onData,
                     std::stop_token stop) {
    initializeCurlOnce();
    // A stop requested before the start fails at once with cancelled, before any handle is
    // created.
    if (stop.stop_requested()) {
        throw TransportError(TransportErrorCode::cancelled, describe(TransportErrorCode::cancelled, {}));
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    // A multi handle lets the loop below wake for the stop token and check the idle limit between
    // polls.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        throw TransportError(TransportErrorCode::unknown, describe(TransportErrorCode::unknown, "libcurl"));
    }

    Transfer transfer;
    transfer.easy = easy.get();
    transfer.onHead = &onHead;
    transfer.onData = &onData;

    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, as a multithreaded process needs.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // The loopback interface never goes through a proxy, whatever the environment says.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Only http and https URLs are accepted; any other scheme ends in CURLE_UNSUPPORTED_PROTOCOL,
    // which codeFor maps to badURL.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    if (request.followRedirects) {
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // An eleventh redirect fails the transfer with a result that codeFor maps to unknown.
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    if (!request.userAgent.empty()) {
        curl_easy_setopt(e, CURLOPT_USERAGENT, request.userAgent.c_str());
    }

    // GET and HEAD send no body; every other method sends request.body, POST as such and any other
    // name verbatim as a custom method.
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST") {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        // The size is set explicitly so a body with zero bytes inside is sent whole; libcurl does
        // not copy POSTFIELDS, so it reads request.body during the transfer.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }

    curl_slist* rawHeaders = curl_slist_append(nullptr, "Expect:");  // no 100-continue round trip
    for (const auto& [name, value] : request.headers) {
        // Each header goes out as "Name: value"; the list is owned by headerList and freed when
        // perform returns.
        rawHeaders = curl_slist_append(rawHeaders, (name + ": " + value).c_str());
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> headerList(rawHeaders);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());

    if (request.timeout) {
        // Clamped to at least 1 ms because 0 would mean no limit to libcurl, so a timeout of 0 ms
        // still fails almost at once.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout->count())));
    }
    // The connect limit falls back to the smaller of timeout and idleTimeout: timeout 30 s and
    // idleTimeout 5 s with no connectTimeout give 5 s; with none of the three set, libcurl's own
    // default applies.
    std::optional<std::chrono::milliseconds> connectLimit = request.connectTimeout;
    if (!connectLimit) {
        connectLimit = request.timeout;
        if (request.idleTimeout && (!connectLimit || *request.idleTimeout < *connectLimit)) {
            connectLimit = request.idleTimeout;
        }
    }
    if (connectLimit) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, connectLimit->count())));
    }

    curl_multi_add_handle(multi.get(), e);
    std::optional<TransportErrorCode> abortedWith;
    {
        CURLM* m = multi.get();
        // A stop request from another thread wakes curl_multi_poll at once instead of after up to
        // waitMs; the callback is unregistered at the end of this block, before the handles go
        // away.
        std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
        int running = 1;
        transfer.lastActivity = Clock::now();
        while (true) {
            const CURLMcode status = curl_multi_perform(m, &running);
            if (status != CURLM_OK) {
                curl_multi_remove_handle(m, e);
                // The handle is detached before the throw, ahead of the unique_ptrs cleaning up
                // the multi handle and then the easy one.
                throw TransportError(TransportErrorCode::unknown,
                                     describe(TransportErrorCode::unknown, curl_multi_strerror(status)));
            }
            // A stored callback failure ends the loop at once, and the transfer is dropped
            // unfinished.
            if (!running || transfer.failure) break;
            if (stop.stop_requested()) {
                abortedWith = TransportErrorCode::cancelled;
                break;
            }
            // Waits at most a second, or until just after the idle limit would run out: with
            // idleTimeout 300 ms and 120 ms of silence the wait is min(1000, 181) = 181 ms.
            int waitMs = 1000;
            if (request.idleTimeout) {
                const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::now() - transfer.lastActivity);
                if (silent >= *request.idleTimeout) {
                    abortedWith = TransportErrorCode::timedOut;
                    break;
                }
                waitMs = static_cast<int>(std::min<long long>(waitMs, (*request.idleTimeout - silent).count() + 1));
            }
            curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
        }
    }

    // Stays CURLE_OK when the loop broke early, since no done message exists then; that case is
    // reported below through failure or abortedWith.
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), e);

    // Precedence: a callback exception, then cancellation or idle time-out, then libcurl's own
    // error, whose detail prefers the text libcurl wrote into errorBuffer.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (abortedWith) throw TransportError(*abortedWith, describe(*abortedWith, {}));
    if (result != CURLE_OK) {
        const auto code = codeFor(result);
        std::string detail = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
        throw TransportError(code, describe(code, detail));
    }
    transfer.deliverHead();  // a reply without a body still has a head
    return transfer.head;
}

}  // namespace

TransportError::TransportError(TransportErrorCode code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

// Linear search in arrival order, so with repeated headers the first one wins.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// Collects every body piece into response.body, then copies the head over the ResponseHead part of
// the response.
Response Client::send(const Request& request, std::stop_token stop) const {
    Response response;
    const ResponseHead head = perform(
        request, {}, [&response](std::string_view piece) { response.body.append(piece); }, stop);
    static_cast<ResponseHead&>(response) = head;
    return response;
}

ResponseHead Client::stream(const Request& request,
                            const std::function<void(const ResponseHead&)>& onHead,
                            const std::function<void(std::string_view)>& onData,
                            std::stop_token stop) const {
    return perform(request, onHead, onData, stop);
}

}  // namespace platform::http
