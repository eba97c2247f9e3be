/*
 * Turns timed words and speaker intervals into speaker turns. Words with empty text or unordered
 * times are dropped, and so are intervals that are empty or reversed. Both lists are then sorted
 * by start. Each word gets every overlapping speaker, ranked by summed overlap. Consecutive words
 * with the same leading speaker, including none, are collected into one turn with a fresh id.
 */
#include "kestu/Transcription/TranscriptAssembler.h"

#include <algorithm>
#include <map>

namespace kestu {

namespace {

// Running totals for one speaker within one word. `earliestIntervalStart` is the first tie-break
// when two speakers overlap the word equally.
struct AccumulatedOverlap {
    double duration = 0;
    double earliestIntervalStart = 0;
};

AttributedWord attribute(const TimedWord& word, const std::vector<SpeakerInterval>& intervals) {
    std::map<SpeakerID, AccumulatedOverlap> overlaps;
    for (const SpeakerInterval& interval : intervals) {
        // Sorted by start: no later interval can overlap the word either.
        if (interval.startTime >= word.endTime) break;
        double overlap = std::min(interval.endTime, word.endTime) - std::max(word.startTime, interval.startTime);
        // Skips zero, negative and NaN overlaps, so an interval that only touches the word's edge
        // does not count.
        if (!(overlap > 0)) continue;
        auto [entry, added] = overlaps.try_emplace(interval.speakerID, AccumulatedOverlap{overlap, interval.startTime});
        if (!added) {
            entry->second.duration += overlap;
            entry->second.earliestIntervalStart = std::min(entry->second.earliestIntervalStart, interval.startTime);
        }
    }
    std::vector<std::pair<SpeakerID, AccumulatedOverlap>> ranked(overlaps.begin(), overlaps.end());
    // Ties go first to the speaker whose interval started earlier, then to the smaller id, making
    // the order independent of map iteration.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second.duration != b.second.duration) return a.second.duration > b.second.duration;
        if (a.second.earliestIntervalStart != b.second.earliestIntervalStart)
            return a.second.earliestIntervalStart < b.second.earliestIntervalStart;
        return a.first < b.first;
    });
    AttributedWord attributed{word, {}};
    attributed.attributions.reserve(ranked.size());
    for (const auto& [speaker, accumulated] : ranked)
        attributed.attributions.push_back(SpeakerAttribution{speaker, accumulated.duration});
    return attributed;
}

// Empty when no interval overlaps the word; such words form speakerless turns.
std::optional<SpeakerID> leadingSpeaker(const AttributedWord& word) {
    if (word.attributions.empty()) return std::nullopt;
    return word.attributions.front().speakerID;
}

}  // namespace

Transcript TranscriptAssembler::assemble(const std::vector<TimedWord>& words,
                                         const std::vector<SpeakerInterval>& intervals) const {
    std::vector<TimedWord> kept;
    kept.reserve(words.size());
    // Zero-length words are kept.
    for (const TimedWord& word : words)
        if (!word.text.empty() && word.startTime <= word.endTime) kept.push_back(word);  // NaN fails <=
    // Stable, so words with equal start and end keep their input order.
    std::stable_sort(kept.begin(), kept.end(), [](const TimedWord& a, const TimedWord& b) {
        if (a.startTime != b.startTime) return a.startTime < b.startTime;
        return a.endTime < b.endTime;
    });

    std::vector<SpeakerInterval> sortedIntervals;
    sortedIntervals.reserve(intervals.size());
    for (const SpeakerInterval& interval : intervals)
        if (interval.startTime < interval.endTime) sortedIntervals.push_back(interval);
    std::stable_sort(sortedIntervals.begin(), sortedIntervals.end(),
                     [](const SpeakerInterval& a, const SpeakerInterval& b) {
                         if (a.startTime != b.startTime) return a.startTime < b.startTime;
                         return a.speakerID < b.speakerID;
                     });

    Transcript transcript;
    std::vector<AttributedWord> group;
    std::optional<SpeakerID> groupSpeaker;
    // Only called with a non-empty group, since front() and back() need one. clear() resets the
    // moved-from vector for the next turn.
    auto closeGroup = [&] {
        TranscriptTurn turn;
        turn.id = UUID::random();
        turn.speakerID = groupSpeaker;
        turn.startTime = group.front().word.startTime;
        turn.endTime = group.back().word.endTime;
        turn.words = std::move(group);
        transcript.turns.push_back(std::move(turn));
        group.clear();
    };
    for (const TimedWord& word : kept) {
        AttributedWord attributed = attribute(word, sortedIntervals);
        std::optional<SpeakerID> speaker = leadingSpeaker(attributed);
        // No speaker counts as its own value. For example, words led by A, A, nobody, A give three
        // turns.
        if (!group.empty() && speaker != groupSpeaker) closeGroup();
        if (group.empty()) groupSpeaker = speaker;
        group.push_back(std::move(attributed));
    }
    // With no kept words, the transcript has no turns.
    if (!group.empty()) closeGroup();
    return transcript;
}

}  // namespace kestu
