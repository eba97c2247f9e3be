// The weight-file reader on well-formed and damaged files.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/inference/SafeTensors.h"
#include "support/TemporaryDirectory.h"

using namespace platform::inference;
using kestu::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// Writes the 8-byte header length, the JSON header and then the data; a nonzero lengthOverride
// replaces the real length, so a length of 0 cannot be forced.
void writeFile(const fs::path& p, const std::string& header, const std::string& data, uint64_t lengthOverride = 0) {
    std::ofstream out(p, std::ios::binary);
    uint64_t n = lengthOverride ? lengthOverride : header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header << data;
}

// Packs floats in host byte order at 4 bytes each, so {7.0f} gives 4 bytes and {8.0f, 9.0f} gives
// 8.
std::string floats(std::initializer_list<float> v) {
    std::string s(v.size() * 4, '\0');
    std::memcpy(s.data(), std::data(v), s.size());
    return s;
}

}  // namespace

TEST(SafeTensors, ReadsFloat32Float16AndBfloat16) {
    TemporaryDirectory dir;
    std::string data = floats({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
    // As half floats 0x3C00 and 0xC000 are 1 and -2, and as bfloat16 0x4040 is 3, the values
    // checked below.
    const uint16_t half[2] = {0x3C00, 0xC000};
    const uint16_t bf[1] = {0x4040};
    data.append(reinterpret_cast<const char*>(half), 4);
    data.append(reinterpret_cast<const char*>(bf), 2);
    // Offsets count from the data after the header: a takes bytes 0 to 24, h takes 24 to 28 and b
    // takes 28 to 30.
    writeFile(dir.path() / "model.safetensors",
              R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
              R"("h":{"dtype":"F16","shape":[2],"data_offsets":[24,28]},"b":{"dtype":"BF16","shape":[1],"data_offsets":[28,30]}})",
              data);
    WeightStore store = WeightStore::openFolder(dir.path());
    Tensor a = store.get("a", {2, 3});
    EXPECT_EQ(a.shape(), (std::vector<int64_t>{2, 3}));
    // Element 5 of the 2 x 3 tensor is the sixth float written, 6.
    EXPECT_EQ(a[5], 6.0f);
    Tensor h = store.get("h");
    EXPECT_EQ(h[0], 1.0f);
    EXPECT_EQ(h[1], -2.0f);
    EXPECT_EQ(store.get("b")[0], 3.0f);
    // Every element counts as 4 bytes once read, the halves and the bfloat16 included: 9 elements
    // make 36 bytes.
    EXPECT_EQ(store.float32Bytes(), (6u + 2u + 1u) * 4u);
    // A 3 x 2 request for a 2 x 3 tensor is refused even though the element counts agree.
    EXPECT_THROW(store.get("a", {3, 2}), ModelFileError);
    EXPECT_THROW(store.get("missing"), ModelFileError);
}

TEST(SafeTensors, ReadsTheShardedFormThroughItsIndex) {
    TemporaryDirectory dir;
    writeFile(dir.path() / "model-00001-of-00002.safetensors", R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", floats({7.0f}));
    writeFile(dir.path() / "model-00002-of-00002.safetensors", R"({"y":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", floats({8.0f, 9.0f}));
    // The index maps each tensor name to the shard holding it, and each shard's offsets start at 0
    // in its own data.
    std::ofstream(dir.path() / "model.safetensors.index.json")
        << R"({"metadata":{},"weight_map":{"x":"model-00001-of-00002.safetensors","y":"model-00002-of-00002.safetensors"}})";
    WeightStore store = WeightStore::openFolder(dir.path());
    EXPECT_EQ(store.get("x")[0], 7.0f);
    EXPECT_EQ(store.get("y")[1], 9.0f);
}

// name labels the instance, and a nonzero lengthOverride replaces the header length that writeFile
// writes.
struct DamagedCase {
    const char* name;
    std::string header;
    std::string data;
    uint64_t lengthOverride;
};

class DamagedFile : public ::testing::TestWithParam<DamagedCase> {};

// Each case is written as the only model.safetensors and must be refused when the folder is
// opened, not later on access.
TEST_P(DamagedFile, IsRefusedWithAModelFileError) {
    TemporaryDirectory dir;
    const auto& c = GetParam();
    writeFile(dir.path() / "model.safetensors", c.header, c.data, c.lengthOverride);
    EXPECT_THROW(WeightStore::openFolder(dir.path()), ModelFileError);
}

// The last argument turns each case's name into its test name; HeaderLongerThanFile claims 1000
// header bytes in a 10-byte file, and ReversedOffsets uses shape [0] so that only the order of its
// offsets is wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFile,
    ::testing::Values(
        DamagedCase{"HeaderLongerThanFile", R"({})", "", 1000},
        DamagedCase{"NotJson", "{nope", "", 0},
        DamagedCase{"NotAnObject", "[1,2]", "", 0},
        DamagedCase{"OutsideTheFile", R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", floats({1.0f}), 0},
        DamagedCase{"SizeDoesNotMatchShape", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", floats({1.0f, 2.0f}), 0},
        DamagedCase{"ReversedOffsets", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", floats({1.0f}), 0},
        DamagedCase{"NegativeDimension", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", floats({1.0f}), 0},
        DamagedCase{"MissingOffsets", R"({"a":{"dtype":"F32","shape":[1]}})", floats({1.0f}), 0},
        // 2^31 * 2^31 floats are 2^64 bytes: a size that wraps to the empty range.
        DamagedCase{"ShapeWhoseSizeWraps", R"({"a":{"dtype":"F32","shape":[2147483648,2147483648],"data_offsets":[0,0]}})", "", 0},
        DamagedCase{"OverlappingTensors",
                    R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                    floats({1.0f, 2.0f, 3.0f}), 0},
        DamagedCase{"TensorInsideAnother",
                    R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,12]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                    floats({1.0f, 2.0f, 3.0f}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SafeTensors, MissingFilesAndShardsOutsideTheFolderAreRefused) {
    TemporaryDirectory dir;
    // An empty folder holds neither a weight file nor an index.
    EXPECT_THROW(WeightStore::openFolder(dir.path()), ModelFileError);
    // An index naming a shard that does not exist is refused as well.
    std::ofstream(dir.path() / "model.safetensors.index.json") << R"({"weight_map":{"x":"absent.safetensors"}})";
    EXPECT_THROW(WeightStore::openFolder(dir.path()), ModelFileError);
    // Only a safetensors file beside the index is a shard: a download of the shards must not
    // overwrite the index or the configuration.
    // A name with a control character is not printed back.
    const std::string controlCharacter = "a shard name holds a control character";
    // reason is text that the error message must contain.
    struct Case {
        const char* shard;  // as written in the JSON index
        std::string reason;
    };
    // readShardIndex must reject each name with its reason; the control-character cases share one
    // reason that leaves the name out.
    for (const Case& c : {Case{"../elsewhere.safetensors", "shard name ../elsewhere.safetensors"},
                          Case{"config.json", "shard name config.json"},
                          Case{"model.safetensors.index.json", "shard name model.safetensors.index.json"},
                          Case{"pytorch_model.bin", "shard name pytorch_model.bin"},
                          Case{".safetensors", "shard name .safetensors"},
                          Case{"sub/model.safetensors", "shard name sub/model.safetensors"},
                          // A NUL ends the name for the file system: this one would overwrite config.json.
                          Case{R"(config.json\u0000.safetensors)", controlCharacter},
                          Case{R"(model\n.safetensors)", controlCharacter},
                          Case{R"(\u001b[2Jmodel.safetensors)", controlCharacter},
                          Case{R"(model\u007f.safetensors)", controlCharacter}}) {
        SCOPED_TRACE(c.shard);
        std::ofstream(dir.path() / "model.safetensors.index.json")
            << R"({"weight_map":{"x":"model.safetensors","y":")" << c.shard << R"("}})";
        try {
            // readShardIndex must throw, so reaching the next line fails the case.
            readShardIndex(dir.path() / "model.safetensors.index.json");
            ADD_FAILURE() << "accepted";
        } catch (const ModelFileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        // Opening the folder refuses the same index.
        EXPECT_THROW(WeightStore::openFolder(dir.path()), ModelFileError);
    }
}

TEST(SafeTensors, UnsupportedTypesAreReportedWhenAskedFor) {
    TemporaryDirectory dir;
    writeFile(dir.path() / "model.safetensors", R"({"i":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", std::string(8, '\0'));
    WeightStore store = WeightStore::openFolder(dir.path());
    // The unsupported I64 tensor is listed and the folder opens; the refusal waits until the
    // tensor is asked for.
    EXPECT_TRUE(store.contains("i"));
    EXPECT_THROW(store.get("i"), ModelFileError);
}

// A weight file cut (or overwritten by a shorter one), or written over in place, after some of its
// weights were read: those keep their values (they are the store's copies, not views of the file),
// the reads past a new end see zeros instead of ending the process, and the store says the file
// changed.
TEST(SafeTensors, AFileChangedWhileItIsReadFailsTheReadAndNotTheWeightsTakenBefore) {
    // 65536 floats take 262144 bytes and the halves take 131072, which gives the offsets written
    // in the header.
    const std::size_t count = 64 * 1024;  // several pages
    std::string data(count * 4, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // Values cycle from 1 to 7, so none equals the zeros written by the second case.
        const float v = 1.0f + static_cast<float>(i % 7);
        std::memcpy(data.data() + i * 4, &v, 4);
    }
    std::string half(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const uint16_t one = 0x3C00;
        std::memcpy(half.data() + i * 2, &one, 2);
    }
    std::string header = R"({"f":{"dtype":"F32","shape":[65536],"data_offsets":[0,262144]},)"
                         R"("h":{"dtype":"F16","shape":[65536],"data_offsets":[262144,393216]}})";
    // Pads with spaces to a multiple of 8, so after the 8-byte length the data starts 8-aligned; a
    // 150-byte header gets 2 spaces.
    header.append((8 - header.size() % 8) % 8, ' ');  // the floats aligned, as a mapping could use them in place
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"cut", [&](const fs::path& file) { fs::resize_file(file, 8 + header.size() + 4096); }},
        {"written over in place with zeros",
         [&](const fs::path& file) {
             // Opened for reading and writing so the bytes are overwritten in place and the length
             // kept, rather than the file truncated.
             std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
             // Seeks past the length field and the header to the start of the data.
             out.seekp(static_cast<std::streamoff>(8 + header.size()));
             const std::string zeros(data.size() + half.size(), '\0');
             out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        const fs::path file = dir.path() / "model.safetensors";
        writeFile(file, header, data + half);
        // Written an hour ago: the change below moves the file's times whatever the clock's grain.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const WeightStore store = WeightStore::openFolder(dir.path());
        // f is read before the change and h is not.
        const Tensor f = store.get("f");
        EXPECT_NO_THROW(store.checkIntact());
        c.change(file);

        std::size_t changed = 0;
        // Counts the elements of f that lost their first values; both changes leave the count at
        // 0.
        for (std::size_t i = 0; i < count; ++i) changed += f[static_cast<int64_t>(i)] != 1.0f + static_cast<float>(i % 7);
        EXPECT_EQ(changed, 0u);
        // Both the cut and the rewrite in place are noticed.
        EXPECT_THROW(store.checkIntact(), ModelFileError);
        // h, asked for only after the change, is refused.
        EXPECT_THROW(store.get("h"), ModelFileError);
    }
}
