#include "platform/nemo/SentencePieceTokenizer.h"

#include <sentencepiece_processor.h>

#include <stdexcept>

#include "platform/nemo/NemoArchive.h"

namespace platform::nemo {

SentencePieceTokenizer SentencePieceTokenizer::fromBytes(std::string_view serializedModel) {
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
