// The 500-meeting library of the meeting-list benchmarks: each meeting has a one-hour transcript
// (about 9,000 words, four speakers) and a summary. Larger libraries take other counts; a
// library of mixed languages gives every other meeting a transcript of words with accents,
// Hangul and kana, which the search folds through ICU.
#pragma once

#include "kestu/Model/JSONCoder.h"
#include "kestu/Storage/AppDatabase.h"
#include "kestu/Storage/MeetingRecord.h"
#include "kestu/Storage/SQLite/Connection.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace bench {

using namespace kestu;

// The default library size. With the benchmark's mixed languages, 250 meetings use each
// transcript.
constexpr int meetingCount = 500;
constexpr int wordsPerMeeting = 9000;

// Built once on the first call and shared by reference by every caller. Punctuation marks are
// drawn as words of their own.
inline const std::vector<const char*>& englishWords()
{
    static const std::vector<const char*> words{"the",     "budget", "we",       "should", "review", "quarter", "numbers",
                                                "and",     "then",   "decide",   "on",     "hiring", "plans",   "for",
                                                "next",    "year",   "because",  "growth", "is",     "slower",  "than",
                                                "planned", "okay",   "agreed",   "let's",  "move",   "forward", "with",
                                                "that",    "item",   "question", "?",      ",",      "."};
    return words;
}

// Gives the search words with accents and in other scripts to fold. It is shared in the same way
// as englishWords.
inline const std::vector<const char*>& otherLanguagesWords()
{
    static const std::vector<const char*> words{"Größe",  "Änderung", "für",    "nächste", "Woche",  "réunion", "équipe",
                                                "déjà",   "été",      "Łódź",   "zażółć",  "año",    "señal",   "Straße",
                                                "회의",   "예산",     "다음",   "会議",    "予算",   "来週",    "さん",
                                                "über",   "Prüfung",  "naïve",  "façade",  "ok",     "und",     "?",
                                                ",",      "."};
    return words;
}

// Spreads wordCount words evenly over 3,600 s. For 9,000 words the step is 0.4 s, and each word
// lasts 0.32 s. Turns take 12 to 60 words from a random speaker 1 to 4. Every draw comes from the
// caller's generator, so the result depends on what was drawn before.
inline Transcript oneHourTranscript(std::mt19937& random, int wordCount = wordsPerMeeting,
                                    const std::vector<const char*>& vocabulary = englishWords())
{
    std::uniform_int_distribution<int> word(0, static_cast<int>(vocabulary.size()) - 1);
    std::uniform_int_distribution<int> turnLength(12, 60);
    std::uniform_int_distribution<int> speaker(1, 4);
    Transcript transcript;
    // With a wordCount of zero the step is infinite, but the loop never runs and the transcript is
    // empty.
    const double step = 3600.0 / wordCount;
    int written = 0;
    while (written < wordCount) {
        TranscriptTurn turn;
        turn.id = UUID::random();
        turn.speakerID = SpeakerID{speaker(random)};
        // The last turn is cut short so that exactly wordCount words are written in total.
        const int length = std::min(turnLength(random), wordCount - written);
        turn.startTime = written * step;
        for (int i = 0; i < length; ++i, ++written) {
            const double start = written * step;
            AttributedWord attributed;
            attributed.word = TimedWord{vocabulary[static_cast<std::size_t>(word(random))], start, start + step * 0.8};
            attributed.attributions.push_back({*turn.speakerID, step * 0.8});
            // Words 0, 17, 34 and 51 of a turn get a second, 0.05 s attribution to the next
            // speaker in the cycle: speaker 4 maps to 1, and speaker 2 maps to 3.
            if (i % 17 == 0) attributed.attributions.push_back({SpeakerID{turn.speakerID->rawValue % 4 + 1}, 0.05});
            turn.words.push_back(std::move(attributed));
        }
        // A turn ends where the next word would start, so consecutive turns abut with no gap.
        turn.endTime = written * step;
        transcript.turns.push_back(std::move(turn));
    }
    return transcript;
}

// Every summary has the same texts and four action items, each with an assignee and a due date.
// Only generatedAt (index seconds after the base) and the random item IDs differ between meetings.
inline DiscussionSummary summaryOf(int index)
{
    DiscussionSummary summary;
    summary.overview = "The team reviewed the quarter's numbers and agreed on next year's hiring plan.";
    summary.keyPoints = {"Growth is slower than planned", "Hiring follows the revised budget", "Review again in May"};
    summary.decisions = {"Freeze two open roles", "Move the launch to the autumn"};
    for (int i = 0; i < 4; ++i) {
        summary.actionItems.push_back(
            DiscussionActionItem{UUID::random(), "Follow-up " + std::to_string(i), "Ada", "next Friday"});
    }
    summary.generatedAt = Date(1'700'000'000 + index);
    summary.providerID = "ollama";
    summary.modelID = "llama3:8b";
    return summary;
}


// Holds only the IDs and one or two shared transcripts. meetingAt builds each Meeting on request,
// and firstRecord is the encoded meeting 0 that write() uses as the template of every row.
struct MeetingLibraryFixture {
    std::vector<MeetingID> ids;
    Transcript transcript;
    std::optional<Transcript> otherLanguagesTranscript;  // of every other meeting, when set
    MeetingRecord firstRecord;

    // A library in memory, as write() stores it.
    static MeetingLibraryFixture make(int count = meetingCount, int words = wordsPerMeeting, bool mixedLanguages = false)
    {
        MeetingLibraryFixture library;
        // The fixed seed makes the transcripts repeat from run to run. The English transcript is
        // drawn first, then the other one.
        std::mt19937 random(42);
        library.transcript = oneHourTranscript(random, words);
        if (mixedLanguages) library.otherLanguagesTranscript = oneHourTranscript(random, words, otherLanguagesWords());
        for (int i = 0; i < count; ++i) library.ids.push_back(MeetingID::random());
        // Meeting 0 has an even index, so this record always carries the English transcript.
        library.firstRecord = MeetingRecord::fromMeeting(library.meetingAt(0));
        return library;
    }

    const Transcript& transcriptAt(int i) const
    {
        // Odd indices take the other transcript only when the library has one. For example, index
        // 3 gets it and index 4 gets the English one.
        return otherLanguagesTranscript && i % 2 == 1 ? *otherLanguagesTranscript : transcript;
    }

    // Copies the whole transcript each time it is called. Meeting i starts i days after the base
    // time, so meeting 2 starts at 1,600,172,800 s. i must be below ids.size().
    Meeting meetingAt(int i) const {
        Meeting::Fields fields;
        fields.id = ids[i];
        fields.title = "Meeting " + std::to_string(i);
        fields.startedAt = Date(1'600'000'000.0 + i * 86400.0);
        fields.endedAt = Date(1'600'000'000.0 + i * 86400.0 + 3600);
        fields.duration = 3600;
        fields.status = MeetingStatus::completed;
        fields.recordingAssetName = "recording.m4a";
        fields.transcript = transcriptAt(i);
        fields.summary = summaryOf(i);
        fields.transcriptionModelID = TranscriptionModelID::parakeetTDTv3;
        fields.transcriptModelID = TranscriptionModelID::parakeetTDTv3;
        fields.transcriptLanguageID = TranscriptionLanguageID::automatic();
        // Only speakers 1 and 3 get an assigned person. Speakers 2 and 4 stay unassigned.
        fields.speakerAssignments = {{SpeakerID{1}, PersonID{UUID()}}, {SpeakerID{3}, PersonID{UUID()}}};
        return Meeting(std::move(fields));
    }

    // The meetings of one language share a transcript: it is encoded once and its row reused.
    static MeetingLibraryFixture write(AppDatabase& database, int count = meetingCount, int words = wordsPerMeeting,
                                       bool mixedLanguages = false)
    {
        MeetingLibraryFixture library = make(count, words, mixedLanguages);
        std::optional<MeetingRecord> other;
        // Meeting 1 is odd, so its encoding supplies the other-language transcript data and search
        // text for every odd row.
        if (mixedLanguages) other = MeetingRecord::fromMeeting(library.meetingAt(1));
        database.writer()->write([&](sqlite::Connection& db) {
            for (int i = 0; i < count; ++i) {
                // Every field that is not set below keeps meeting 0's value, so the two encoded
                // transcripts are reused rather than encoded once per row.
                MeetingRecord record = library.firstRecord;
                if (other && i % 2 == 1) {
                    record.transcriptData = other->transcriptData;
                    record.transcriptSearchText = other->transcriptSearchText;
                }
                record.id = library.ids[i].rawValue.uuidString();
                record.title = "Meeting " + std::to_string(i);
                record.startedAt = 1'600'000'000.0 + i * 86400.0;
                record.endedAt = record.startedAt + 3600;
                // The summary is encoded per row because its generatedAt depends on the index.
                record.summaryData = encodeJSON(summaryOf(i));
                record.save(db);
            }
        });
        // The returned IDs match the stored rows, so meetingAt(i) rebuilds the meeting that row i
        // holds.
        return library;
    }
};

} // namespace bench
