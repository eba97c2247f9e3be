/*
 * Tests the model hub client against a fake hub. The fake serves registered files, redirects
 * resolve requests to blob addresses under /cdn/, lists repositories under /api/, and lets a test
 * replace any reply through setFault, where returning nullopt keeps the normal answer. Each test
 * runs downloads, listings or snapshots through a HubClient built from settings(). It then
 * inspects the files written, the HubError kind thrown and the fake server's recorded requests.
 * The helpers build faulty replies, count and classify requests, and read the temporary directory
 * back.
 */
#include "platform/hub/HubClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/hub/testing/FakeModelHub.h"
#include "support/FileModes.h"
#include "support/FileSizeLimit.h"
#include "support/TemporaryDirectory.h"

using namespace platform::hub;
using platform::hub::testing::FakeModelHub;
using platform::hub::testing::RecordedRequest;
using platform::hub::testing::Reply;
using platform::hub::testing::sha256Hex;
namespace fs = std::filesystem;

namespace {

// Deterministic content of a given size.
std::string patternBytes(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    // The seed is mixed in first, so different seeds give different content. Each byte then takes
    // bits 16 to 23 of a 32-bit unsigned recurrence whose overflow wraps, so results repeat
    // exactly across runs.
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

// The whole file with a 200, of which only `sent` bytes reach the client: the connection is then
// closed, or held open without another byte when `stall` is set.
Reply cutAfter(const std::string& bytes, std::size_t sent, bool stall = false) {
    Reply reply = Reply::text(200, bytes);
    reply.fault = stall ? Reply::Fault::stallInBody : Reply::Fault::cutBody;
    reply.cutAfter = sent;
    return reply;
}

// Counts the recorded requests of one method among all the server has recorded.
std::size_t countOf(FakeModelHub& hub, const std::string& method) {
    auto all = hub.server().requests();
    return std::count_if(all.begin(), all.end(), [&](auto& r) { return r.method == method; });
}

// An absent Range reads as the empty string, so a full request and a resume compare as "" versus
// bytes=N-.
std::string rangeOf(const RecordedRequest& r) { return r.header("Range").value_or(""); }

// Passes when the call throws a HubError of that kind; tells what happened otherwise.
template <typename Call>
::testing::AssertionResult failsWith(HubErrorKind kind, Call call) {
    // Returns a gtest assertion result, so a wrong kind reports its number and message, and a
    // missing throw says so. Exceptions other than HubError propagate and fail the test.
    try {
        call();
    } catch (const HubError& e) {
        if (e.kind() == kind) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "failed with kind " << int(e.kind()) << ": " << e.what();
    }
    return ::testing::AssertionFailure() << "did not fail";
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Regular files only, searched recursively. A missing directory gives an empty list, so tests can
// check that nothing was created.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

// Classifies requests by target: the resolve path may appear anywhere in it, while the blob store
// and listing API are matched as prefixes.
bool isResolve(const RecordedRequest& r) { return r.target.find("/resolve/") != std::string::npos; }
bool isCdn(const RecordedRequest& r) { return r.target.rfind("/cdn/", 0) == 0; }
bool isListing(const RecordedRequest& r) { return r.target.rfind("/api/", 0) == 0; }

// The bytes with no size anywhere: chunked, so no Content-Length either (to HEAD as to GET).
Reply withoutSize(const std::string& bytes, std::size_t pieceSize = 64 * 1024) {
    Reply reply;
    // Pieces of pieceSize bytes, the last one shorter; an empty input gives no pieces.
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize)
        reply.pieces.emplace_back(std::chrono::milliseconds(0), bytes.substr(at, pieceSize));
    return reply;
}

// Total bytes on disk, used to watch how large a partial file grows.
std::uint64_t bytesIn(const std::vector<fs::path>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files) total += fs::file_size(f);
    return total;
}

// Each test gets a fresh fake hub and temporary directory. SetUp registers a 300 000-byte large
// file and a small JSON file in org/model.
class HubClientTest : public ::testing::Test {
protected:
    FakeModelHub hub;
    kestu::testing::TemporaryDirectory dir;
    std::string large = patternBytes(300'000, 7);
    std::string small = "{\"model\": {\"type\": \"BPE\"}}";

    HubSettings settings() {
        HubSettings s;
        s.baseAddress = hub.baseURL() + "/";  // a trailing slash is accepted
        // Three attempts is the count checked when every connection is cut. The 20 s stall limit
        // leaves the stalled transfer to be ended by cancellation.
        s.attempts = 3;
        s.stallTimeoutSeconds = 20;
        return s;
    }

    void SetUp() override {
        hub.addFile("org/model", "weights/big.bin", large, /*large=*/true);
        hub.addFile("org/model", "tokenizer.json", small, /*large=*/false);
    }
};

// Progress must rise monotonically and end at exactly 1.0. Only the destination may remain, with
// no partial file beside it.
TEST_F(HubClientTest, DownloadsThroughTheRedirectAndVerifiesTheChecksum) {
    HubClient client(settings());
    std::vector<double> fractions;
    fs::path destination = dir / "out" / "big.bin";
    client.downloadFile("org/model", "weights/big.bin", destination,
                        [&](double f) { fractions.push_back(f); });

    EXPECT_EQ(readFile(destination), large);
    EXPECT_EQ(filesIn(dir / "out"), std::vector<fs::path>{destination});  // no partial left
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GE(fractions.front(), 0.0);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_EQ(countOf(hub, "GET"), 2u);  // the hub's redirect, then the blob
}

// The destination already holds other content; the download replaces it instead of failing or
// appending.
TEST_F(HubClientTest, DownloadsASmallFileAndReplacesAnEarlierCopy) {
    HubClient client(settings());
    fs::path destination = dir / "tokenizer.json";
    std::ofstream(destination) << "old";
    client.downloadFile("org/model", "tokenizer.json", destination);
    EXPECT_EQ(readFile(destination), small);
}

// Each path segment is encoded on its own, so the slash between segments survives while the space
// becomes %20. The repository id goes in unencoded.
TEST_F(HubClientTest, FileAddressEscapesEachPathSegment) {
    HubClient client(settings());
    EXPECT_EQ(client.fileAddress("openai/whisper-small", "sub dir/tokenizer.json"),
              hub.baseURL() + "/openai/whisper-small/resolve/main/sub%20dir/tokenizer.json");
    // Repository folders go under models/ in the base, one level per part of the id.
    EXPECT_EQ(HubClient::repositoryFolder("/base", "org/repo"), fs::path("/base/models/org/repo"));
}

// Each refusal status maps to a kind: 404 to notFound, 401 and 403 to unauthorized, others to
// httpStatus. The number must appear in httpStatus() and in the message, and no file may be left
// behind.
TEST_F(HubClientTest, RefusedRequestsFailWithTheirKindAndLeaveNothing) {
    struct Case {
        int status;
        HubErrorKind kind;
    } cases[] = {
        {404, HubErrorKind::notFound},
        {401, HubErrorKind::unauthorized},
        {403, HubErrorKind::unauthorized},
        {500, HubErrorKind::httpStatus},
        {418, HubErrorKind::httpStatus},
    };
    for (const Case& c : cases) {
        // The override answers every request, so the refusal comes from whichever request the
        // client sends first.
        hub.setFault([&](const RecordedRequest&) { return Reply::text(c.status, "refused"); });
        HubClient client(settings());
        try {
            client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
            ADD_FAILURE() << "status " << c.status << " did not fail";
        } catch (const HubError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.status;
            EXPECT_EQ(e.httpStatus(), c.status);
            EXPECT_NE(std::string(e.what()).find(std::to_string(c.status)), std::string::npos) << e.what();
        }
        EXPECT_TRUE(filesIn(dir.path()).empty()) << c.status;
    }
}

// These failures come from the fake hub itself: a file that was never registered, and org/private,
// which is expected to be answered as unauthorized.
TEST_F(HubClientTest, MissingFileAndPrivateRepositoryAreTold) {
    HubClient client(settings());
    EXPECT_TRUE(failsWith(HubErrorKind::notFound, [&] { client.downloadFile("org/model", "absent.bin", dir / "x"); }));
    EXPECT_TRUE(
        failsWith(HubErrorKind::unauthorized, [&] { client.downloadFile("org/private", "a.bin", dir / "x"); }));
}

// The first blob GET is cut after 120 000 bytes. The client keeps what it has and asks for the
// rest with an open-ended Range from that offset, and the joined file must equal the original.
TEST_F(HubClientTest, ACutConnectionIsResumedWithARangeRequest) {
    std::atomic<int> blobGets{0};
    hub.setFault([&](const RecordedRequest& r) -> std::optional<Reply> {
        // The post-increment matches only the first blob GET; every later request gets the fake
        // hub's normal answer.
        if (r.method == "GET" && isCdn(r) && blobGets++ == 0) {
            return cutAfter(large, 120'000);
        }
        return std::nullopt;
    });
    HubClient client(settings());
    std::vector<double> fractions;
    client.downloadFile("org/model", "weights/big.bin", dir / "big.bin",
                        [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(readFile(dir / "big.bin"), large);

    std::vector<std::string> ranges;
    for (auto& r : hub.server().requests())
        if (r.method == "GET" && isCdn(r)) ranges.push_back(rangeOf(r));
    // The first request has no Range, and the resume asks for bytes=120000-.
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=120000-"}));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

// The retry answers 200 with the whole file instead of 206. The client must drop the 100 000 bytes
// it kept and write from the start, or the file would hold its first part twice.
TEST_F(HubClientTest, AServerThatIgnoresTheRangeMakesTheDownloadStartOver) {
    std::atomic<int> blobGets{0};
    hub.setFault([&](const RecordedRequest& r) -> std::optional<Reply> {
        if (r.method != "GET" || !isCdn(r)) return std::nullopt;
        // never 206
        if (blobGets++ == 0) return cutAfter(large, 100'000);
        return Reply::text(200, large);
    });
    HubClient client(settings());
    client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
    EXPECT_EQ(readFile(dir / "big.bin"), large);
    // Exactly two blob requests: the cut one and the full retry.
    EXPECT_EQ(blobGets.load(), 2);
}

// All three attempts are cut after 1000 bytes. The error is network and the destination is not
// created, but the partial file stays for a later call.
TEST_F(HubClientTest, ConnectionCutOnEveryAttemptFailsAsANetworkErrorAndKeepsThePartialFile) {
    hub.setFault([&](const RecordedRequest& r) -> std::optional<Reply> {
        if (r.method != "GET" || !isCdn(r)) return std::nullopt;
        return cutAfter(large, 1000);  // always cut; the server ignores ranges
    });
    HubClient client(settings());
    EXPECT_TRUE(failsWith(HubErrorKind::network, [&] {
        client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
    }));
    // Only a finished file is placed at the destination.
    EXPECT_FALSE(fs::exists(dir / "big.bin"));
    std::size_t blobGets = 0;
    for (auto& r : hub.server().requests()) blobGets += r.method == "GET" && isCdn(r);
    EXPECT_EQ(blobGets, 3u);  // three attempts

    // The next call resumes where the last attempt stopped, once the server behaves again.
    hub.setFault({});
    client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
    EXPECT_EQ(readFile(dir / "big.bin"), large);
    // The later call resumes from the 1000 bytes kept, which shows the partial file survived the
    // failure.
    EXPECT_EQ(hub.server().requests().back().header("Range"), "bytes=1000-");
}

TEST_F(HubClientTest, AWrongChecksumFailsAndKeepsNothing) {
    // 64 'a' characters are well-formed hex of SHA-256 length but do not match the content, so
    // only the content check can reject the file.
    hub.announceChecksum("org/model", "weights/big.bin", std::string(64, 'a'));
    HubClient client(settings());
    try {
        client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
        FAIL();
    } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), HubErrorKind::integrity);
        EXPECT_NE(std::string(e.what()).find("checksum"), std::string::npos) << e.what();
    }
    // An integrity failure removes even the partial file, unlike the network failure above.
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

// The redirect announces five more bytes than are sent. The size mismatch is an integrity failure,
// and nothing is kept.
TEST_F(HubClientTest, AWrongSizeFailsAndKeepsNothing) {
    hub.setFault([&](const RecordedRequest& r) -> std::optional<Reply> {
        if (!isResolve(r)) return std::nullopt;
        return Reply::redirect(302, "/cdn/" + sha256Hex(large),
                                      {{"X-Linked-Size", std::to_string(large.size() + 5)}});
    });
    HubClient client(settings());
    EXPECT_TRUE(failsWith(HubErrorKind::integrity, [&] {
        client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
    }));
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

// A size bound holds even when the server keeps sending. The bound is the size the redirect
// announces, else the listing's size, else largestUnannouncedDownload. The message names the file
// and the bound exceeded, the partial file is removed, and sampling shows the disk never held more
// than the bound.
TEST_F(HubClientTest, AnAnswerLongerThanItMayBeStopsThereWithAnIntegrityFailure) {
    // Much more than the file: a server that would go on without end.
    const std::string endless = large + patternBytes(4'000'000, 9);
    struct Case {
        const char* name;
        bool announced;      // the hub's redirect gives the size
        bool listed;         // the listing gives the size
        std::uint64_t limit; // largestUnannouncedDownload
        const char* told;
    } cases[] = {
        {"announced", true, true, 1u << 30, "is longer than the 300000 bytes the model hub announced"},
        {"listed", false, true, 1u << 30, "is longer than the 300000 bytes the model hub's file list gives"},
        {"neither", false, false, 500'000, "is longer than the 500000 bytes a model file may have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.server().clearRequests();
        hub.setFault([&](const RecordedRequest& r) -> std::optional<Reply> {
            // When the listing must not give a size, it answers with the file name alone.
            if (isListing(r) && !c.listed) {
                return Reply::json(200, R"({"siblings":[{"rfilename":"weights/big.bin"}]})");
            }
            if (isResolve(r) && c.announced) {
                return Reply::redirect(302, "/cdn/" + sha256Hex(large),
                                       {{"X-Linked-Size", std::to_string(large.size())}});
            }
            // Every other resolve or blob request gets 4.3 million bytes in pieces with no length,
            // so no header ends the transfer.
            if (isResolve(r) || isCdn(r)) return withoutSize(endless);
            return std::nullopt;
        });
        HubSettings s = settings();
        // In the first two rows, 1u << 30 is far above the 4.3 million bytes sent, so only the
        // announced or listed size can stop them. In the third row, 500 000 is below that.
        s.largestUnannouncedDownload = c.limit;
        HubClient client(s);
        std::uint64_t most = 0;
        const fs::path out = dir / c.name;
        try {
            client.downloadFile("org/model", "weights/big.bin", out / "big.bin", [&](double) {
                // Each progress callback samples the bytes on disk under out; the largest reading
                // bounds how far the partial file grew.
                most = std::max(most, bytesIn(filesIn(out)));
            });
            ADD_FAILURE() << "downloaded " << fs::file_size(out / "big.bin") << " bytes";
        } catch (const HubError& e) {
            EXPECT_EQ(e.kind(), HubErrorKind::integrity) << e.what();
            EXPECT_EQ(std::string(e.what()), std::string("The downloaded file big.bin ") + c.told);
        }
        EXPECT_TRUE(filesIn(out).empty()) << "the partial file is removed";
        // With an announced size the bound is the file's own 300 000 bytes; otherwise it is the
        // row's limit.
        EXPECT_LE(most, c.announced ? large.size() : c.limit) << "never more than the limit on disk";
    }
}

// FileSizeLimit caps file writes at 500 000 bytes inside the block, so writing the 2 000 000-byte
// answer fails with EFBIG. The client must report fileSystem with that error's system message and
// remove the partial file.
TEST_F(HubClientTest, AFullDiskFailsTheDownloadAndRemovesThePartialFile) {
    // Neither the file nor the listing says how long it is: only the disk bounds it.
    hub.setFault([&](const RecordedRequest& r) -> std::optional<Reply> {
        if (isListing(r)) return Reply::json(200, R"({"siblings":[{"rfilename":"weights/big.bin"}]})");
        if (isResolve(r)) return withoutSize(patternBytes(2'000'000, 3));
        return std::nullopt;
    });
    HubClient client(settings());
    {
        // The limit ends with this scope, so the final check runs without it.
        kestu::testing::FileSizeLimit full(500'000);
        try {
            client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
            ADD_FAILURE() << "downloaded onto a full disk";
        } catch (const HubError& e) {
            EXPECT_EQ(e.kind(), HubErrorKind::fileSystem) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::strerror(EFBIG)), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(filesIn(dir.path()).empty()) << "the partial file is removed";
}

// Every ranged GET is refused with 416, and neither HEAD nor GET gives a size. After the cut, the
// client must restart from zero and get the whole file from a second, unranged GET.
TEST_F(HubClientTest, AResumeThatCannotBeCheckedStartsFromZero) {
    // No size and no checksum: a server that answers a resume with 416 would otherwise make the
    // cut-short file the model.
    std::atomic<int> gets{0};
    hub.setFault([&](const RecordedRequest& r) -> std::optional<Reply> {
        if (!isResolve(r)) return std::nullopt;
        // HEAD gives no size either, so the client has no length to check a resumed file against.
        if (r.method == "HEAD") return withoutSize(large);
        if (!rangeOf(r).empty()) return Reply::text(416, "");
        // 1000-byte pieces make 300 in all; only the first answer is truncated to 120 of them.
        Reply reply = withoutSize(large, 1000);
        if (gets++ == 0) {
            reply.pieces.resize(120);  // 120 000 bytes, then the connection ends without the last chunk
            reply.fault = Reply::Fault::cutBody;
        }
        return reply;
    });
    HubClient client(settings());
    client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
    EXPECT_EQ(readFile(dir / "big.bin").size(), large.size());
    EXPECT_TRUE(readFile(dir / "big.bin") == large);
    for (auto& r : hub.server().requests())
        if (r.method == "GET" && isResolve(r)) EXPECT_EQ(rangeOf(r), "");
    EXPECT_EQ(gets.load(), 2);
}

// Sizes come from the listing when it has them. parseFileEntries turns a negative size, and a size
// given as a string, into no size instead of failing.
TEST_F(HubClientTest, TheListingGivesTheSizesWhenTheHubHasThem) {
    HubClient client(settings());
    auto entries = client.listFileEntries("org/model");
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
    // Sorted first, since the listing's order is not relied on.
    EXPECT_EQ(entries, (std::vector<ListedFile>{{"tokenizer.json", small.size()}, {"weights/big.bin", large.size()}}));
    EXPECT_EQ(HubClient::parseFileEntries("r", R"({"siblings":[{"rfilename":"a","size":-1},{"rfilename":"b","size":"7"}]})"),
              (std::vector<ListedFile>{{"a", std::nullopt}, {"b", std::nullopt}}));
}

// The first blob GET sends 150 000 bytes, half the file, then stalls. Progress at half requests a
// stop, and the client must end with cancelled and keep one partial file. The next call must
// resume from 150 000.
TEST_F(HubClientTest, CancellingStopsADownloadAndTheNextOneResumes) {
    hub.setFault([&](const RecordedRequest& r) -> std::optional<Reply> {
        // Ranged requests pass through unchanged, so the resume gets the rest normally.
        if (r.method != "GET" || !isCdn(r) || !rangeOf(r).empty()) return std::nullopt;
        return cutAfter(large, 150'000, /*stall=*/true);
    });
    HubClient client(settings());
    std::stop_source stop;
    const auto stopHalfWay = [&](double f) {
        if (f >= 0.5) stop.request_stop();
    };
    EXPECT_TRUE(failsWith(HubErrorKind::cancelled, [&] {
        client.downloadFile("org/model", "weights/big.bin", dir / "big.bin", stopHalfWay, stop.get_token());
    }));
    EXPECT_FALSE(fs::exists(dir / "big.bin"));
    ASSERT_EQ(filesIn(dir.path()).size(), 1u);  // the partial file

    client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
    EXPECT_EQ(readFile(dir / "big.bin"), large);
    EXPECT_EQ(hub.server().requests().back().header("Range"), "bytes=150000-");
    // The resume turns the partial file into the destination, so one file remains.
    EXPECT_EQ(filesIn(dir.path()).size(), 1u);
}

TEST_F(HubClientTest, AStorageThatRefusesHeadRequestsStillGetsTheVerifiedFile) {
    // Storage addresses signed for GET only refuse HEAD; the hub's own redirect has already said
    // what the file is.
    hub.setFault([&](const RecordedRequest& r) -> std::optional<Reply> {
        // Only the blob store refuses HEAD; resolve requests answer as usual.
        if (r.method == "HEAD" && isCdn(r)) return Reply::text(403, "SignatureDoesNotMatch");
        return std::nullopt;
    });
    HubClient client(settings());
    client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
    EXPECT_EQ(readFile(dir / "big.bin"), large);

    // With a wrong announced checksum, the same HEAD refusal must still end in integrity, so
    // verification is not skipped when HEAD fails.
    hub.announceChecksum("org/model", "weights/big.bin", std::string(64, 'a'));
    EXPECT_TRUE(failsWith(HubErrorKind::integrity, [&] {
        client.downloadFile("org/model", "weights/big.bin", dir / "again.bin");
    }));
}

// A stop already requested makes downloadFile throw a HubError before any request reaches the
// server.
TEST_F(HubClientTest, AStopRequestedBeforehandSendsNothing) {
    HubClient client(settings());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(client.downloadFile("org/model", "tokenizer.json", dir / "t", {}, stop.get_token()), HubError);
    EXPECT_EQ(hub.server().requests().size(), 0u);
}

// The redirect names the blob by localhost and port, which the test expects the client to treat as
// another host. Authorization must go only to resolve requests, never to the blob store, even on
// the same server.
TEST_F(HubClientTest, TheAccessTokenGoesToTheHubOnlyNotToRedirectTargets) {
    hub.setFault([&](const RecordedRequest& r) -> std::optional<Reply> {
        if (!isResolve(r)) return std::nullopt;
        // Another host name for the same server: the blob store of a real hub.
        return Reply::redirect(
            302, "http://localhost:" + std::to_string(hub.port()) + "/cdn/" + sha256Hex(large),
            {{"X-Linked-Size", std::to_string(large.size())},
             {"X-Linked-Etag", sha256Hex(large)}});
    });
    HubSettings s = settings();
    s.accessToken = "secret-token";
    HubClient client(s);
    client.downloadFile("org/model", "weights/big.bin", dir / "big.bin");
    EXPECT_EQ(readFile(dir / "big.bin"), large);
    for (auto& r : hub.server().requests()) {
        if (isResolve(r)) {
            EXPECT_EQ(r.header("Authorization"), "Bearer secret-token");
        }
        if (isCdn(r)) {
            EXPECT_FALSE(r.header("Authorization").has_value()) << "token leaked to " << r.target;
        }
    }
}

// A server is created and destroyed to get a port nothing listens on. With one attempt, the
// refused connect fails at once as network.
TEST_F(HubClientTest, NothingListeningIsANetworkError) {
    int port;
    {
        platform::http::testing::FakeHttpServer closed;
        port = closed.port();
    }
    HubSettings s = settings();
    s.baseAddress = "http://127.0.0.1:" + std::to_string(port);
    s.attempts = 1;
    HubClient client(s);
    EXPECT_TRUE(
        failsWith(HubErrorKind::network, [&] { client.downloadFile("org/model", "tokenizer.json", dir / "t"); }));
}

// The pattern begins with a wildcard, so only the two small_216MB files match. A second identical
// snapshot finds both current and sends just the listing GET.
TEST_F(HubClientTest, SnapshotFetchesTheMatchingFilesOnceAndReportsProgress) {
    hub.addFile("org/model", "small_216MB/AudioEncoder.mlmodelc/weights/weight.bin", patternBytes(50'000, 2), true);
    hub.addFile("org/model", "small_216MB/config.json", "{}", false);
    hub.addFile("org/model", "large_626MB/config.json", "{}", false);
    HubClient client(settings());
    std::vector<double> fractions;
    fs::path folder = client.snapshot("org/model", dir.path(), {"*small_216MB/*"},
                                      [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(folder, dir / "models" / "org" / "model");
    EXPECT_EQ(readFile(folder / "small_216MB/AudioEncoder.mlmodelc/weights/weight.bin"), patternBytes(50'000, 2));
    EXPECT_EQ(readFile(folder / "small_216MB/config.json"), "{}");
    EXPECT_FALSE(fs::exists(folder / "large_626MB"));
    EXPECT_FALSE(fs::exists(folder / "tokenizer.json"));
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // A second snapshot finds both files current and downloads nothing.
    std::size_t getsBefore = countOf(hub, "GET");
    client.snapshot("org/model", dir.path(), {"*small_216MB/*"});
    EXPECT_EQ(countOf(hub, "GET"), getsBefore + 1);  // the listing only
}

// Models are the user's own like the rest of Kestu's files: what a download creates (folders,
// files, the snapshot's records) is private, though the umask lets others read.
TEST_F(HubClientTest, WhatADownloadWritesIsPrivate) {
    hub.addFile("org/model", "small/weights.bin", patternBytes(50'000, 3), true);
    hub.addFile("org/model", "small/config.json", "{}", false);
    // With umask 022, files would normally be readable by others, so modes 0600 and 0700 show the
    // client sets modes itself.
    kestu::testing::ScopedUmask umask(022);
    HubClient client(settings());
    client.snapshot("org/model", dir / "snapshots", {"small/*"});
    client.downloadFile("org/model", "weights/big.bin", dir / "files" / "big.bin");

    std::size_t files = 0;
    // Both roots are created by the client, so they too must be 0700.
    for (const fs::path root : {dir / "snapshots", dir / "files"}) {
        EXPECT_EQ(kestu::testing::modeOf(root), 0700) << root;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            files += entry.is_regular_file();
            EXPECT_EQ(kestu::testing::modeOf(entry.path()), entry.is_directory() ? 0700 : 0600) << entry.path();
        }
    }
    // At least the two snapshot files and the single download.
    EXPECT_GE(files, 3u);
}

// A listed name with .. segments makes the whole snapshot fail as invalidResponse, and nothing is
// written outside or inside the base.
TEST_F(HubClientTest, SnapshotRefusesFileNamesThatLeaveTheFolder) {
    hub.addFile("org/evil", "../../escape.txt", "x", false);
    HubClient client(settings());
    EXPECT_TRUE(
        failsWith(HubErrorKind::invalidResponse, [&] { client.snapshot("org/evil", dir / "base", {"*"}); }));
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir / "base" / "escape.txt"));
}

// A listing that is not JSON must fail as invalidResponse instead of reading as an empty list.
TEST_F(HubClientTest, AnUnreadableListingIsReported) {
    hub.setFault([](const RecordedRequest& r) -> std::optional<Reply> {
        if (r.target.rfind("/api/", 0) == 0) return Reply::text(200, "<html>maintenance</html>");
        return std::nullopt;
    });
    HubClient client(settings());
    EXPECT_TRUE(failsWith(HubErrorKind::invalidResponse, [&] { client.listFiles("org/model"); }));
}

}  // namespace
