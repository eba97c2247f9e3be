/*
 * Checks how model types turn into JSON text and back through encodeJSON and decodeJSON<T>. Fixed
 * UUIDs and two sample builders give byte-exact expected strings, with object keys in sorted order
 * and absent optionals left out. Each result is then decoded to show the round trip gives an equal
 * value. Malformed documents must throw JSONDecodingError, and the message must name the path to
 * the fault. Further tests cover the refusal of non-finite numbers when writing, exact number
 * round trips, UTF-8 text handling, and the strict JSONObjectReader accessors.
 */
#include "kestu/Model/JSON.h"
#include "kestu/Model/JSONCoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestu {
namespace {

// Fixed identifiers let the expected strings spell them out in full; each dereference assumes its
// literal parses.
const UUID turnID = *UUID::parse("11111111-2222-3333-4444-555555555555");
const UUID itemID = *UUID::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
const PersonID personID{*UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF")};
const MeetingID meetingID{*UUID::parse("0A0B0C0D-0E0F-1011-1213-141516171819")};

// Builds one turn with speaker 2 and one word, and a second turn with no speaker and no words, so
// one transcript covers both the present and the absent speakerID.
Transcript sampleTranscript() {
    TranscriptTurn turn{turnID, SpeakerID{2}, 1.5, 3.25, {}};
    AttributedWord word;
    // The slash in the text shows the encoder writes '/' as "\/" in the expected output.
    word.word = TimedWord{"Hi/there", 1.5, 2};
    word.attributions.push_back(SpeakerAttribution{SpeakerID{2}, 0.5});
    turn.words.push_back(word);
    TranscriptTurn unknown{itemID, std::nullopt, 4, 5, {}};
    return Transcript{{turn, unknown}};
}

// The fields are given by position: overview, keyPoints, an empty decisions list, one action item
// (id, task, empty assignee, no due date), generatedAt with a .75 second fraction, providerID and
// modelID.
DiscussionSummary sampleSummary() {
    return DiscussionSummary{
        "Plans",
        {"Ship it"},
        {},
        {{itemID, "Write notes", "", std::nullopt}},
        Date(1772357400.75),
        "ollama",
        "llama3.2:3b",
    };
}

TEST(JSONCoderTest, TranscriptHasSortedKeysAndOmitsAbsentSpeakers) {
    // Keys come out in sorted order, so "endTime" precedes "id". Whole doubles keep a ".0" (2
    // becomes 2.0). The second turn has no "speakerID" key at all rather than a null.
    EXPECT_EQ(encodeJSON(sampleTranscript()),
              R"({"turns":[{"endTime":3.25,"id":"11111111-2222-3333-4444-555555555555","speakerID":2,"startTime":1.5,)"
              R"("words":[{"attributions":[{"overlapDuration":0.5,"speakerID":2}],)"
              R"("word":{"endTime":2.0,"startTime":1.5,"text":"Hi\/there"}}]},)"
              R"({"endTime":5.0,"id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","startTime":4.0,"words":[]}]})");
    EXPECT_EQ(decodeJSON<Transcript>(encodeJSON(sampleTranscript())), sampleTranscript());
}

TEST(JSONCoderTest, SummaryKeepsEmptyAssigneesAndDropsTheSecondFraction) {
    // The empty assignee is written as "" while the absent dueDate is left out, so the two stay
    // distinguishable after decoding.
    const std::string json = encodeJSON(sampleSummary());
    EXPECT_EQ(json, R"({"actionItems":[{"assignee":"","id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","task":"Write notes"}],)"
                    R"("decisions":[],"generatedAt":"2026-03-01T09:30:00Z","keyPoints":["Ship it"],)"
                    R"("modelID":"llama3.2:3b","overview":"Plans","providerID":"ollama"})");
    const DiscussionSummary back = decodeJSON<DiscussionSummary>(json);
    EXPECT_EQ(back.actionItems[0].assignee, std::optional<std::string>(""));
    EXPECT_EQ(back.actionItems[0].dueDate, std::nullopt);
    // The .75 fraction was dropped when writing, so the decoded date is the whole second and does
    // not equal the sample's own date.
    EXPECT_EQ(back.generatedAt, Date(1772357400));
}

TEST(JSONCoderTest, MeetingRoundTripsAndOmitsAbsentOptionals) {
    // Only the required fields are set; every optional stays absent so the expected text shows
    // which keys get omitted.
    const Meeting meeting({
        .id = meetingID,
        .title = "Board / budget",
        .startedAt = Date(1772357400),
        .duration = 0,
        .status = MeetingStatus::recording,
        .transcriptionModelID = TranscriptionModelID::parakeetTDTv3,
        .transcriptionLanguageID = TranscriptionLanguageID::automatic(),
    });
    const std::string json = encodeJSON(meeting);
    // MeetingID is written as an object holding "rawValue", unlike the bare turn UUIDs.
    // speakerAssignments appears as [] even when empty, while the unset optionals do not appear.
    EXPECT_EQ(json, R"({"duration":0.0,"id":{"rawValue":"0A0B0C0D-0E0F-1011-1213-141516171819"},"speakerAssignments":[],)"
                    R"("startedAt":"2026-03-01T09:30:00Z","status":"recording","title":"Board \/ budget",)"
                    R"("transcriptionLanguageID":"automatic","transcriptionModelID":"parakeetTDTv3"})");
    EXPECT_EQ(decodeJSON<Meeting>(json), meeting);

    // Setting every optional through the with-chain makes the round trip cover each one. This
    // includes a summary whose action item has no assignee but a due date.
    const Meeting full = meeting.withEndedAt(Date(1772361000))
                             .withStatus(MeetingStatus::completed)
                             .withRecordingAssetName("recording.m4a")
                             .withTranscript(sampleTranscript())
                             .withSummary(DiscussionSummary{
                                 "o", {"k"}, {"d"}, {{itemID, "t", std::nullopt, "Friday"}}, Date(5), "p", "m"})
                             .withFailureMessage("none")
                             .withTranscriptModelID(TranscriptionModelID::parakeetTDTv3)
                             .withTranscriptLanguageID(TranscriptionLanguageID("en"))
                             .withSummaryModelSelection(AIModelSelection{AIProviderID("ollama"), AIModelID("m")})
                             .withSpeakerAssignments({{SpeakerID{2}, personID}});
    EXPECT_EQ(decodeJSON<Meeting>(encodeJSON(full)), full);
}

TEST(JSONCoderTest, NullReadsAsAbsentAndUnknownKeysAreIgnored) {
    // Lower-case hex in the id must still equal meetingID. The extra "x" inside id and the
    // top-level "future" key must be skipped, and explicit nulls must read as absent.
    const std::string json =
        R"({"id":{"rawValue":"0a0b0c0d-0e0f-1011-1213-141516171819","x":1},"title":"T","startedAt":"2026-03-01T09:30:00Z",)"
        R"("endedAt":null,"duration":1,"status":"failed","recordingAssetName":null,"transcript":null,"summary":null,)"
        R"("failureMessage":null,"transcriptionModelID":"whisperSmall","transcriptionLanguageID":"xx",)"
        R"("transcriptModelID":null,"transcriptLanguageID":null,"summaryModelSelection":null,"future":[1,2],)"
        R"("speakerAssignments":[{"speakerID":2,"personID":{"rawValue":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}},)"
        R"({"speakerID":1,"personID":{"rawValue":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}}]})";
    const Meeting meeting = decodeJSON<Meeting>(json);
    EXPECT_EQ(meeting.id(), meetingID);
    EXPECT_FALSE(meeting.endedAt());
    EXPECT_FALSE(meeting.recordingAssetName());
    EXPECT_FALSE(meeting.summaryModelSelection());
    EXPECT_EQ(meeting.duration(), 1.0);
    EXPECT_EQ(meeting.transcriptionLanguageID(), TranscriptionLanguageID("xx"));  // any language text is read
    // The document's assignment order is kept.
    EXPECT_EQ(meeting.speakerAssignments().front().speakerID, SpeakerID{2});

    // A null speakerID in a turn reads as no speaker, just as a missing key does.
    const std::string turn = R"({"turns":[{"id":"11111111-2222-3333-4444-555555555555","speakerID":null,"startTime":0,"endTime":1,"words":[]}]})";
    EXPECT_FALSE(decodeJSON<Transcript>(turn).turns[0].speakerID);
}

TEST(JSONCoderTest, RefusesDocumentsOfTheWrongForm) {
    // Each document fails in exactly one way: missing words, fractional or string speakerID,
    // string or null startTime, bad UUID, turns as an object, non-string text, trailing bytes,
    // trailing comma, a NaN literal, empty input, or a top level that is not an object.
    const char* documents[] = {
        R"({"turns":[{"id":"11111111-2222-3333-4444-555555555555","startTime":0,"endTime":1}]})",        // no words
        R"({"turns":[{"id":"11111111-2222-3333-4444-555555555555","speakerID":2.5,"startTime":0,"endTime":1,"words":[]}]})",
        R"({"turns":[{"id":"11111111-2222-3333-4444-555555555555","speakerID":"2","startTime":0,"endTime":1,"words":[]}]})",
        R"({"turns":[{"id":"11111111-2222-3333-4444-555555555555","startTime":"0","endTime":1,"words":[]}]})",
        R"({"turns":[{"id":"not-a-uuid","startTime":0,"endTime":1,"words":[]}]})",
        R"({"turns":[{"id":"11111111-2222-3333-4444-555555555555","startTime":null,"endTime":1,"words":[]}]})",
        R"({"turns":{}})",
        R"({"turns":[{"id":"11111111-2222-3333-4444-555555555555","startTime":0,"endTime":1,"words":[{"word":{"text":1,"startTime":0,"endTime":1},"attributions":[]}]}]})",
        R"({"turns":[]})x",
        R"({"turns":[],})",
        R"({"turns":[NaN]})",
        "",
        "[]",
        "\"turns\"",
    };
    for (const char* document : documents) {
        EXPECT_THROW(decodeJSON<Transcript>(document), JSONDecodingError) << document;
    }
    // Optional keys may be missing, but speakerAssignments may not, even though the encoder writes
    // it as [] when empty.
    EXPECT_THROW(decodeJSON<Meeting>(R"({"id":{"rawValue":"0A0B0C0D-0E0F-1011-1213-141516171819"},"title":"T","startedAt":"2026-03-01T09:30:00Z","duration":1,"status":"failed","transcriptionModelID":"whisperSmall","transcriptionLanguageID":"en"})"),
                 JSONDecodingError);  // no speakerAssignments
    // Enumeration names must match exactly: "Completed" is refused though "completed" is a valid
    // status, and an unknown model name is refused. Language IDs, by contrast, accept any text.
    EXPECT_THROW(decodeJSON<MeetingStatus>(R"("Completed")"), JSONDecodingError);
    EXPECT_THROW(decodeJSON<TranscriptionModelID>(R"("parakeetTDTv4")"), JSONDecodingError);
    // Decoding accepts only whole-second dates. A fractional timestamp is refused rather than
    // truncated the way encoding truncates.
    EXPECT_THROW(decodeJSON<DiscussionSummary>(
                     R"({"actionItems":[],"decisions":[],"generatedAt":"2026-03-01T09:30:00.5Z","keyPoints":[],"modelID":"m","overview":"o","providerID":"p"})"),
                 JSONDecodingError);
}

TEST(JSONCoderTest, ErrorsNameThePlaceOfTheFault) {
    try {
        // A speakerID of 2.5 in the first turn must yield a message containing the path built from
        // the array index and key.
        decodeJSON<Transcript>(R"({"turns":[{"id":"11111111-2222-3333-4444-555555555555","speakerID":2.5,"startTime":0,"endTime":1,"words":[]}]})");
        // Reached only when decoding wrongly succeeds.
        FAIL();
    } catch (const JSONDecodingError& error) {
        EXPECT_NE(std::string(error.what()).find("turns[0].speakerID"), std::string::npos) << error.what();
    }
    try {
        decodeJSON<Transcript>(R"({"turns":[{"id":"11111111-2222-3333-4444-555555555555","startTime":0,"endTime":1}]})");
        FAIL();
    } catch (const JSONDecodingError& error) {
        // For a missing key, the message must at least name that key.
        EXPECT_NE(std::string(error.what()).find("words"), std::string::npos) << error.what();
    }
}

TEST(JSONCoderTest, WholeNumbersAreSpeakerNumbers) {
    // 2.0 is accepted as speaker 2 because its value is whole; only fractional values such as 2.5
    // are refused.
    const auto turns = decodeJSON<Transcript>(
        R"({"turns":[{"id":"11111111-2222-3333-4444-555555555555","speakerID":2.0,"startTime":0,"endTime":1,"words":[]}]})");
    EXPECT_EQ(turns.turns[0].speakerID, SpeakerID{2});
    // Speaker numbers span the int64 range. INT64_MIN is read exactly, and one past INT64_MAX
    // throws instead of wrapping.
    EXPECT_EQ(decodeJSON<SpeakerID>("-9223372036854775808"), SpeakerID{INT64_MIN});
    EXPECT_THROW(decodeJSON<SpeakerID>("9223372036854775808"), JSONDecodingError);
    // Booleans are not read as numbers.
    EXPECT_THROW(decodeJSON<SpeakerID>("true"), JSONDecodingError);
}

TEST(JSONCoderTest, RefusesNonFiniteNumbersInsteadOfWritingNull) {
    // NaN and both infinities must throw from encodeJSON and also from the lower-level
    // json::serialize, instead of being written as null.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        Transcript transcript = sampleTranscript();
        transcript.turns[0].words[0].attributions[0].overlapDuration = bad;
        EXPECT_THROW(encodeJSON(transcript), JSONEncodingError);
        EXPECT_THROW(json::serialize(JSON::array({1, bad})), JSONEncodingError);
    }
    DiscussionSummary summary = sampleSummary();
    // A NaN date must also stop encoding rather than produce some timestamp text.
    summary.generatedAt = Date(std::nan(""));
    EXPECT_THROW(encodeJSON(summary), JSONEncodingError);
}

TEST(JSONCoderTest, NumbersRoundTripExactly) {
    // The values cover edge cases: a repeating fraction, the smallest subnormal (5e-324), the
    // largest finite double, and -0.0. Because -0.0 == 0.0, the sign is checked separately with
    // signbit.
    for (double value : {0.1, 1.0 / 3.0, 1e-300, 123456789.123456789, -0.0, 5e-324, 1.7976931348623157e308}) {
        const TimedWord word{"w", value, value};
        const TimedWord back = decodeJSON<TimedWord>(encodeJSON(word));
        EXPECT_EQ(back.startTime, value);
        EXPECT_EQ(std::signbit(back.startTime), std::signbit(value));
    }
}

TEST(JSONCoderTest, TextIsWrittenAsUTF8AndInvalidBytesAreReplaced) {
    // The text mixes accented and CJK characters with a quote, a backslash, a newline and the
    // control byte 0x01.
    const TimedWord word{"caf\u00e9 \u65e5\u672c \"q\" \\ \n \x01", 0, 1};
    const std::string json = encodeJSON(word);
    EXPECT_EQ(json, "{\"endTime\":1.0,\"startTime\":0.0,\"text\":\"caf\u00e9 \u65e5\u672c \\\"q\\\" \\\\ \\n \\u0001\"}");
    EXPECT_EQ(decodeJSON<TimedWord>(json), word);
    // The literal is split after \xff so the hex escape does not swallow the following 'b'.
    const TimedWord broken{"a\xff" "b", 0, 1};
    // On encoding, the invalid byte is replaced by U+FFFD rather than failing.
    EXPECT_EQ(decodeJSON<TimedWord>(encodeJSON(broken)).text, "a\uFFFDb");
    // On decoding, the same invalid byte inside a document is refused.
    EXPECT_THROW(decodeJSON<TimedWord>("{\"text\":\"a\xff\",\"startTime\":0,\"endTime\":1}"), JSONDecodingError);
}

// Identifiers and enumerations encode as bare strings or numbers. MeetingID is the exception and
// keeps its rawValue wrapper.
TEST(JSONCoderTest, IdentifiersAndEnumerationsEncodeBare) {
    EXPECT_EQ(encodeJSON(TranscriptionModelID(TranscriptionModelID::whisperLargeV3Turbo)), R"("whisperLargeV3Turbo")");
    EXPECT_EQ(encodeJSON(TranscriptionLanguageID("yue")), R"("yue")");
    EXPECT_EQ(encodeJSON(AIProviderID("ollama")), R"("ollama")");
    EXPECT_EQ(encodeJSON(MeetingStatus(MeetingStatus::interrupted)), R"("interrupted")");
    EXPECT_EQ(encodeJSON(SpeakerID{7}), "7");
    EXPECT_EQ(encodeJSON(meetingID), R"({"rawValue":"0A0B0C0D-0E0F-1011-1213-141516171819"})");
    EXPECT_EQ(encodeJSON(SpeakerInterval{SpeakerID{1}, 0, 2.5}), R"({"endTime":2.5,"speakerID":1,"startTime":0.0})");
    EXPECT_EQ(decodeJSON<SpeakerInterval>(R"({"speakerID":1,"startTime":0,"endTime":2.5})"),
              (SpeakerInterval{SpeakerID{1}, 0, 2.5}));
}

// JSONObjectReader does no conversions. An integer key does not read as bool, 0.5 does not read as
// int64, and null and missing both count as absent for getOptional but are errors for get.
TEST(JSONObjectReaderTest, StrictAccessorsForOtherLayers) {
    const JSON document = json::parse(R"({"name":"x","count":3,"ratio":0.5,"flag":true,"none":null})");
    const JSONObjectReader reader(document, JSONPath());
    EXPECT_EQ(reader.get<std::string>("name"), "x");
    EXPECT_EQ(reader.get<std::int64_t>("count"), 3);
    EXPECT_EQ(reader.get<double>("ratio"), 0.5);
    EXPECT_TRUE(reader.get<bool>("flag"));
    EXPECT_FALSE(reader.getOptional<std::string>("none"));
    EXPECT_FALSE(reader.getOptional<std::string>("missing"));
    EXPECT_THROW(reader.get<std::int64_t>("ratio"), JSONDecodingError);
    EXPECT_THROW(reader.get<bool>("count"), JSONDecodingError);
    EXPECT_THROW(reader.get<std::string>("none"), JSONDecodingError);
    EXPECT_THROW(reader.get<std::string>("missing"), JSONDecodingError);
    // A non-object document is refused when the reader is constructed, not on first access.
    EXPECT_THROW(JSONObjectReader(json::parse("[1]"), JSONPath()), JSONDecodingError);
}

} // namespace
} // namespace kestu
