/*
 * Reads safetensors weights. SafeTensorsFile maps one file read-only. parseFile checks its JSON
 * header and records where each tensor lies. WeightStore opens one file, or the shards an index
 * names, and copies tensors out on demand. Each StoredTensor keeps the index of its file in
 * files_, so files_ must grow in step with the indices passed to parseFile. get copies or widens a
 * tensor to float32, drops the mapped pages it came from, then checks that no opened file changed
 * during the read.
 */
#include "platform/inference/SafeTensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "platform/inference/FileMapping.h"
#include "platform/inference/Kernels.h"
#include "platform/inference/Tensor.h"

namespace platform::inference {

namespace fs = std::filesystem;
using nlohmann::json;

// Not copyable: each opened file has a single mapping, which the store reaches through a
// shared_ptr.
class SafeTensorsFile {
public:
    explicit SafeTensorsFile(const fs::path& path) : path_(path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw ModelFileError("Cannot open " + path.string() + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // errno is saved first, as close may overwrite it before the message is built.
            int e = errno;
            ::close(fd);
            throw ModelFileError("Cannot read " + path.string() + ": " + std::strerror(e));
        }
        size_ = static_cast<size_t>(st.st_size);
        // An empty file gets no mapping and keeps data_ null; parseFile then refuses it as too
        // short before any data() is read.
        if (size_ > 0) {
            try {
                mapping_ = FileMapping::map(fd, size_);
            } catch (const std::system_error& e) {
                ::close(fd);
                throw ModelFileError("Cannot map " + path.string() + ": " + std::strerror(e.code().value()));
            }
            data_ = mapping_->data();
        }
        ::close(fd);
    }
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const fs::path& path() const { return path_; }
    size_t size() const { return size_; }
    // Drops the pages of a range that has been copied out, so that converting a model does not keep
    // both the file and its float32 copy resident.
    void release(size_t offset, size_t bytes) const {
        // Only whole pages lying inside the range are dropped. begin rounds up and end rounds down
        // to page multiples, so pages shared with a neighbouring tensor stay. With 4096-byte
        // pages, offset 100 and 10000 bytes give begin 4096 and end 8192, which is one page. A
        // range within one page drops nothing.
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t begin = (offset + page - 1) / page * page;
        const size_t end = (offset + bytes) / page * page;
        if (data_ && end > begin) ::madvise(const_cast<unsigned char*>(data_) + begin, end - begin, MADV_DONTNEED);
    }
    const unsigned char* data() const { return data_; }
    // Whether the file was cut or overwritten while it was read (see FileMapping).
    bool damaged() const { return mapping_ && mapping_->damaged(); }

private:
    fs::path path_;
    size_t size_ = 0;
    std::shared_ptr<const FileMapping> mapping_;
    const unsigned char* data_ = nullptr;
};

namespace {

// Gives the bytes per element, by the parsed type or, for Other, by the type name. This lets every
// tensor's size be checked against its shape even when get cannot load it. An unknown name gives
// 0, which parseFile refuses.
size_t elementSize(StoredType t, const std::string& name) {
    switch (t) {
        case StoredType::F32: return 4;
        case StoredType::F16:
        case StoredType::BF16: return 2;
        default: break;
    }
    if (name == "F64" || name == "I64" || name == "U64") return 8;
    if (name == "I32" || name == "U32") return 4;
    if (name == "I16" || name == "U16") return 2;
    if (name == "I8" || name == "U8" || name == "BOOL" || name == "F8_E4M3" || name == "F8_E5M2") return 1;
    return 0;
}

// Only the three types get can convert get their own value; every other name becomes Other and
// keeps its text in typeName.
StoredType typeFromName(const std::string& s) {
    if (s == "F32") return StoredType::F32;
    if (s == "F16") return StoredType::F16;
    if (s == "BF16") return StoredType::BF16;
    return StoredType::Other;
}

// Checks one file's header and adds an entry to out for each described tensor, with offsets
// counted from the file start. When only is given, header entries outside it are skipped
// unchecked, so a shard is vetted only for the weights the index assigns it. Throws ModelFileError
// on the first inconsistency; entries added before it stay in out.
void parseFile(const std::shared_ptr<SafeTensorsFile>& file, size_t fileIndex, std::map<std::string, StoredTensor>& out,
               const std::set<std::string>* only) {
    const std::string where = file->path().string();
    const auto bad = [&](const std::string& why) { return ModelFileError("Invalid weight file " + where + ": " + why); };
    // The eight-byte length must be present before it is read, which also keeps size() - 8 below
    // from wrapping.
    if (file->size() < 8) throw bad("too short");
    uint64_t headerLength = 0;
    std::memcpy(&headerLength, file->data(), 8);  // little-endian on every supported machine
    // The header must fit in the file after its length field, and it is capped at 100 MiB, which
    // bounds what the JSON parser is handed.
    if (headerLength > file->size() - 8 || headerLength > (100u << 20)) throw bad("header length out of range");
    json header;
    try {
        header = json::parse(file->data() + 8, file->data() + 8 + headerLength);
    } catch (const json::exception& e) {
        throw bad(std::string("header is not JSON (") + e.what() + ")");
    }
    if (!header.is_object()) throw bad("header is not an object");
    // data_offsets count from base, the first byte after the header.
    const size_t base = 8 + headerLength;
    const size_t dataBytes = file->size() - base;
    struct Range {
        uint64_t begin, end;
        std::string name;
    };
    std::vector<Range> ranges;
    for (auto it = header.begin(); it != header.end(); ++it) {
        if (it.key() == "__metadata__") continue;
        if (only && !only->count(it.key())) continue;
        const json& v = it.value();
        if (!v.is_object() || !v.contains("dtype") || !v.contains("shape") || !v.contains("data_offsets") ||
            !v["dtype"].is_string() || !v["shape"].is_array() || !v["data_offsets"].is_array() ||
            v["data_offsets"].size() != 2 || !v["data_offsets"][0].is_number_unsigned() ||
            !v["data_offsets"][1].is_number_unsigned()) {
            throw bad("tensor " + it.key() + " is described incompletely");
        }
        StoredTensor t;
        t.name = it.key();
        t.typeName = v["dtype"].get<std::string>();
        t.type = typeFromName(t.typeName);
        for (const json& d : v["shape"]) {
            // Each dimension is capped at 2^40 so it fits int64_t; the product is checked by
            // elementCount.
            if (!d.is_number_unsigned() || d.get<uint64_t>() > (1ull << 40)) {
                throw bad("tensor " + t.name + " has an invalid shape");
            }
            t.shape.push_back(static_cast<int64_t>(d.get<uint64_t>()));
        }
        const uint64_t begin = v["data_offsets"][0].get<uint64_t>();
        const uint64_t end = v["data_offsets"][1].get<uint64_t>();
        // Since end is at most dataBytes, base + end never passes the end of the file.
        if (begin > end || end > dataBytes) throw bad("tensor " + t.name + " lies outside the file");
        const size_t es = elementSize(t.type, t.typeName);
        int64_t count = 0;
        try {
            count = elementCount(t.shape);
        } catch (const std::exception&) {
            throw bad("tensor " + t.name + " is too large");
        }
        // The product of a shape such as [2^31, 2^31] and the element size would wrap to 0 and
        // match an empty range.
        uint64_t expectedBytes = 0;
        if (es == 0 || __builtin_mul_overflow(static_cast<uint64_t>(count), static_cast<uint64_t>(es), &expectedBytes)) {
            throw bad("tensor " + t.name + " is too large");
        }
        // The range must hold exactly count elements: an F16 tensor of shape [3, 4] needs 24
        // bytes, for example offsets [0, 24].
        if (expectedBytes != end - begin) {
            throw bad("tensor " + t.name + " has a size that does not match its shape");
        }
        t.file = fileIndex;
        t.offset = base + begin;
        t.bytes = end - begin;
        // Empty tensors own no bytes and may sit at any offset, so they are left out of the
        // overlap check.
        if (end > begin) ranges.push_back({begin, end, t.name});
        out[t.name] = std::move(t);
    }
    // Each tensor owns its bytes: two that share some could not both be what the file says.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    // Once sorted by begin, each range only needs comparing with the one before it: [0, 16) then
    // [8, 24) overlap since 8 < 16, while [0, 16) then [16, 32) only touch.
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end) {
            throw bad("tensors " + ranges[i - 1].name + " and " + ranges[i].name + " overlap");
        }
    }
}

}  // namespace

WeightStore WeightStore::openFile(const fs::path& file) {
    WeightStore store;
    // The file is pushed before parseFile so that its position, 0, matches the file field of the
    // entries.
    store.files_.push_back(std::make_shared<SafeTensorsFile>(file));
    parseFile(store.files_.back(), 0, store.tensors_, nullptr);
    return store;
}

// Inverts the index's weight_map, which maps weight name to shard, into shard name to the set of
// weights it holds. The result is a std::map, so shards come out in name order.
std::map<std::string, std::set<std::string>> readShardIndex(const fs::path& indexFile) {
    std::ifstream in(indexFile);
    if (!in) throw ModelFileError("Cannot open " + indexFile.string());
    json index;
    try {
        index = json::parse(in);
    } catch (const json::exception& e) {
        throw ModelFileError("Invalid weight index " + indexFile.string() + ": " + e.what());
    }
    if (!index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object()) {
        throw ModelFileError("Invalid weight index " + indexFile.string() + ": no weight map");
    }
    std::map<std::string, std::set<std::string>> byShard;
    for (auto it = index["weight_map"].begin(); it != index["weight_map"].end(); ++it) {
        if (!it.value().is_string()) throw ModelFileError("Invalid weight index " + indexFile.string());
        const std::string shard = it.value().get<std::string>();
        // Shards are plain safetensors file names beside the index; anything else could point
        // outside the model, or make a download of the shards overwrite the index or the
        // configuration beside them.
        // A NUL ends the name where the file system reads it ("config.json\0.safetensors" is
        // "config.json" there), and no shard needs any other control character either.
        if (std::any_of(shard.begin(), shard.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
            throw ModelFileError("Invalid weight index " + indexFile.string() + ": a shard name holds a control character");
        }
        constexpr std::string_view extension = ".safetensors";
        // The name must be longer than the extension alone, end in it, and hold no path separator
        // of either kind, so the shard lies directly beside the index.
        if (shard.size() <= extension.size() || !shard.ends_with(extension) || shard.find('/') != std::string::npos ||
            shard.find('\\') != std::string::npos) {
            throw ModelFileError("Invalid weight index " + indexFile.string() + ": shard name " + shard);
        }
        byShard[shard].insert(it.key());
    }
    return byShard;
}

// Opens each shard once, in name order, parsing only the weights the index gives it. A weight the
// index names but its shard's header lacks is refused.
WeightStore WeightStore::openIndex(const fs::path& indexFile) {
    WeightStore store;
    for (const auto& [shard, names] : readShardIndex(indexFile)) {
        store.files_.push_back(std::make_shared<SafeTensorsFile>(indexFile.parent_path() / shard));
        // The index passed is the shard's position in files_, where it was just pushed.
        parseFile(store.files_.back(), store.files_.size() - 1, store.tensors_, &names);
        for (const auto& n : names) {
            if (!store.tensors_.count(n)) throw ModelFileError("Weight " + n + " is missing from " + shard);
        }
    }
    return store;
}

WeightStore WeightStore::openFolder(const fs::path& folder) {
    // A single model.safetensors is preferred when both forms are present.
    if (fs::exists(folder / "model.safetensors")) return openFile(folder / "model.safetensors");
    if (fs::exists(folder / "model.safetensors.index.json")) return openIndex(folder / "model.safetensors.index.json");
    throw ModelFileError("No model.safetensors in " + folder.string());
}

bool WeightStore::contains(const std::string& name) const { return tensors_.count(name) != 0; }

const StoredTensor& WeightStore::info(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) throw ModelFileError("The model has no weight " + name);
    return it->second;
}

// Returns new float32 memory, copied or widened, never a view of the mapping.
Tensor WeightStore::get(const std::string& name, const std::vector<int64_t>& shape) const {
    const StoredTensor& t = info(name);
    if (!shape.empty() && shape != t.shape) {
        // These null views serve only to format the two shapes with shapeText.
        Tensor probe = Tensor::view(t.shape, nullptr, nullptr);
        Tensor want = Tensor::view(shape, nullptr, nullptr);
        throw ModelFileError("Weight " + name + " has shape " + probe.shapeText() + ", expected " + want.shapeText());
    }
    const auto& file = files_[t.file];
    const unsigned char* src = file->data() + t.offset;
    const int64_t n = elementCount(t.shape);
    switch (t.type) {
        case StoredType::F32: {
            // A copy, never a view of the mapping: a file cut or written while the model is in use
            // would otherwise change its weights underneath (or end the process), long after the
            // check below.
            Tensor out = Tensor::uninitialized(t.shape);
            copyWeights(out.data(), src, t.bytes);
            // Pages are dropped only after the copy, and checkIntact follows both. A file cut or
            // rewritten during the copy is therefore reported, not returned as weights.
            file->release(t.offset, t.bytes);
            checkIntact();
            return out;
        }
        case StoredType::F16:
        case StoredType::BF16: {
            Tensor out = Tensor::uninitialized(t.shape);
            std::vector<uint16_t> aligned;
            const uint16_t* bits = reinterpret_cast<const uint16_t*>(src);
            // base is 8 plus an arbitrary header length, so a tensor can start on an odd address.
            // The bits are then copied to an aligned buffer of n values, whose size equals t.bytes
            // because the parse check fixed t.bytes at 2 * n.
            if (reinterpret_cast<uintptr_t>(src) % alignof(uint16_t) != 0) {
                aligned.resize(static_cast<size_t>(n));
                std::memcpy(aligned.data(), src, t.bytes);
                bits = aligned.data();
            }
            if (t.type == StoredType::F16) halfToFloat(bits, out.data(), n);
            else bfloat16ToFloat(bits, out.data(), n);
            file->release(t.offset, t.bytes);
            checkIntact();
            return out;
        }
        default:
            // Types parsed as Other were sized and checked at open but cannot be loaded.
            throw ModelFileError("Weight " + name + " has the unsupported type " + t.typeName);
    }
}

// Every opened file is checked, not only the one just read.
void WeightStore::checkIntact() const {
    for (const auto& file : files_) {
        if (file->damaged()) {
            throw ModelFileError("The weight file " + file->path().string() + " changed while it was read");
        }
    }
}

// Counts 4 bytes per element for every tensor, whatever its stored type, Other included: an F16
// weight of shape [1024, 1024] adds 4 MiB.
size_t WeightStore::float32Bytes() const {
    size_t total = 0;
    for (const auto& [n, t] : tensors_) total += static_cast<size_t>(elementCount(t.shape)) * 4;
    return total;
}

}  // namespace platform::inference
