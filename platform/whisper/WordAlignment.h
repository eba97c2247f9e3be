#pragma once
// Word timestamps from the decoder's cross-attention: the alignment heads' scores over the
// audio frames are normalised per frame, smoothed with a median filter, averaged over the heads,
// and aligned to the tokens by dynamic time warping; tokens are grouped into words and
// punctuation is merged into the neighbouring word.

#include <string>
#include <utility>
#include <vector>

#include "platform/inference/Tensor.h"
#include "platform/whisper/WhisperTokenizer.h"

namespace platform::whisper {

struct AlignedWord {
    std::string word;
    std::vector<int> tokens;
    double start = 0.0;  // seconds from the start of the window
    double end = 0.0;
};

// Minimal-cost monotonic path through cost[n, m] (row-major); returns (row indices, column indices)
// from (0, 0) to (n - 1, m - 1).
std::pair<std::vector<int>, std::vector<int>> dynamicTimeWarping(const std::vector<double>& cost, int n, int m);

// Median of `width` neighbours along each row, with reflect padding; rows shorter than
// width / 2 + 1 are left unchanged.
void medianFilterRows(std::vector<double>& x, int rows, int cols, int width);

// Groups tokens into words: on spaces and punctuation for most languages, on whole characters for
// languages written without spaces (zh, ja, th, lo, my, yue). Tokens at or above `endOfText` stand
// alone.
std::vector<std::pair<std::string, std::vector<int>>> splitToWordTokens(const WhisperTokenizer& tokenizer,
                                                                        const std::vector<int>& tokens,
                                                                        const std::string& language, int endOfText);

inline constexpr const char* kPrependPunctuations = "\"'\u201c\u00bf([{-";
inline constexpr const char* kAppendPunctuations = "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";

// Moves opening punctuation into the following word and closing punctuation into the preceding one,
// leaving emptied entries in place.
void mergePunctuations(std::vector<AlignedWord>& words, const std::string& prepended = kPrependPunctuations,
                       const std::string& appended = kAppendPunctuations);

struct AlignmentInput {
    // Scaled cross-attention scores of each alignment head for the sequence
    // start tokens + <|notimestamps|> + text tokens + <|endoftext|>, each [tokens, sourcePositions].
    const std::vector<inference::Tensor>* scores = nullptr;
    int startLength = 0;      // number of start tokens before <|notimestamps|>
    int audioFrames = 0;      // mel frames of real audio in the window (two per source position)
    std::vector<int> textTokens;
    std::string language;
    int endOfText = 0;
    int medianFilterWidth = 7;
};

std::vector<AlignedWord> findAlignment(const WhisperTokenizer& tokenizer, const AlignmentInput& input);

}  // namespace platform::whisper
