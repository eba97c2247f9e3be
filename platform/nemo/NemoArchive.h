#pragma once
// Reader of NVIDIA NeMo `.nemo` archives: a tar, plain or gzip-compressed, holding
// `./model_config.yaml`, `./model_weights.ckpt` and artifacts stored as `<uuid>_<name>` that the
// configuration names `nemo:<uuid>_<name>`.
//
// Members are only ever read into memory, never written to a path taken from the archive. The
// archive is mapped read-only; in a plain tar every member's bytes are used in place from that
// mapping (so the weights of a 2.5 GB model are not copied), in a gzip archive a member is
// decompressed into memory when it is read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inference/FileMapping.h"
#include "platform/inference/TorchCheckpoint.h"

namespace platform::nemo {

// Every failure of the NeMo readers.
class NemoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The file's contents are not a usable archive, configuration, checkpoint or tokenizer.
class NemoFormatError : public NemoError {
public:
    using NemoError::NemoError;
};
// The file could not be opened, read or mapped.
class NemoIOError : public NemoError {
public:
    using NemoError::NemoError;
};

// The bytes of one member, valid while `owner` lives.
struct MemberData {
    const unsigned char* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> owner;
    bool inPlace = false;  // a view into the mapped archive, not a copy
    std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

class NemoArchive {
public:
    // Opens and lists the archive. Throws NemoIOError when the file cannot be read and
    // NemoFormatError when it is not a (plain or gzip) tar.
    static NemoArchive open(const std::filesystem::path& file);

    const std::filesystem::path& path() const { return path_; }
    bool compressed() const { return compressed_; }
    // Names of the regular-file members as the archive stores them (for example "./model_config.yaml").
    std::vector<std::string> memberNames() const;

    // The one regular member whose base name ends with `suffix` (for example "model_config.yaml",
    // "tokenizer.model"). Throws NemoFormatError when none or several match.
    std::string findMember(std::string_view suffix) const;
    // The member a configuration value names: "nemo:<base name>" or a plain base name.
    std::string resolveArtifact(std::string_view reference) const;
    // Members that are read whole (configuration, tokenizer, vocabulary) are refused above this
    // size, before anything is allocated; no real model comes near it.
    static constexpr uint64_t maximumMemberSize = uint64_t(16) << 20;
    // The weights are refused above this size when they must be copied out of the archive (a
    // compressed archive); the largest real checkpoints are a few GB.
    static constexpr uint64_t maximumWeightsSize = uint64_t(16) << 30;
    // Deflate turns no more than 1,032 bytes into one: a gzip archive's members together can hold
    // no more than that many times its size, and a plain tar's no more than its size. A member
    // that declares more (a small archive compressed twice, a sparse member of a few holes) is
    // refused when the archive opens, before anything is decompressed or allocated for it.
    static constexpr uint64_t deflateRatio = 1032;
    uint64_t honestContentSize() const;

    // The bytes of a member found by findMember or resolveArtifact. Throws NemoFormatError for a
    // member larger than maximumMemberSize.
    MemberData read(const std::string& memberName) const;

    // `model_config.yaml` as text.
    std::string configText() const;
    // `model_weights.ckpt`, read without touching the tensor data. Weights that must be copied
    // out of the archive (a compressed archive, a sparse member) are refused, from the tensor list
    // at their start, when they declare more than their tensors can need, before the rest is
    // decompressed or anything is allocated for it.
    inference::TorchCheckpoint checkpoint() const;

    // Lets go of the pages of the mapped archive that are resident (reading the checkpoint's index
    // brings in the neighbourhood of every tensor; converting weights, the weights). Views into the
    // archive stay valid: their pages come back from the file when they are read again.
    void releaseResidentPages() const;
    // Whether the archive was cut or overwritten since it was opened (see inference::FileMapping):
    // what was read of it since may be zeros or another file's bytes. checkIntact throws
    // NemoIOError then.
    bool damaged() const;
    void checkIntact() const;

    struct Member {
        std::string name;
        std::string baseName;
        uint64_t size = 0;
        size_t offset = 0;  // of the data in the mapping (plain tar only)
        bool inPlace = false;
    };

private:
    // The most a member may hold, told from its first bytes; nothing while they do not tell yet.
    using HeadBound = std::function<std::optional<uint64_t>(const unsigned char* head, size_t size)>;
    MemberData read(const std::string& memberName, uint64_t maximumSize, const HeadBound& headBound = {}) const;

    std::filesystem::path path_;
    std::shared_ptr<const inference::FileMapping> mapping_;
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    bool compressed_ = false;
    std::vector<Member> members_;
};

}  // namespace platform::nemo
