/*
 * Parses and writes model identifiers, turns keep-alive settings into the value sent on the wire,
 * and names chat roles.
 */
#include "platform/ollama/Values.h"

#include <algorithm>

namespace platform::ollama {

namespace {

// Bytes from 0x00 to 0x20 (controls and space) and 0x7f are refused; bytes above 0x7f pass, so
// UTF-8 names are accepted.
bool isUsableText(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

}  // namespace

std::optional<ModelIdentifier> ModelIdentifier::parse(std::string_view text) {
    if (!isUsableText(text)) return std::nullopt;
    ModelIdentifier id;
    std::string_view rest = text;
    // Only the last slash splits: "hf.co/user/llama3:8b" gives namespace "hf.co/user" and leaves
    // "llama3:8b".
    if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) {
        const std::string_view nameSpace = rest.substr(0, slash);
        // "/a" leaves an empty namespace; for "a//b" the last slash leaves "a/", whose trailing
        // slash is refused.
        if (nameSpace.empty() || nameSpace.front() == '/' || nameSpace.back() == '/' ||
            nameSpace.find("//") != std::string_view::npos) {
            return std::nullopt;
        }
        id.nameSpace = std::string(nameSpace);
        rest = rest.substr(slash + 1);
    }
    // The tag is searched only after the namespace, so a colon inside the namespace (a host with a
    // port) stays there; "llama3:8b" gives tag "8b" and model "llama3", and "a:" is refused for
    // its empty tag.
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        id.tag = std::string(rest.substr(colon + 1));
        rest = rest.substr(0, colon);
        if (id.tag->empty()) return std::nullopt;
    }
    // "a:b:c" takes tag "c" and leaves "a:b", which is refused because a second colon would not
    // read back the same from text().
    if (rest.empty() || rest.find(':') != std::string_view::npos) return std::nullopt;
    id.model = std::string(rest);
    return id;
}

std::string ModelIdentifier::text() const {
    std::string text;
    if (nameSpace) text += *nameSpace + "/";
    text += model;
    if (tag) text += ":" + *tag;
    return text;
}

std::optional<JSONValue> KeepAlive::wireValue() const {
    switch (kind_) {
        case Kind::serverDefault: return std::nullopt;
        case Kind::none: return JSONValue(0);
        case Kind::forever: return JSONValue(-1);
        case Kind::duration: {
            // Count and suffix are joined, so minutes(5) writes "5m" and hours(2) writes "2h".
            const char* suffix = unit_ == Unit::seconds ? "s" : unit_ == Unit::minutes ? "m" : "h";
            return JSONValue(std::to_string(count_) + suffix);
        }
    }
    return std::nullopt;
}

std::string_view roleName(Role role) {
    switch (role) {
        case Role::system: return "system";
        case Role::user: return "user";
        case Role::assistant: return "assistant";
        case Role::tool: return "tool";
    }
    return "user";
}

}  // namespace platform::ollama
