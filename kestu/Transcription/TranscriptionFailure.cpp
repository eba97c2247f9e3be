/*
 * Each stage failure stores its text and builds, once at construction, a description of a fixed
 * stage prefix followed by that text; what() returns it. Equality ignores the description and
 * compares kind and text. Model-service errors carry only a kind, which selects a fixed message.
 */
#include "kestu/Transcription/TranscriptionFailure.h"

#include "kestu/Model/UnicodeText.h"

namespace kestu {

namespace {

// Each prefix ends in a space so the text follows directly. A kind not listed falls through to an
// empty prefix.
const char* prefix(TranscriptionFailure::Kind kind) {
    switch (kind) {
        case TranscriptionFailure::Kind::audioLoading: return "Could not load the audio file. ";
        case TranscriptionFailure::Kind::modelPreparation: return "Could not prepare the offline models. ";
        case TranscriptionFailure::Kind::transcription: return "Transcription failed. ";
        case TranscriptionFailure::Kind::diarization: return "Speaker detection failed. ";
        case TranscriptionFailure::Kind::processing: return "Processing failed. ";
    }
    return "";
}

}  // namespace

TranscriptionFailure::TranscriptionFailure(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(prefix(kind) + text_) {}

bool operator==(const TranscriptionFailure& a, const TranscriptionFailure& b) {
    // Texts compared through canonicallyEqual, not byte equality.
    return a.kind_ == b.kind_ && canonicallyEqual(a.text_, b.text_);
}

const char* TranscriptionModelServiceError::what() const noexcept {
    switch (kind_) {
        case Kind::modelNotDownloaded: return "Download this model before selecting it";
        case Kind::invalidModel: return "The downloaded model could not be validated. Try downloading it again";
        case Kind::unsupportedModel: return "This transcription model is not supported";
    }
    return "";
}

}  // namespace kestu
