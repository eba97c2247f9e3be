/*
 * Computes word timings for one window from the decoder's cross-attention. findAlignment turns
 * each alignment head's score rows into frame-normalised, median-filtered weights and averages
 * them over the heads. It then runs dynamicTimeWarping on the negated matrix to pair each token
 * row with a source position. splitToWordTokens groups the text tokens, plus a trailing
 * end-of-text, into words through splitOnUnicode. Each word's start and end are read from the
 * positions where the warping path moves onto its rows. mergePunctuations is a separate step that
 * findAlignment does not call.
 */
#include "platform/whisper/WordAlignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/inference/Kernels.h"

namespace platform::whisper {

std::pair<std::vector<int>, std::vector<int>> dynamicTimeWarping(const std::vector<double>& x, int n, int m) {
    // cost and trace are (n+1)×(m+1) row-major with an extra first row and column; cost[0] is the
    // only finite border cell, so every path starts at (0, 0).
    const double inf = std::numeric_limits<double>::infinity();
    const size_t w = static_cast<size_t>(m) + 1;
    std::vector<double> cost((static_cast<size_t>(n) + 1) * w, inf);
    std::vector<signed char> trace((static_cast<size_t>(n) + 1) * w, -1);
    cost[0] = 0.0;
    for (int j = 1; j <= m; ++j) {
        for (int i = 1; i <= n; ++i) {
            // c0, c1 and c2 are the diagonal, upper and left neighbours.
            const double c0 = cost[(i - 1) * w + (j - 1)], c1 = cost[(i - 1) * w + j], c2 = cost[i * w + (j - 1)];
            double c;
            signed char t;
            // When neither the diagonal nor the upper cost is strictly the smallest, the left
            // neighbour is taken, so ties go to a step along j.
            if (c0 < c1 && c0 < c2) {
                c = c0;
                t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1;
                t = 1;
            } else {
                c = c2;
                t = 2;
            }
            // x has no border row or column, hence i - 1 and j - 1.
            cost[i * w + j] = x[static_cast<size_t>(i - 1) * m + (j - 1)] + c;
            trace[i * w + j] = t;
        }
    }
    // Along row 0 the backtrack steps left and along column 0 it steps up, so it can reach (0, 0)
    // from either edge; these cells are set after the fill because the loop never writes them.
    for (int j = 0; j <= m; ++j) trace[j] = 2;
    for (int i = 0; i <= n; ++i) trace[i * w] = 1;
    std::vector<int> rows, cols;
    int i = n, j = m;
    while (i > 0 || j > 0) {
        // Each visited cell is recorded as 0-based indices into x before moving, and the loop
        // stops on reaching (0, 0), which is never recorded.
        rows.push_back(i - 1);
        cols.push_back(j - 1);
        const signed char t = trace[i * w + j];
        if (t == 0) {
            --i;
            --j;
        } else if (t == 1) {
            --i;
        } else {
            --j;
        }
    }
    // The backtrack ran from the end, so reversing gives the path in ascending order.
    std::reverse(rows.begin(), rows.end());
    std::reverse(cols.begin(), cols.end());
    return {rows, cols};
}

void medianFilterRows(std::vector<double>& x, int rows, int cols, int width) {
    const int pad = width / 2;
    // Reflect padding reads row[pad] and row[cols - 1 - pad], so rows with pad or fewer columns
    // stay as they are; a width of 1 or less leaves every row unchanged.
    if (cols <= pad || width <= 1) return;
    std::vector<double> padded(static_cast<size_t>(cols + 2 * pad)), window(static_cast<size_t>(width));
    for (int r = 0; r < rows; ++r) {
        double* row = x.data() + static_cast<size_t>(r) * cols;
        for (int c = 0; c < cols; ++c) padded[pad + c] = row[c];
        for (int k = 1; k <= pad; ++k) {
            // Mirrors without repeating the edge value: with width 7 (pad 3), a row a b c d … is
            // padded as d c b a b c d …, and the tail likewise.
            padded[pad - k] = row[k];
            padded[pad + cols - 1 + k] = row[cols - 1 - k];
        }
        for (int c = 0; c < cols; ++c) {
            std::copy_n(padded.begin() + c, width, window.begin());
            // nth_element places the window's median at index pad; for an even width that is the
            // upper of the two middle values.
            std::nth_element(window.begin(), window.begin() + pad, window.end());
            row[c] = window[pad];
        }
    }
}

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

bool isAsciiPunctuationRun(const std::string& s) {
    // Whether s (already stripped) occurs inside Python's string.punctuation, as the reference
    // tests it (a substring test, so the empty string counts).
    static const std::string punctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    // Example: "," and "?" are found, "!!" and ".," are not, and "" matches at 0.
    return punctuation.find(s) != std::string::npos;
}

std::string strip(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Number of code points of a valid UTF-8 string.
size_t codePoints(const std::string& s) {
    size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx), one per code point.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Byte offset of code point `index` in a valid UTF-8 string.
size_t byteOffset(const std::string& s, size_t index) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == index) return i;
            ++n;
        }
    }
    // An index at or past the last code point gives s.size().
    return s.size();
}

std::vector<std::pair<std::string, std::vector<int>>> splitOnUnicode(const WhisperTokenizer& tok,
                                                                     const std::vector<int>& tokens) {
    // The decode of all tokens is the reference for telling a real U+FFFD in the text from one
    // caused by a character split across tokens.
    const std::string full = tok.decode(tokens);
    std::vector<std::pair<std::string, std::vector<int>>> out;
    std::vector<int> current;
    size_t offset = 0;  // in code points of `full`
    for (int t : tokens) {
        current.push_back(t);
        // A character whose bytes are spread over several tokens decodes as U+FFFD until its last
        // token has been added to current.
        const std::string decoded = tok.decode(current);
        const size_t at = decoded.find(kReplacement);
        bool complete = at == std::string::npos;
        if (!complete) {
            // A replacement character that is really in the text also ends a word.
            const size_t cp = offset + codePoints(decoded.substr(0, at));
            const size_t b = byteOffset(full, cp);
            complete = full.compare(b, kReplacement.size(), kReplacement) == 0;
        }
        if (complete) {
            out.emplace_back(decoded, current);
            current.clear();
            // offset advances by the code points already emitted, so the next group's position
            // lines up with full.
            offset += codePoints(decoded);
        }
    }
    // Tokens after the last complete group are not returned.
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<int>>> splitToWordTokens(const WhisperTokenizer& tok,
                                                                        const std::vector<int>& tokens,
                                                                        const std::string& language, int endOfText) {
    static const std::vector<std::string> noSpaces = {"zh", "ja", "th", "lo", "my", "yue"};
    auto subwords = splitOnUnicode(tok, tokens);
    // For these languages each complete character group from splitOnUnicode is already a word.
    if (std::find(noSpaces.begin(), noSpaces.end(), language) != noSpaces.end()) return subwords;
    std::vector<std::pair<std::string, std::vector<int>>> words;
    for (auto& [text, toks] : subwords) {
        // Tokens at or above endOfText never merge with text.
        const bool special = toks.front() >= endOfText;
        const bool withSpace = !text.empty() && text[0] == ' ';
        const bool punctuation = isAsciiPunctuationRun(strip(text));
        // A subword starts a new word if it is special, begins with a space, is punctuation, or
        // comes first; otherwise it joins the last word. E.g. " hel", "lo", "," become " hello"
        // and ",".
        if (special || withSpace || punctuation || words.empty()) {
            words.emplace_back(text, toks);
        } else {
            words.back().first += text;
            words.back().second.insert(words.back().second.end(), toks.begin(), toks.end());
        }
    }
    return words;
}

void mergePunctuations(std::vector<AlignedWord>& a, const std::string& prepended, const std::string& appended) {
    if (a.size() < 2) return;
    // Opening marks join the following word.
    int i = static_cast<int>(a.size()) - 2, j = static_cast<int>(a.size()) - 1;
    while (i >= 0) {
        AlignedWord& previous = a[static_cast<size_t>(i)];
        AlignedWord& following = a[static_cast<size_t>(j)];
        // Only a word that starts with a space qualifies, and its stripped text must be a
        // substring of prepended.
        if (!previous.word.empty() && previous.word[0] == ' ' && prepended.find(strip(previous.word)) != std::string::npos) {
            following.word = previous.word + following.word;
            following.tokens.insert(following.tokens.begin(), previous.tokens.begin(), previous.tokens.end());
            previous.word.clear();
            previous.tokens.clear();
        } else {
            j = i;
        }
        --i;
    }
    // Closing marks join the preceding word.
    i = 0;
    j = 1;
    // Forward pass; i stays on the receiving word after a merge, so several closing marks in a row
    // all join the same preceding word.
    while (j < static_cast<int>(a.size())) {
        AlignedWord& previous = a[static_cast<size_t>(i)];
        AlignedWord& following = a[static_cast<size_t>(j)];
        // The receiving word must not end with a space, and the whole following word, unstripped,
        // must be a substring of appended; an entry emptied by the first pass has empty text,
        // which every string contains.
        if (!(previous.word.size() && previous.word.back() == ' ') && appended.find(following.word) != std::string::npos) {
            previous.word += following.word;
            previous.tokens.insert(previous.tokens.end(), following.tokens.begin(), following.tokens.end());
            following.word.clear();
            following.tokens.clear();
        } else {
            i = j;
        }
        ++j;
    }
}

std::vector<AlignedWord> findAlignment(const WhisperTokenizer& tok, const AlignmentInput& in) {
    if (in.textTokens.empty() || !in.scores || in.scores->empty()) return {};
    const auto& scores = *in.scores;
    const int tokens = static_cast<int>(scores[0].dim(0));
    const int sources = static_cast<int>(scores[0].dim(1));
    // Only columns of real audio are used: audioFrames / 2 source positions, kept between 1 and
    // the score width. Example: 1000 mel frames use 500 columns.
    const int frames = std::clamp(in.audioFrames / 2, 1, sources);
    const int heads = static_cast<int>(scores.size());
    // Per head: softmax over the audio frames, then standardise each frame over the tokens and
    // smooth along time.
    std::vector<double> matrix(static_cast<size_t>(tokens) * frames, 0.0);
    std::vector<float> row(static_cast<size_t>(frames));
    std::vector<double> w(static_cast<size_t>(tokens) * frames);
    for (const auto& s : scores) {
        for (int t = 0; t < tokens; ++t) {
            // Each token row is softmaxed over the kept frames only, so the columns past the audio
            // get no weight.
            std::copy_n(s.data() + static_cast<int64_t>(t) * sources, frames, row.begin());
            inference::softmax(row.data(), frames);
            for (int f = 0; f < frames; ++f) w[static_cast<size_t>(t) * frames + f] = row[f];
        }
        for (int f = 0; f < frames; ++f) {
            double mean = 0.0;
            for (int t = 0; t < tokens; ++t) mean += w[static_cast<size_t>(t) * frames + f];
            mean /= tokens;
            double var = 0.0;
            for (int t = 0; t < tokens; ++t) {
                const double d = w[static_cast<size_t>(t) * frames + f] - mean;
                var += d * d;
            }
            double sd = std::sqrt(var / tokens);
            if (!(sd > 0.0)) sd = 1.0;  // one token, or a constant column: keep it finite
            for (int t = 0; t < tokens; ++t) {
                double& v = w[static_cast<size_t>(t) * frames + f];
                // Each frame column now has mean 0 and standard deviation 1 across the tokens,
                // unless sd was replaced by 1 above.
                v = (v - mean) / sd;
            }
        }
        medianFilterRows(w, tokens, frames, in.medianFilterWidth);
        // Dividing each head's contribution by the head count makes matrix the mean over heads.
        for (size_t k = 0; k < w.size(); ++k) matrix[k] += w[k] / heads;
    }
    // Rows from <|notimestamps|> to the last text token (the start tokens and the final
    // <|endoftext|> are left out).
    const int first = in.startLength;
    // Example: 3 start tokens, <|notimestamps|>, 5 text tokens and <|endoftext|> give tokens = 10
    // and n = 6, covering rows 3 to 8.
    const int n = tokens - 1 - first;
    if (n <= 0) return {};
    std::vector<double> cost(static_cast<size_t>(n) * frames);
    for (int r = 0; r < n; ++r) {
        // Negated so that the least-cost path follows the strongest attention.
        for (int f = 0; f < frames; ++f) cost[static_cast<size_t>(r) * frames + f] = -matrix[static_cast<size_t>(first + r) * frames + f];
    }
    auto [textIndices, timeIndices] = dynamicTimeWarping(cost, n, frames);

    std::vector<int> withEnd = in.textTokens;
    withEnd.push_back(in.endOfText);
    // The end-of-text token becomes a word of its own, so the last text word has a following
    // boundary to end at.
    auto words = splitToWordTokens(tok, withEnd, in.language, in.endOfText);
    // A single word means only the end-of-text token was grouped, leaving no text word to time.
    if (words.size() <= 1) return {};
    std::vector<double> jumpTimes;
    for (size_t k = 0; k < textIndices.size(); ++k) {
        // One time per row: the source position where the path first reaches that row, divided by
        // 50 to give seconds. The path visits all n rows, so there are n times.
        if (k == 0 || textIndices[k] != textIndices[k - 1]) jumpTimes.push_back(timeIndices[k] / 50.0);
    }
    std::vector<size_t> boundaries = {0};
    // boundaries[k] is the number of text tokens before word k; since row 0 is <|notimestamps|>,
    // that index is the row just before the word's first token. Example: " Hello" (1 token), "
    // world" (2 tokens) and end-of-text give boundaries 0, 1, 3, timing the words jumpTimes[0] to
    // [1] and [1] to [3].
    for (size_t k = 0; k + 1 < words.size(); ++k) boundaries.push_back(boundaries.back() + words[k].second.size());
    std::vector<AlignedWord> out;
    // Stops one short of the last boundary, so the end-of-text word gets no timing of its own.
    for (size_t k = 0; k + 1 < boundaries.size(); ++k) {
        // Stops early if the path has fewer rows than the boundary needs.
        if (boundaries[k + 1] >= jumpTimes.size()) break;
        out.push_back({words[k].first, words[k].second, jumpTimes[boundaries[k]], jumpTimes[boundaries[k + 1]]});
    }
    return out;
}

}  // namespace platform::whisper
