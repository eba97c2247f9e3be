#pragma once
// The byte-level BPE tokenizer of a Whisper model, read from its tokenizer.json: every token's
// bytes for decoding and the added (special) tokens by their text. The engine never needs to
// encode text: it passes no prompts.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::whisper {

class WhisperTokenizer {
public:
    static WhisperTokenizer parse(const std::string& json);
    static WhisperTokenizer load(const std::filesystem::path& file);

    int size() const { return static_cast<int>(bytes_.size()); }
    // The raw bytes of a token (an added token's text); empty for an unknown id.
    const std::string& tokenBytes(int id) const;
    // The id of an added token such as "<|en|>".
    std::optional<int> addedTokenId(const std::string& content) const;
    bool isAdded(int id) const;

    // The text of the tokens; invalid UTF-8 (a character split across tokens) becomes U+FFFD,
    // as in the reference decoder. Tokens for which `skip` returns true are left out.
    std::string decode(const std::vector<int>& tokens) const;
    template <typename Skip>
    std::string decode(const std::vector<int>& tokens, Skip skip) const {
        std::string raw;
        for (int t : tokens) {
            if (!skip(t)) raw += tokenBytes(t);
        }
        return repairUtf8(raw);
    }

    // Replaces each invalid UTF-8 sequence with U+FFFD.
    static std::string repairUtf8(const std::string& bytes);

private:
    std::vector<std::string> bytes_;
    std::vector<bool> added_;
    std::unordered_map<std::string, int> addedIds_;
};

}  // namespace platform::whisper
