#include "platform/nemo/SentencePieceTokenizer.h"

#include <sentencepiece_processor.h>

#include <cstdint>
#include <stdexcept>

#include "platform/nemo/NemoArchive.h"

namespace platform::nemo {

namespace {

// libsentencepiece ends the process (an exception escaping its trie builder) on a piece that holds
// a NUL byte, so such a model is refused before the library sees it. The pieces are read from the
// serialized ModelProto by the protobuf wire format: field 1 of the model is a piece, field 1 of a
// piece its text. What this reading cannot follow is left to the library to refuse.
bool readVarint(std::string_view& s, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (s.empty()) return false;
        const auto byte = static_cast<unsigned char>(s.front());
        s.remove_prefix(1);
        value |= uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// Skips the value of a field whose key has been read; false when the bytes end first.
bool skipField(std::string_view& s, uint64_t key, int depth) {
    switch (key & 7) {
        case 0: {
            uint64_t ignored = 0;
            return readVarint(s, ignored);
        }
        case 1:
            if (s.size() < 8) return false;
            s.remove_prefix(8);
            return true;
        case 5:
            if (s.size() < 4) return false;
            s.remove_prefix(4);
            return true;
        case 2: {
            uint64_t size = 0;
            if (!readVarint(s, size) || size > s.size()) return false;
            s.remove_prefix(size);
            return true;
        }
        case 3:  // a group, up to its end marker
            if (depth > 32) return false;
            for (uint64_t inner = 0; readVarint(s, inner);) {
                if ((inner & 7) == 4) return (inner >> 3) == (key >> 3);
                if (!skipField(s, inner, depth + 1)) return false;
            }
            return false;
        default: return false;
    }
}

// Calls onBytes(field number, bytes) for each length-delimited field of a message, as far as the
// bytes follow the wire format.
template <class OnBytes>
void forEachBytesField(std::string_view s, OnBytes&& onBytes) {
    for (uint64_t key = 0; !s.empty() && readVarint(s, key);) {
        if ((key & 7) == 2) {
            uint64_t size = 0;
            if (!readVarint(s, size) || size > s.size()) return;
            onBytes(key >> 3, s.substr(0, size));
            s.remove_prefix(size);
        } else if (!skipField(s, key, 0)) {
            return;
        }
    }
}

bool hasPieceWithNul(std::string_view model) {
    bool found = false;
    forEachBytesField(model, [&](uint64_t number, std::string_view piece) {
        if (number != 1) return;
        forEachBytesField(piece, [&](uint64_t field, std::string_view text) {
            if (field == 1 && text.find('\0') != std::string_view::npos) found = true;
        });
    });
    return found;
}

}  // namespace

SentencePieceTokenizer SentencePieceTokenizer::fromBytes(std::string_view serializedModel) {
    if (hasPieceWithNul(serializedModel)) {
        throw NemoFormatError("The tokenizer could not be loaded: a piece holds a NUL character");
    }
    auto processor = std::make_shared<sentencepiece::SentencePieceProcessor>();
    const auto status = processor->LoadFromSerializedProto(serializedModel);
    if (!status.ok()) {
        throw NemoFormatError("The tokenizer could not be loaded: " + std::string(status.ToString()));
    }
    if (processor->GetPieceSize() <= 0) throw NemoFormatError("The tokenizer has an empty vocabulary");
    SentencePieceTokenizer tokenizer;
    tokenizer.processor_ = std::move(processor);
    return tokenizer;
}

int SentencePieceTokenizer::size() const { return processor_->GetPieceSize(); }

const std::string& SentencePieceTokenizer::piece(int id) const {
    if (id < 0 || id >= size()) throw std::out_of_range("token id " + std::to_string(id) + " is outside the vocabulary");
    return processor_->IdToPiece(id);
}

int SentencePieceTokenizer::id(std::string_view piece) const {
    const int found = processor_->PieceToId(piece);
    // Unknown pieces map to the unknown id; only the unknown piece itself may return it.
    if (processor_->IsUnknown(found) && processor_->IdToPiece(found) != piece) return -1;
    return found;
}

bool SentencePieceTokenizer::isSpecial(int id) const {
    if (id < 0 || id >= size()) return false;
    return processor_->IsUnknown(id) || processor_->IsControl(id) || processor_->IsUnused(id);
}

std::string SentencePieceTokenizer::decode(const std::vector<int>& ids) const {
    for (int id : ids) {
        if (id < 0 || id >= size()) throw std::out_of_range("token id " + std::to_string(id) + " is outside the vocabulary");
    }
    return processor_->DecodeIds(ids);
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    std::vector<int> ids;
    const auto status = processor_->Encode(text, &ids);
    if (!status.ok()) throw NemoFormatError("The tokenizer could not encode: " + std::string(status.ToString()));
    return ids;
}

}  // namespace platform::nemo
