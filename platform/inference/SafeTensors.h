#pragma once
// Reader of safetensors weight files: one file, or the sharded form with its
// "*.safetensors.index.json", read through a read-only memory mapping. Every tensor asked for is a
// float32 copy in the process's own memory (float16 and bfloat16 widened), and the mapping's pages
// of it are let go: a model's weights stay what they were at load whatever becomes of the file.

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/inference/Tensor.h"

namespace platform::inference {

class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class StoredType { F32, F16, BF16, Other };

struct StoredTensor {
    std::string name;
    StoredType type = StoredType::Other;
    std::string typeName;
    std::vector<int64_t> shape;
    size_t file = 0;    // index into the mapped files
    size_t offset = 0;  // byte offset in that file
    size_t bytes = 0;
};

class SafeTensorsFile;

// The shard files that a "model.safetensors.index.json" names, each with the weights it holds.
// Throws ModelFileError when the file cannot be read, is not such an index, or names a shard that
// is not a plain "*.safetensors" file name (shards lie beside the index).
std::map<std::string, std::set<std::string>> readShardIndex(const std::filesystem::path& indexFile);

class WeightStore {
public:
    // Opens `folder`/model.safetensors, or the shards named by `folder`/model.safetensors.index.json.
    static WeightStore openFolder(const std::filesystem::path& folder);
    // Opens one safetensors file.
    static WeightStore openFile(const std::filesystem::path& file);
    // Opens the shards named by an index file.
    static WeightStore openIndex(const std::filesystem::path& indexFile);

    bool contains(const std::string& name) const;
    const StoredTensor& info(const std::string& name) const;
    // The tensor as float32. Throws ModelFileError when it is missing, of another type or, when
    // `shape` is given, of another shape.
    Tensor get(const std::string& name, const std::vector<int64_t>& shape = {}) const;
    // Sum of the float32 sizes of all tensors, in bytes.
    size_t float32Bytes() const;
    // Throws ModelFileError when a file was cut or overwritten since it was opened: what was read
    // of it since then (the tensors' views included) may be zeros or another file's bytes.
    void checkIntact() const;

private:
    std::vector<std::shared_ptr<SafeTensorsFile>> files_;
    std::map<std::string, StoredTensor> tensors_;
};

}  // namespace platform::inference
