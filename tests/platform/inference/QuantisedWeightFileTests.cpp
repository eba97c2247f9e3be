// Our 8-bit weight file: written and read back, refused whole when damaged, of another version or
// inconsistent (even with a checksum that matches), and the checksum of files and bytes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "platform/inference/QuantisedWeightFile.h"
#include "support/TemporaryDirectory.h"

using namespace platform::inference;
using kestu::testing::TemporaryDirectory;
namespace fs = std::filesystem;
using Metadata = std::map<std::string, std::string>;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file and writes the bytes unchanged; the temporary stream closes at the
// end of the statement.
void writeAll(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A file with two float32 tensors (one empty) and an 8-bit one of 3 x 2 x 2.
void writeSample(const fs::path& file) {
    // One metadata value is non-ASCII text, so the round trip must keep UTF-8 bytes as they are.
    QuantisedWeightWriter writer(Metadata{{"source", "a.nemo"}, {"note", "ü"}});
    // Writes 0, 0.5, 1, 1.5 and 2; multiples of 0.5 are exact in float, so the read-back check can
    // compare exactly.
    writer.addFloat("norm.weight", {5}, [](float* out) {
        for (int i = 0; i < 5; ++i) out[i] = 0.5f * static_cast<float>(i);
    });
    // The callback fills 12 values and one scale per leading row, 3 scales for shape 3 x 2 x 2;
    // the trailing two dimensions give 4 columns per row.
    writer.addQuantised("layer.weight", {3, 2, 2}, [](int8_t* values, float* scales) {
        // i * 23 - 127 runs from -127 at i = 0 to 126 at i = 11, which nearly spans the int8 range
        // without overflowing it.
        for (int i = 0; i < 12; ++i) values[i] = static_cast<int8_t>(i * 23 - 127);
        for (int r = 0; r < 3; ++r) scales[r] = 0.25f * static_cast<float>(r + 1);
    });
    // A zero first dimension gives no elements, so the callback has nothing to fill, but the shape
    // 0 x 4 must still survive the round trip.
    writer.addFloat("empty", {0, 4}, [](float*) {});
    writer.write(file);
}

// The bytes with their trailing checksum made to match again.
std::string resigned(std::string bytes) {
    // The last 32 bytes are the stored checksum, and everything before them is what it covers.
    const std::string body = bytes.substr(0, bytes.size() - 32);
    // pieceChecksum returns hex text with two characters per byte; the checksum test checks its
    // length of 64.
    const std::string hex = pieceChecksum({reinterpret_cast<const unsigned char*>(body.data()), body.size()});
    std::string digest;
    // Each pair of hex digits becomes one raw byte, so "a7" becomes 0xa7, and the new digest is 32
    // bytes like the one removed.
    for (size_t i = 0; i < hex.size(); i += 2) digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return body + digest;
}

// The file with its header replaced (the data moved along, the checksum made to match).
std::string withHeader(const std::string& bytes, const std::function<void(nlohmann::json&)>& edit) {
    // The header length is a 64-bit value at byte 16, read in host byte order, and the JSON header
    // text follows it at byte 24.
    uint64_t length = 0;
    std::memcpy(&length, bytes.data() + 16, 8);
    nlohmann::json header = nlohmann::json::parse(bytes.substr(24, length));
    // The data starts at the next multiple of 64 after the header; a 100-byte header ends at 124,
    // and (124 + 63) / 64 * 64 = 128.
    const size_t oldStart = (24 + length + 63) / 64 * 64;
    edit(header);
    const std::string text = header.dump();
    const uint64_t newLength = text.size();
    // Bytes 0 to 15 are kept, including the kind and version bytes changed in the refusal test;
    // only the length and the header text change.
    std::string out = bytes.substr(0, 16) + std::string(reinterpret_cast<const char*>(&newLength), 8) + text;
    // Pads with zeros to a 64-byte boundary by the same rule as oldStart, so the data section
    // begins where the reader looks for it whatever the new header length.
    out.resize((24 + text.size() + 63) / 64 * 64, '\0');
    // Appends the old data section and its old checksum, which resigned then replaces.
    out += bytes.substr(oldStart);
    return resigned(out);
}

}  // namespace

TEST(QuantisedWeightFile, WritesAndReadsBackTensorsAndMetadata) {
    TemporaryDirectory dir;
    writeSample(dir / "w.q8");
    // The directory holds only the written file, so writing leaves no temporary file beside it.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path()), {}), std::vector<fs::path>{dir / "w.q8"});

    const QuantisedWeightFile file = QuantisedWeightFile::open(dir / "w.q8");
    EXPECT_EQ(file.metadata(), (std::map<std::string, std::string>{{"source", "a.nemo"}, {"note", "ü"}}));
    // An absent key reads as empty text instead of throwing.
    EXPECT_EQ(file.metadataValue("absent"), "");
    // Names come back sorted, not in the order they were added.
    EXPECT_EQ(file.names(), (std::vector<std::string>{"empty", "layer.weight", "norm.weight"}));
    EXPECT_TRUE(file.isQuantised("layer.weight"));
    EXPECT_FALSE(file.isQuantised("norm.weight"));

    const Tensor norm = file.floatTensor("norm.weight", {5});
    EXPECT_EQ(std::vector<float>(norm.data(), norm.data() + 5), (std::vector<float>{0, 0.5f, 1, 1.5f, 2}));
    // Without an expected shape, floatTensor gives the stored shape, here one with no elements.
    EXPECT_EQ(file.floatTensor("empty").shape(), (std::vector<int64_t>{0, 4}));

    // The expected shape is checked here; rows is the first dimension and columns is the product
    // of the rest, 2 x 2 = 4.
    const QuantisedWeightView w = file.quantised("layer.weight", {3, 2, 2});
    EXPECT_EQ(w.rows, 3);
    EXPECT_EQ(w.columns, 4);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(w.values[i], static_cast<int8_t>(i * 23 - 127));
    EXPECT_EQ(std::vector<float>(w.scales, w.scales + 3), (std::vector<float>{0.25f, 0.5f, 0.75f}));
    file.release("layer.weight");  // the pages come back from the file
    // The last value, written at i = 11, still reads as 126 after the release.
    EXPECT_EQ(w.values[11], static_cast<int8_t>(11 * 23 - 127));

    // Asked for in the wrong kind or shape, or absent.
    EXPECT_THROW(file.floatTensor("layer.weight"), QuantisedWeightFileError);
    EXPECT_THROW(file.quantised("norm.weight"), QuantisedWeightFileError);
    // A wrong expected shape is refused even though the tensor exists with its 5 elements.
    EXPECT_THROW(file.floatTensor("norm.weight", {4}), QuantisedWeightFileError);
    EXPECT_THROW(file.quantised("missing"), QuantisedWeightFileError);

    // Writing again replaces the file whole.
    QuantisedWeightWriter(Metadata{{"source", "b.nemo"}}).write(dir / "w.q8");
    // A writer with no tensors still writes a valid file, and its metadata and empty name list
    // replace the old contents.
    EXPECT_EQ(QuantisedWeightFile::open(dir / "w.q8").metadataValue("source"), "b.nemo");
    EXPECT_TRUE(QuantisedWeightFile::open(dir / "w.q8").names().empty());
}

TEST(QuantisedWeightFile, RefusesWhatIsDamagedInconsistentOrOfAnotherVersion) {
    TemporaryDirectory dir;
    writeSample(dir / "good.q8");
    const std::string good = readAll(dir / "good.q8");
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x10;  // in the data
    std::string flippedHeader = good;
    // Byte 30 lies inside the JSON header, which starts at byte 24.
    flippedHeader[30] ^= 0x01;
    std::string version = good;
    // Byte 8 is the version; resigned makes the checksum match, so the version check alone must
    // refuse this file.
    version[8] = 2;
    std::string magic = good;
    // A changed first byte is re-signed too, so the file must be refused by its content and not by
    // the checksum.
    magic[0] = 'X';
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a changed byte of data", flipped},
        {"a changed byte of the header", flippedHeader},
        {"the last byte gone", good.substr(0, good.size() - 1)},
        {"half of it", good.substr(0, good.size() / 2)},
        {"nothing", ""},
        {"another version, checksum matching", resigned(version)},
        {"another kind of file", resigned(magic)},
        {"overlapping tensors", withHeader(good, [](nlohmann::json& h) { h["tensors"][2]["offset"] = h["tensors"][1]["offset"]; })},
        {"a tensor past the end", withHeader(good, [](nlohmann::json& h) { h["tensors"][0]["shape"] = {1u << 30}; })},
        {"an offset off the alignment", withHeader(good, [](nlohmann::json& h) { h["tensors"][0]["offset"] = 8; })},
        {"a shape whose size wraps", withHeader(good, [](nlohmann::json& h) {
             // 2^40 x 2^40 elements is 2^80, more than 64 bits hold, so a wrapped product could
             // look small and in range.
             h["tensors"][0]["shape"] = {uint64_t{1} << 40, uint64_t{1} << 40};
         })},
        {"8-bit weights without scales", withHeader(good, [](nlohmann::json& h) { h["tensors"].erase(2); })},
        {"an unknown type", withHeader(good, [](nlohmann::json& h) { h["tensors"][0]["type"] = "float16"; })},
        {"a tensor named twice", withHeader(good, [](nlohmann::json& h) { h["tensors"][3]["name"] = "norm.weight"; })},
        {"metadata that is not text", withHeader(good, [](nlohmann::json& h) { h["metadata"]["source"] = 3; })},
    };
    // Both the original and an unchanged rewrite through withHeader open, so each refusal below
    // comes from its edit and not from how withHeader rebuilds the file.
    EXPECT_NO_THROW(QuantisedWeightFile::open(dir / "good.q8"));
    writeAll(dir / "same.q8", withHeader(good, [](nlohmann::json&) {}));  // rewritten unchanged
    EXPECT_NO_THROW(QuantisedWeightFile::open(dir / "same.q8"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(dir / "bad.q8", c.bytes);
        // Every damaged form must be refused at open, whichever check catches it.
        EXPECT_THROW(QuantisedWeightFile::open(dir / "bad.q8"), QuantisedWeightFileError);
    }
    // A missing path and a directory fail with the input-output error type rather than a plain
    // format error.
    EXPECT_THROW(QuantisedWeightFile::open(dir / "absent.q8"), QuantisedWeightFileIOError);
    EXPECT_THROW(QuantisedWeightFile::open(dir.path()), QuantisedWeightFileIOError);
}

TEST(QuantisedWeightFile, AFailedWriteLeavesThePresentFileAndNoTemporaryOne) {
    TemporaryDirectory dir;
    writeSample(dir / "w.q8");
    const std::string before = readAll(dir / "w.q8");
    QuantisedWeightWriter writer(Metadata{});
    writer.addFloat("a", {2}, [](float* out) { out[0] = out[1] = 1; });
    // The second fill throws partway through the write, and its own exception reaches the caller
    // unchanged.
    writer.addFloat("b", {2}, [](float*) { throw std::runtime_error("the source is damaged"); });
    EXPECT_THROW(writer.write(dir / "w.q8"), std::runtime_error);
    std::stop_source stopped;
    stopped.request_stop();
    // A stop requested beforehand makes write fail before the file is replaced; the empty braces
    // pass no progress callback.
    EXPECT_THROW(writer.write(dir / "w.q8", {}, stopped.get_token()), QuantisedWeightFileIOError);
    // After both failures the old bytes are intact and the directory holds one entry, so no
    // temporary file is left.
    EXPECT_EQ(readAll(dir / "w.q8"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(QuantisedWeightFile, ProgressRisesToOne) {
    TemporaryDirectory dir;
    QuantisedWeightWriter writer(Metadata{});
    for (int i = 0; i < 4; ++i) {
        // Four tensors, each with 100 x 1000 int8 values and 100 scales.
        writer.addQuantised("w" + std::to_string(i), {100, 1000}, [](int8_t* v, float* s) {
            std::memset(v, 1, 100000);
            std::fill(s, s + 100, 1.0f);
        });
    }
    std::vector<double> fractions;
    writer.write(dir / "w.q8", [&](double f) { fractions.push_back(f); });
    // Four reports for four tensors, rising, the first above zero and the last exactly 1.
    ASSERT_EQ(fractions.size(), 4u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

// The checksum of a file is that of its bytes, and follows every byte, across the 16 MiB pieces.
TEST(QuantisedWeightFile, FileChecksumsFollowEveryByte) {
    TemporaryDirectory dir;
    // 16 MiB plus 5 bytes, so the file spans two pieces and the second is only 5 bytes long.
    std::string bytes((size_t{16} << 20) + 5, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    writeAll(dir / "a", bytes);
    const auto span = [](const std::string& s) { return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()); };
    const std::string sum = fileChecksum(dir / "a");
    // The file's checksum equals that of the same bytes in memory and is 64 hex characters long.
    EXPECT_EQ(sum, pieceChecksum(span(bytes)));
    EXPECT_EQ(sum.size(), 64u);
    // Flips one bit at the first byte, at the last byte of the first piece, at the first byte of
    // the second piece and at the very last byte.
    for (size_t at : {size_t{0}, (size_t{16} << 20) - 1, size_t{16} << 20, bytes.size() - 1}) {
        std::string changed = bytes;
        changed[at] ^= 1;
        writeAll(dir / "b", changed);
        EXPECT_NE(fileChecksum(dir / "b"), sum) << at;
    }
    writeAll(dir / "c", bytes.substr(0, bytes.size() - 1));
    // Dropping the last byte also changes the checksum, so length counts as well as content.
    EXPECT_NE(fileChecksum(dir / "c"), sum);
    writeAll(dir / "empty", "");
    // An empty file gives the checksum of an empty span instead of failing.
    EXPECT_EQ(fileChecksum(dir / "empty"), pieceChecksum({}));
    EXPECT_THROW(fileChecksum(dir / "absent"), QuantisedWeightFileIOError);
}

// The 8-bit file is cut while a model is built from it: reading its tensors fails as for a damaged
// file, and the process goes on.
TEST(QuantisedWeightFile, AFileCutWhileItIsReadFailsTheReadInsteadOfTheProcess) {
    TemporaryDirectory dir;
    const fs::path file = dir / "w.q8";
    QuantisedWeightWriter writer(Metadata{});
    // 256 KiB of int8 values come before 4096 floats, so nearly all of the file lies past the 8192
    // bytes kept below.
    writer.addQuantised("big.weight", {256, 1024}, [](int8_t* values, float* scales) {
        for (int i = 0; i < 256 * 1024; ++i) values[i] = static_cast<int8_t>(i % 100);
        for (int r = 0; r < 256; ++r) scales[r] = 1.0f;
    });
    writer.addFloat("norm.weight", {4096}, [](float* out) { std::fill(out, out + 4096, 2.0f); });
    writer.write(file);
    const QuantisedWeightFile opened = QuantisedWeightFile::open(file);
    // Releasing the pages first makes the reads below go to the file again after it is cut.
    opened.release("big.weight");
    // Cuts the file to 8 KiB after it was opened at its full length.
    fs::resize_file(file, 8192);
    const QuantisedWeightView view = opened.quantised("big.weight");
    long sum = 0;
    // Touches every byte of the view, most of them past the new end; values 0 to 99 and zeroed
    // pages both keep the sum at least 0, so the check only asks that the reads return.
    for (int64_t i = 0; i < view.rows * view.columns; ++i) sum += view.values[i];
    EXPECT_GE(sum, 0);
    // checkIntact notices the cut, and a float read refuses with the input-output error type.
    EXPECT_THROW(opened.checkIntact(), QuantisedWeightFileIOError);
    EXPECT_THROW(opened.floatTensor("norm.weight"), QuantisedWeightFileIOError);
}
