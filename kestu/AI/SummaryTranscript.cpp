/*
 * Renders transcript turns as prompt lines and splits texts into chunks of bounded length. Each
 * turn's text is trimmed and skipped when empty. The rest is prefixed with a minutes:seconds stamp
 * and a speaker label, which uses the person's name when the speaker ID has an entry in the map.
 * The chunker greedily appends each text to the current chunk while the grapheme count stays
 * within maxLength, otherwise it starts a new chunk. A text over the limit is first cut at cluster
 * boundaries into limit-sized pieces, which go through the same greedy join.
 */
#include "kestu/AI/SummaryTranscript.h"

#include "kestu/Model/TextExports.h"
#include "kestu/Model/UnicodeText.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kestu {

std::optional<std::string> summaryTranscriptLine(const TranscriptTurn& turn, const SpeakerNames& speakerNames) {
    const std::string text = turn.text();
    const std::string_view trimmed = trimmingWhitespaceAndNewlines(text);
    // Whitespace-only turns give nullopt, which summaryTranscriptLines drops.
    if (trimmed.empty()) return std::nullopt;

    // Points into the map for this call only; no speaker ID, or one without an entry, passes null
    // to speakerLabel.
    const std::string* name = nullptr;
    if (turn.speakerID) {
        if (const auto found = speakerNames.find(*turn.speakerID); found != speakerNames.end()) name = &found->second;
    }
    const std::string label = speakerLabel(turn.speakerID, name);

    std::string line;
    // 12 bytes cover the brackets, separators and a short stamp; a longer stamp only costs a
    // reallocation.
    line.reserve(trimmed.size() + label.size() + 12);
    line += '[';
    line += summaryTimestamp(turn.startTime);
    line += "] ";
    line += label;
    line += ": ";
    line += trimmed;
    return line;
}

std::vector<std::string> summaryTranscriptLines(const std::vector<TranscriptTurn>& turns, const SpeakerNames& speakerNames) {
    std::vector<std::string> lines;
    lines.reserve(turns.size());
    for (const auto& turn : turns) {
        if (auto line = summaryTranscriptLine(turn, speakerNames)) lines.push_back(std::move(*line));
    }
    return lines;
}

std::string summaryTimestamp(double seconds) {
    long long whole = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        // Times at or above 9.2e18 saturate, because converting a double beyond the long long
        // range is undefined; fractions truncate, so 59.9 gives "00:59".
        whole = seconds >= 9.2e18 ? std::numeric_limits<long long>::max() : static_cast<long long>(seconds);
    }
    char text[48];
    // 48 bytes hold two full 64-bit values, their padding and the colon.
    std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
    return text;
}

namespace {

// Characters lost where two texts meet: only a CR followed by an LF becomes one character across
// the seam when the separator is made of line feeds.
std::int64_t seamAdjustment(std::string_view left, std::string_view right) {
    // E.g. a chunk ending in "\r" joined with the separator "\n" forms one CRLF cluster, so the
    // total is one less than the sum.
    return !left.empty() && !right.empty() && left.back() == '\r' && right.front() == '\n' ? 1 : 0;
}

}  // namespace

std::vector<std::string> chunkSummaryTexts(const std::vector<std::string>& texts, std::int64_t maxLength,
                                           std::string_view separator) {
    // A limit below 1 is raised to 1, so the piece loop always advances.
    if (maxLength < 1) maxLength = 1;
    const auto separatorLength = static_cast<std::int64_t>(characters(separator).size());
    // Without a separator two pieces can merge in many ways at their seam (combining marks,
    // joiners); then the candidate is measured whole.
    const bool exactSeams = !separator.empty();

    std::vector<std::string> chunks;
    std::string current;
    std::int64_t currentLength = 0;

    auto add = [&](std::string_view part, std::int64_t partLength) {
        if (current.empty()) {
            current.assign(part);
            currentLength = partLength;
            return;
        }
        std::int64_t candidateLength;
        if (exactSeams) {
            // E.g. a current of 10 characters, separator "\n" and a part of 5 give 16, or 15 when
            // current ends in "\r".
            candidateLength = currentLength + separatorLength + partLength - seamAdjustment(current, separator) -
                              seamAdjustment(separator, part);
        } else {
            std::string candidate = current;
            candidate.append(part);
            // The whole candidate is copied and recounted for each part, so the cost grows with
            // the chunk size.
            candidateLength = static_cast<std::int64_t>(characters(candidate).size());
        }
        if (candidateLength <= maxLength) {
            current.append(separator);
            current.append(part);
            currentLength = candidateLength;
        } else {
            // The part starts the next chunk; its length never exceeds maxLength, because longer
            // texts were cut first.
            chunks.push_back(std::move(current));
            current.assign(part);
            currentLength = partLength;
        }
    };

    for (const auto& text : texts) {
        const std::vector<std::string_view> clusters = characters(text);
        const auto length = static_cast<std::int64_t>(clusters.size());
        if (length <= maxLength) {
            // An empty text with no chunk under way leaves current empty, so it adds nothing and
            // no separator.
            add(text, length);
            continue;
        }
        for (std::int64_t start = 0; start < length; start += maxLength) {
            const std::int64_t end = std::min(length, start + maxLength);
            // Each piece spans the bytes from its first cluster's start to its last cluster's end,
            // so no cluster is split; 10 clusters with maxLength 4 give pieces of 4, 4 and 2.
            const char* first = clusters[static_cast<size_t>(start)].data();
            const std::string_view& last = clusters[static_cast<size_t>(end - 1)];
            add(std::string_view(first, static_cast<size_t>(last.data() + last.size() - first)), end - start);
        }
    }
    // The last open chunk is flushed; no texts, or only empty ones, give no chunks.
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

}  // namespace kestu
