#pragma once
// Typed access to a NeMo `model_config.yaml`. Keys are dotted paths ("encoder.d_model",
// "joint.jointnet.joint_hidden"); a number indexes a list ("encoder.jasper.0.filters"). A key that is absent or null counts as absent; a present value of
// the wrong type is an error naming the key, never silently converted.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/nemo/NemoArchive.h"  // NemoFormatError

namespace platform::nemo {

class NemoConfig {
public:
    // Throws NemoFormatError when the text is not YAML or its top level is not a mapping.
    static NemoConfig parse(const std::string& yamlText);

    // Present and not null.
    bool has(const std::string& path) const;
    // The number of elements of a list (NemoFormatError when absent or not a list).
    int64_t listSize(const std::string& path) const;
    bool isList(const std::string& path) const;
    // Present with an explicit null value.
    bool isNull(const std::string& path) const;

    // Required values: NemoFormatError when absent or of another type.
    int64_t integer(const std::string& path) const;
    double number(const std::string& path) const;  // integers are accepted too
    std::string text(const std::string& path) const;
    bool boolean(const std::string& path) const;
    std::vector<int64_t> integers(const std::string& path) const;
    std::vector<std::string> texts(const std::string& path) const;

    // Optional values: `fallback` when absent or null, an error when of another type.
    int64_t integer(const std::string& path, int64_t fallback) const;
    double number(const std::string& path, double fallback) const;
    std::string text(const std::string& path, const std::string& fallback) const;
    bool boolean(const std::string& path, bool fallback) const;

    // A copy of the sub-tree at `path` (for example "preprocessor"), throwing when it is absent.
    NemoConfig section(const std::string& path) const;

    struct Node;

private:
    std::shared_ptr<const Node> root_;
    std::string prefix_;  // of `root_` in the whole file, for errors
};

}  // namespace platform::nemo
