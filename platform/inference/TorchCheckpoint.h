#pragma once
// Reader of PyTorch `torch.save` zip checkpoints holding a state_dict (for example the
// `model_weights.ckpt` inside a `.nemo` archive).
//
// The pickle inside is read by a restricted interpreter that knows only the opcodes a state_dict
// needs, the `('storage', class, key, location, numel)` persistent ids, and these globals:
// `collections.OrderedDict`, `torch._utils._rebuild_tensor_v2` and the storage classes
// `torch.FloatStorage`, `LongStorage`, `HalfStorage` and `BFloat16Storage`. Nothing from the file
// is ever executed or imported; anything else is a ModelFileError naming what was found.
//
// Offsets and strides are honoured: every tensor asked for is copied into contiguous float32 memory
// of its own (float16, bfloat16 and int64 widened or converted), so that a model's weights stay what
// they were at load whatever becomes of the file they were read from.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/inference/SafeTensors.h"  // ModelFileError
#include "platform/inference/Tensor.h"

namespace platform::inference {

enum class CheckpointType { F32, F16, BF16, I64 };

const char* checkpointTypeName(CheckpointType type);

struct CheckpointTensor {
    std::string name;
    CheckpointType type = CheckpointType::F32;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;  // in elements
    int64_t storageOffset = 0;     // in elements
    bool contiguous = true;        // row-major strides of `shape`
    size_t storage = 0;            // index of the storage record it lives in
};

class FileMapping;

class TorchCheckpoint {
public:
    // Reads the checkpoint held in [data, data + size). The memory must stay unchanged while
    // `owner` lives; tensor views keep `owner` alive. `where` names the source in errors.
    // `mapping`, when the bytes lie in a mapped file, tells checkIntact whether that file changed.
    static TorchCheckpoint read(const unsigned char* data, size_t size, std::shared_ptr<const void> owner,
                                const std::string& where, std::shared_ptr<const FileMapping> mapping = nullptr);
    // Maps a checkpoint file read-only and reads it.
    static TorchCheckpoint openFile(const std::filesystem::path& file);

    // The most bytes a checkpoint that begins with `head` can take: torch.save writes its pickle
    // (every tensor and the storage it lies in) as the zip's first entry, so what its tensors need
    // is known from the first bytes, before the rest is decompressed or copied. Nothing when
    // `head` does not yet hold the whole pickle; ModelFileError when it cannot begin a checkpoint
    // (no pickle first, or a pickle longer than `maximumPickleSize`).
    static std::optional<uint64_t> sizeBound(const unsigned char* head, size_t size, const std::string& where);
    static constexpr uint64_t maximumPickleSize = uint64_t(16) << 20;
    // What a zip adds to each entry, beyond its name and data, as torch.save writes it: a local
    // header and a central-directory record with their ZIP64 fields, and the padding that aligns a
    // storage to 64 bytes; names are counted at up to this much again.
    static constexpr uint64_t entryOverhead = 4096;

    // Tensor names in the file's order.
    const std::vector<std::string>& names() const { return order_; }
    bool contains(const std::string& name) const { return tensors_.count(name) != 0; }
    // Throws ModelFileError when the tensor is missing.
    const CheckpointTensor& info(const std::string& name) const;
    // The tensor as contiguous float32. Throws ModelFileError when it is missing or, when `shape`
    // is given, of another shape. int64 values are converted (exactly up to 2^24).
    Tensor get(const std::string& name, const std::vector<int64_t>& shape = {}) const;
    // An int64 tensor's values (any other type is an error).
    std::vector<int64_t> getInt64(const std::string& name) const;
    // Sum of the float32 sizes of all tensors, in bytes.
    size_t float32Bytes() const;
    // Throws ModelFileError when the mapped file was cut or overwritten while it was read: what was
    // read of it (tensor views included) may be zeros or another file's bytes.
    void checkIntact() const;

    struct Storage {
        std::string key;
        CheckpointType type = CheckpointType::F32;
        int64_t elements = 0;
        const unsigned char* data = nullptr;
    };

private:
    std::string where_;
    std::shared_ptr<const void> owner_;
    std::shared_ptr<const FileMapping> mapping_;
    std::vector<Storage> storages_;
    std::map<std::string, CheckpointTensor> tensors_;
    std::vector<std::string> order_;
};

}  // namespace platform::inference
