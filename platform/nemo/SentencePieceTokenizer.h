#pragma once
// A SentencePiece model (libsentencepiece) loaded from memory, such as the `tokenizer.model`
// artifact of a `.nemo` archive. Read-only after loading; safe to share between threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace platform::nemo {

class SentencePieceTokenizer {
public:
    // Throws NemoFormatError when the bytes are not a SentencePiece model.
    static SentencePieceTokenizer fromBytes(std::string_view serializedModel);

    int size() const;
    // The piece of an id ("▁the", ","); throws std::out_of_range for an id outside the vocabulary.
    const std::string& piece(int id) const;
    // The id of a piece, or -1 when the vocabulary has no such piece.
    int id(std::string_view piece) const;
    // Unknown, control (<s>, </s>) and unused ids.
    bool isSpecial(int id) const;
    std::string decode(const std::vector<int>& ids) const;
    std::vector<int> encode(std::string_view text) const;

private:
    std::shared_ptr<const sentencepiece::SentencePieceProcessor> processor_;
};

}  // namespace platform::nemo
