// The restricted checkpoint reader against files written by torch.save (generate_checkpoints.py),
// and against files it must refuse without running anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/inference/TorchCheckpoint.h"
#include "support/TemporaryDirectory.h"

using namespace platform::inference;
using kestu::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// Fixtures are found in the source tree through KESTU_SOURCE_DIR.
fs::path fixture(const std::string& name) {
    return fs::path(KESTU_SOURCE_DIR) / "tests/platform/inference/fixtures" / name;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian, as zip fields are; put32 writes the low 16 bits first.
void put16(std::string& s, uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); }
void put32(std::string& s, uint32_t v) {
    put16(s, uint16_t(v & 0xffff));
    put16(s, uint16_t(v >> 16));
}

// A stored (uncompressed) zip of the given entries, as torch.save lays it out.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    // out collects each local header with its data, and directory collects the central records,
    // appended after all entries.
    std::string out, directory;
    for (const auto& [name, data] : entries) {
        const uint32_t offset = uint32_t(out.size());
        // Local file header: version 20 and zeroed flags, method, time and date (method 0 is
        // stored), then compressed and plain sizes that are equal because nothing is compressed.
        put32(out, 0x04034b50u);
        put16(out, 20); put16(out, 0); put16(out, 0); put16(out, 0); put16(out, 0);
        put32(out, 0); put32(out, uint32_t(data.size())); put32(out, uint32_t(data.size()));
        put16(out, uint16_t(name.size())); put16(out, 0);
        out += name + data;
        // The matching central directory record, which points back at the local header through
        // offset.
        put32(directory, 0x02014b50u);
        put16(directory, 20); put16(directory, 20); put16(directory, 0); put16(directory, 0);
        put16(directory, 0); put16(directory, 0);
        put32(directory, 0); put32(directory, uint32_t(data.size())); put32(directory, uint32_t(data.size()));
        put16(directory, uint16_t(name.size())); put16(directory, 0); put16(directory, 0);
        put16(directory, 0); put16(directory, 0); put32(directory, 0); put32(directory, offset);
        directory += name;
    }
    const uint32_t directoryOffset = uint32_t(out.size());
    out += directory;
    // The end-of-central-directory record gives the entry counts, the directory size and the
    // offset where the directory starts.
    put32(out, 0x06054b50u);
    put16(out, 0); put16(out, 0); put16(out, uint16_t(entries.size())); put16(out, uint16_t(entries.size()));
    put32(out, uint32_t(directory.size())); put32(out, directoryOffset); put16(out, 0);
    return out;
}

std::string readPickle(const std::string& pickle) {
    // Wraps the pickle as the single entry archive/data.pkl.
    const std::string zip = zipOf({{"archive/data.pkl", pickle}});
    try {
        // Reads from memory with no owner, using "memory" as the name in messages.
        TorchCheckpoint::read(reinterpret_cast<const unsigned char*>(zip.data()), zip.size(), nullptr, "memory");
    } catch (const ModelFileError& e) {
        return e.what();
    }
    // Returns the error text, or "accepted" on success, so callers match a single string.
    return "accepted";
}

}  // namespace

TEST(TorchCheckpoint, ReadsEveryTensorOfAStateDictAsPyTorchDoes) {
    // state_dict.json gives each tensor's shape and either all its values or one fill value, plus
    // integer values for integer tensors.
    const TorchCheckpoint cp = TorchCheckpoint::openFile(fixture("state_dict.ckpt"));
    const nlohmann::json ref = nlohmann::json::parse(readAll(fixture("state_dict.json")));
    ASSERT_EQ(cp.names().size(), ref.size());
    for (const auto& [name, entry] : ref.items()) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(cp.contains(name));
        const Tensor t = cp.get(name);
        EXPECT_EQ(t.shape(), entry["shape"].get<std::vector<int64_t>>());
        // A fill entry stands for a tensor whose elements all share one value.
        const auto values = entry.contains("fill")
                                ? std::vector<double>(static_cast<size_t>(t.size()), entry["fill"].get<double>())
                                : entry["values"].get<std::vector<double>>();
        ASSERT_EQ(static_cast<size_t>(t.size()), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            // Values must compare exactly after conversion to float.
            EXPECT_EQ(t[static_cast<int64_t>(i)], static_cast<float>(values[i])) << i;
        }
        if (entry.contains("ints")) {
            EXPECT_EQ(cp.getInt64(name), entry["ints"].get<std::vector<int64_t>>());
        }
    }
    EXPECT_EQ(cp.info("half").type, CheckpointType::F16);
    EXPECT_EQ(cp.info("brain").type, CheckpointType::BF16);
    EXPECT_EQ(cp.info("norm.num_batches_tracked").type, CheckpointType::I64);
    // transposed is stored with strides that are not contiguous, yet get returns its values in the
    // reference order.
    EXPECT_FALSE(cp.info("transposed").contiguous);
    EXPECT_EQ(cp.info("shared_slice").storageOffset, 2);
    // shared_slice starts 2 elements into the same storage that shared_whole uses.
    EXPECT_EQ(cp.info("shared_slice").storage, cp.info("shared_whole").storage);
    EXPECT_EQ(cp.getInt64("steps"), (std::vector<int64_t>{7, -3, int64_t{1} << 40}));
    // A float tensor is refused as int64, and a wrong expected shape is refused.
    EXPECT_THROW(cp.getInt64("linear.weight"), ModelFileError);
    EXPECT_THROW(cp.get("linear.weight", {3, 4}), ModelFileError);
    EXPECT_THROW(cp.get("missing"), ModelFileError);
    EXPECT_TRUE(cp.contains("lstm.weight_hh_l1"));
    // A zero stride repeats one stored element along its dimension.
    EXPECT_EQ(cp.info("broadcast").strides, (std::vector<int64_t>{0}));
    EXPECT_EQ(cp.names().back(), "many.149");
    EXPECT_EQ(cp.get("lstm.weight_ih_l1", {20, 5}).size(), 100);
}

// Every tensor is a copy of its own, contiguous float32 ones too: the bytes it was read from (a mapped
// file) may change or go once it is read, and its values stay.
TEST(TorchCheckpoint, TensorsAreCopiesThatOutliveTheBytesTheyWereReadFrom) {
    const std::string bytes = readAll(fixture("state_dict.ckpt"));
    auto owner = std::make_shared<std::string>(bytes);
    const auto* base = reinterpret_cast<const unsigned char*>(owner->data());
    std::vector<Tensor> tensors;
    std::vector<std::vector<float>> values;
    {
        // owner keeps the buffer alive while the checkpoint reads from it.
        const TorchCheckpoint cp = TorchCheckpoint::read(base, owner->size(), owner, "memory");
        for (const char* name : {"linear.weight", "transposed"}) {
            tensors.push_back(cp.get(name));
            const Tensor& t = tensors.back();
            const auto* p = reinterpret_cast<const unsigned char*>(t.data());
            // The tensor data lies outside the buffer, even for contiguous float32, so it is a
            // copy.
            EXPECT_FALSE(p >= base && p < base + owner->size()) << name;
            values.emplace_back(t.data(), t.data() + t.size());
        }
    }
    // Zeroes and frees the buffer; the tensors must still hold the values taken before.
    std::fill(owner->begin(), owner->end(), '\0');
    owner.reset();
    for (size_t i = 0; i < tensors.size(); ++i)
        EXPECT_EQ(std::vector<float>(tensors[i].data(), tensors[i].data() + tensors[i].size()), values[i]) << i;
}

TEST(TorchCheckpoint, RefusesWhatAStateDictNeverHolds) {
    TemporaryDirectory dir;
    const std::string good = readAll(fixture("state_dict.ckpt"));
    // Cutting the file in half drops the central directory at its end.
    std::ofstream(dir / "truncated.ckpt", std::ios::binary) << good.substr(0, good.size() / 2);
    std::ofstream(dir / "empty.ckpt", std::ios::binary) << "";
    std::ofstream(dir / "text.ckpt", std::ios::binary) << "not a checkpoint at all, just text";

    const struct {
        fs::path file;
        std::string message;
    } cases[] = {
        {fixture("posix_system.ckpt"), "posix.system, which a weight file may not use"},
        {fixture("other_global.ckpt"), "collections.Counter, which a weight file may not use"},
        {fixture("inst_opcode.ckpt"), "opcode 0x69 is not allowed"},
        {fixture("past_storage.ckpt"), "addresses memory outside its storage"},
        {fixture("short_storage.ckpt"), "storage 0 is shorter than its size"},
        {fixture("foreign_persistent_id.ckpt"), "persistent id that is not a tensor storage"},
        {dir / "truncated.ckpt", "no central directory"},
        {dir / "empty.ckpt", "too short"},
        {dir / "text.ckpt", "no central directory"},
        {dir / "absent.ckpt", "Cannot open"},
    };
    // Each file must fail with a message containing its text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        try {
            TorchCheckpoint::openFile(c.file);
            ADD_FAILURE() << "accepted";
        } catch (const ModelFileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Each hand-built pickle must be refused with its message rather than read.
TEST(TorchCheckpoint, SurvivesHostileStructuresInThePickle) {
    // message is text the error must contain; strings built with an explicit length keep embedded
    // NUL bytes that would otherwise end them.
    const struct {
        std::string what;
        std::string pickle;
        std::string message;
    } cases[] = {
        // A million nested tuples: tearing them down must not recurse a million deep.
        {"deep nesting", "\x80\x02)" + std::string(1'000'000, '\x85') + ".", "does not hold a state_dict"},
        // A dict holding itself.
        {"a cycle", std::string("\x80\x02}q\x00h\x00h\x00s.", 11), "holds no tensors"},
        {"no STOP", "\x80\x02}", "ends without STOP"},
        {"an unknown memo entry", "\x80\x02h\x05.", "memo entry it never stored"},
        {"popping below a mark", "\x80\x02}(s.", "stack underflow"},
        {"SETITEMS without a mark", "\x80\x02}u.", "no MARK"},
        {"a truncated text", std::string("\x80\x02X\xff\x00\x00\x00" "ab", 9), "truncated"},
        {"a call of a storage class", "\x80\x02" "ctorch\nFloatStorage\n)R.", "calls a storage class"},
        {"a call of a text", std::string("\x80\x02X\x01\x00\x00\x00" "a)R.", 11), "not an allowed global"},
    };
    for (const auto& c : cases) {
        // The streamed message, which reads the pickle a second time, is only evaluated when the
        // check fails.
        EXPECT_NE(readPickle(c.pickle).find(c.message), std::string::npos) << c.what << ": " << readPickle(c.pickle);
    }
}
