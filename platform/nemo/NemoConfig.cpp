/*
 * Parses the YAML text once into a tree held behind a shared pointer, then answers dotted-path
 * queries against it. Each getter walks the path with lookup and treats a missing or null node as
 * absent through present. Scalars are converted by scalar, which turns any yaml-cpp conversion
 * failure into a NemoFormatError naming the full path. section clones a sub-map into a new config
 * whose prefix_ keeps later error messages showing the path from the top of the file.
 */
#include "platform/nemo/NemoConfig.h"

#include <yaml-cpp/yaml.h>

namespace platform::nemo {

// Wraps the yaml-cpp node so the header can forward-declare it without including yaml-cpp; copies
// of a NemoConfig share it through root_.
struct NemoConfig::Node {
    YAML::Node node;
};

namespace {

// Splits on every dot with no escaping and keeps empty segments: "a..b" gives "a", "", "b", and ""
// gives a single empty part.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The node at `path`, or an undefined node when any step is missing.
YAML::Node lookup(const YAML::Node& root, const std::string& path) {
    YAML::Node current = root;
    for (const std::string& key : splitPath(path)) {
        const YAML::Node& constCurrent = current;  // the const operator[] never inserts
        // A key counts as an index only when it is all digits and the current node is a list;
        // against a map, "3" is looked up as an ordinary string key.
        const bool byIndex =
            current.IsSequence() && !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
        // Scalars and nulls have no children, so a path that runs through them is absent rather
        // than an error.
        if (!byIndex && !current.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
        // A list element by its index ("encoder.jasper.3.filters").
        if (byIndex && std::stoul(key) >= current.size()) return YAML::Node(YAML::NodeType::Undefined);
        YAML::Node next = byIndex ? constCurrent[static_cast<int>(std::stoul(key))] : constCurrent[key];
        if (!next.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
        current.reset(next);  // assignment would overwrite the node's value, not rebind it
    }
    return current;
}

// A key written with no value parses as null; treating null as absent makes has and the fallback
// getters handle it the same way as a missing key.
bool present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

NemoFormatError missing(const std::string& path) {
    return NemoFormatError("model_config.yaml has no value for " + path);
}

NemoFormatError wrongType(const std::string& path, const char* kind) {
    return NemoFormatError(std::string("model_config.yaml: ") + path + " is not " + kind);
}

// IsScalar rejects lists and maps before conversion; as<T> throws on text it cannot convert, such
// as "abc" as int64_t, and that is rethrown with the path.
template <typename T>
T scalar(const YAML::Node& n, const std::string& path, const char* kind) {
    if (!n.IsScalar()) throw wrongType(path, kind);
    try {
        return n.as<T>();
    } catch (const YAML::Exception&) {
        throw wrongType(path, kind);
    }
}

}  // namespace

// The root must be a mapping, so an empty document or a bare scalar is refused here, and later
// lookups start from a map.
NemoConfig NemoConfig::parse(const std::string& yamlText) {
    NemoConfig config;
    auto node = std::make_shared<Node>();
    try {
        node->node = YAML::Load(yamlText);
    } catch (const YAML::Exception& e) {
        throw NemoFormatError(std::string("model_config.yaml is not valid YAML: ") + e.what());
    }
    if (!node->node.IsMap()) throw NemoFormatError("model_config.yaml does not hold a mapping");
    config.root_ = node;
    return config;
}

bool NemoConfig::has(const std::string& path) const { return present(lookup(root_->node, path)); }

int64_t NemoConfig::listSize(const std::string& path) const {
    const YAML::Node n = lookup(root_->node, path);
    if (!present(n)) throw missing(prefix_ + path);
    if (!n.IsSequence()) throw wrongType(prefix_ + path, "a list");
    return static_cast<int64_t>(n.size());
}

bool NemoConfig::isList(const std::string& path) const { return lookup(root_->node, path).IsSequence(); }

bool NemoConfig::isNull(const std::string& path) const {
    const YAML::Node n = lookup(root_->node, path);
    // Unlike has, this tells an explicit null apart from a missing key; has is false for both.
    return n.IsDefined() && n.IsNull();
}

int64_t NemoConfig::integer(const std::string& path) const {
    const YAML::Node n = lookup(root_->node, path);
    if (!present(n)) throw missing(prefix_ + path);
    return scalar<int64_t>(n, prefix_ + path, "an integer");
}

double NemoConfig::number(const std::string& path) const {
    const YAML::Node n = lookup(root_->node, path);
    if (!present(n)) throw missing(prefix_ + path);
    return scalar<double>(n, prefix_ + path, "a number");
}

std::string NemoConfig::text(const std::string& path) const {
    const YAML::Node n = lookup(root_->node, path);
    if (!present(n)) throw missing(prefix_ + path);
    return scalar<std::string>(n, prefix_ + path, "a text");
}

bool NemoConfig::boolean(const std::string& path) const {
    const YAML::Node n = lookup(root_->node, path);
    if (!present(n)) throw missing(prefix_ + path);
    return scalar<bool>(n, prefix_ + path, "true or false");
}

std::vector<int64_t> NemoConfig::integers(const std::string& path) const {
    const YAML::Node n = lookup(root_->node, path);
    if (!present(n)) throw missing(prefix_ + path);
    if (!n.IsSequence()) throw wrongType(prefix_ + path, "a list of integers");
    std::vector<int64_t> out;
    // Each element must be a scalar that converts; the first one that does not fails the whole
    // list, and the error names the list's path, not the element's index.
    for (const YAML::Node& item : n) out.push_back(scalar<int64_t>(item, prefix_ + path, "a list of integers"));
    return out;
}

std::vector<std::string> NemoConfig::texts(const std::string& path) const {
    const YAML::Node n = lookup(root_->node, path);
    if (!present(n)) throw missing(prefix_ + path);
    if (!n.IsSequence()) throw wrongType(prefix_ + path, "a list of texts");
    std::vector<std::string> out;
    for (const YAML::Node& item : n) out.push_back(scalar<std::string>(item, prefix_ + path, "a list of texts"));
    return out;
}

// has is checked first, so an absent or null value yields fallback, while a present value of the
// wrong type still throws from the required overload.
int64_t NemoConfig::integer(const std::string& path, int64_t fallback) const {
    return has(path) ? integer(path) : fallback;
}

double NemoConfig::number(const std::string& path, double fallback) const {
    return has(path) ? number(path) : fallback;
}

std::string NemoConfig::text(const std::string& path, const std::string& fallback) const {
    return has(path) ? text(path) : fallback;
}

bool NemoConfig::boolean(const std::string& path, bool fallback) const {
    return has(path) ? boolean(path) : fallback;
}

NemoConfig NemoConfig::section(const std::string& path) const {
    const YAML::Node n = lookup(root_->node, path);
    if (!present(n)) throw missing(prefix_ + path);
    if (!n.IsMap()) throw wrongType(prefix_ + path, "a section");
    NemoConfig sub;
    auto node = std::make_shared<Node>();
    // Clone gives the section its own copy of the tree, and its paths become relative to the
    // section.
    node->node = YAML::Clone(n);
    sub.root_ = node;
    // Keeps errors naming the full path: section("preprocessor").integer("sample_rate") reports
    // "preprocessor.sample_rate".
    sub.prefix_ = prefix_ + path + ".";
    return sub;
}

}  // namespace platform::nemo
