// Window plan, decoding across windows, merging and seam repair on scripted tokens, and word
// grouping, without a network.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/parakeet/ParakeetModel.h"
#include "platform/parakeet/ParakeetWindows.h"

using namespace platform::parakeet;

namespace {

constexpr int64_t kGrid = 1280;

// A scripted "network": it hears the tokens of a script, except within `deafFrames` of a window's
// edges that are not edges of the input (as a real encoder hears less at a cut). Decoding walks the
// heard tokens like greedy TDT: a token moves on by its duration (at least one frame), and a
// duration past the end of the range carries into the next call through the state.
class ScriptedWindows : public WindowSource {
public:
    ScriptedWindows(std::vector<TdtToken> script, int64_t samples, int64_t deafFrames,
                    std::vector<int64_t> silentStarts = {})
        : script_(std::move(script)), samples_(samples), deaf_(deafFrames), silent_(std::move(silentStarts)) {}

    void encode(const std::vector<Window>& windows) override {
        windows_ = windows;
        batches.push_back(windows.size());
    }
    int64_t frames(size_t i) const override { return (windows_.at(i).end - windows_.at(i).start) / kGrid; }
    std::vector<TdtToken> decode(size_t i, int64_t from, int64_t to, TdtState& state) override {
        const Window& w = windows_.at(i);
        const int64_t base = w.start / kGrid;
        const int64_t deafBefore = w.start == 0 ? 0 : deaf_;
        const int64_t deafAfter = w.end == samples_ ? 0 : deaf_;
        calls.push_back({w.start, from, to, state.h.empty() ? -1 : static_cast<int>(state.h[0])});
        std::vector<TdtToken> out;
        int64_t t = from + state.offset;
        const bool silent = std::find(silent_.begin(), silent_.end(), w.start) != silent_.end();
        for (const TdtToken& s : script_) {
            if (silent) break;
            const int64_t local = s.frame - base;
            if (local < t || local >= to) continue;
            if (local < deafBefore || local >= frames(i) - deafAfter) continue;
            out.push_back({s.id, local, s.duration});
            t = local + std::max(s.duration, 1);
            state.h.assign(1, static_cast<float>(s.id));  // the "prediction state": the last token
        }
        state.offset = std::max<int64_t>(t, to) - to;
        return out;
    }

    struct Call {
        int64_t windowStart, from, to;
        int lastToken;  // of the state the call started from
    };
    std::vector<Call> calls;
    std::vector<size_t> batches;

private:
    std::vector<TdtToken> script_;
    int64_t samples_, deaf_;
    std::vector<int64_t> silent_;  // windows starting here hear nothing
    std::vector<Window> windows_;
};

// A token every `every` frames over the input, ids counting up.
std::vector<TdtToken> evenScript(int64_t samples, int every, int duration = 1) {
    std::vector<TdtToken> s;
    int id = 1;
    for (int64_t f = 0; f < samples / kGrid; f += every) s.push_back({id++, f, duration});
    return s;
}

WindowSettings settings() {
    WindowSettings s;
    s.gridSamples = kGrid;
    return s;
}

}  // namespace

TEST(WindowPlan, SpansTileTheInputOnTheGridWithContextOnBothSides) {
    struct Case {
        int64_t samples, grid;
    } cases[] = {{480001, 1280}, {1200000, 1280}, {1200000, 640}, {4 * 480000 + 17, 1280}, {9600000, 1280}};
    for (const Case& c : cases) {
        WindowSettings s = settings();
        s.gridSamples = c.grid;
        const auto plan = planWindows(c.samples, s);
        ASSERT_FALSE(plan.empty());
        EXPECT_EQ(plan.front().start, 0);
        EXPECT_EQ(plan.front().spanStart, 0);
        EXPECT_EQ(plan.back().spanEnd, c.samples);
        EXPECT_EQ(plan.back().end, c.samples);
        for (size_t i = 0; i < plan.size(); ++i) {
            const Window& w = plan[i];
            SCOPED_TRACE(testing::Message() << c.samples << " samples, window " << i);
            EXPECT_LE(w.end - w.start, 480000);
            EXPECT_EQ(w.start % c.grid, 0);
            EXPECT_EQ(w.spanStart % c.grid, 0);
            EXPECT_LT(w.spanStart, w.spanEnd);
            if (i > 0) {
                EXPECT_EQ(w.spanStart, plan[i - 1].spanEnd);
                EXPECT_EQ(w.spanStart - w.start, 32000);  // context before
            }
            if (i + 1 < plan.size()) {
                EXPECT_EQ(w.spanEnd % c.grid, 0);
                EXPECT_GE(w.end - w.spanEnd, 32000);  // context after
            }
        }
    }
    // 75 s: three windows.
    const auto plan = planWindows(1200000, settings());
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0], (Window{0, 480000, 0, 448000}));
    EXPECT_EQ(plan[1], (Window{416000, 896000, 448000, 864000}));
    EXPECT_EQ(plan[2], (Window{832000, 1200000, 864000, 1200000}));
}

TEST(WindowPlan, TheRepairWindowIsCentredOnTheSeamAndStaysInside) {
    const WindowSettings s = settings();
    EXPECT_EQ(repairWindowStart(448000, 1200000, s), 207360);  // 448000 - 240000, down to the grid
    EXPECT_EQ(repairWindowStart(100000, 1200000, s), 0);
    EXPECT_EQ(repairWindowStart(1100000, 1200000, s), 719360);  // ends at most at the input's end
}

TEST(WindowDecoding, TokensAcrossSeamsAreKeptOnceInOrder) {
    const int64_t samples = 1200000;
    const auto script = evenScript(samples, 7, 2);
    for (int batch : {1, 2, 4}) {
        ScriptedWindows source(script, samples, 0);
        WindowSettings s = settings();
        s.batch = batch;
        TdtState state;
        EXPECT_EQ(decodeInWindows(samples, s, source, state), script) << "batch " << batch;
        const std::vector<size_t> expected = batch == 1   ? std::vector<size_t>{1, 1, 1}
                                             : batch == 2 ? std::vector<size_t>{2, 1}
                                                          : std::vector<size_t>{3};
        EXPECT_EQ(source.batches, expected);
        // Each window decodes exactly its own span, starting from where the last one left off.
        ASSERT_EQ(source.calls.size(), 3u);
        EXPECT_EQ(source.calls[1].from, 25);
        EXPECT_EQ(source.calls[1].to, 350);
    }
}

TEST(WindowDecoding, ADurationPastTheSpanCarriesIntoTheNextWindow) {
    const int64_t samples = 1200000;
    const int64_t seam = 448000 / kGrid;  // 350
    // A token of duration 4 at the span's last frame: the frames it covers in the next span are
    // skipped, as decoding in one piece would skip them.
    std::vector<TdtToken> script = {{1, seam - 30, 1}, {2, seam - 1, 4}, {3, seam + 1, 1}, {4, seam + 3, 1},
                                    {5, seam + 20, 1}};
    ScriptedWindows source(script, samples, 0);
    TdtState state;
    const auto tokens = decodeInWindows(samples, settings(), source, state);
    EXPECT_EQ(tokens, (std::vector<TdtToken>{{1, seam - 30, 1}, {2, seam - 1, 4}, {4, seam + 3, 1}, {5, seam + 20, 1}}));
    EXPECT_EQ(source.calls[1].lastToken, 2);  // the state came across the seam
}

TEST(SeamRepair, ALongGapAcrossASeamIsDecodedAgainFromTheSeamsState) {
    const int64_t samples = 1200000;
    const auto script = evenScript(samples, 4);
    // Deaf for 40 frames at inner window edges: about 15 frames each side of a seam go unheard, a
    // gap of about 2.5 s.
    ScriptedWindows repaired(script, samples, 40);
    TdtState state;
    std::vector<double> progress;
    EXPECT_EQ(decodeInWindows(samples, settings(), repaired, state, {}, [&](double f) { progress.push_back(f); }),
              script);
    ASSERT_EQ(repaired.calls.size(), 5u);  // three windows, two repairs
    // Each repair is heard of as well.
    EXPECT_EQ(progress, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0, 1.0, 1.0}));
    for (size_t r = 3; r < 5; ++r) {
        const auto& call = repaired.calls[r];
        const int64_t seam = (r == 3 ? 448000 : 864000) / kGrid;
        // The repair window is centred on the seam, and starts from the state the seam was reached with.
        EXPECT_EQ(call.windowStart, repairWindowStart(seam * kGrid, samples, settings()));
        const int64_t lastBefore = (seam - 15 - 1) / 4 * 4;  // last heard token before the gap
        EXPECT_EQ(call.lastToken, lastBefore / 4 + 1);
    }

    WindowSettings off = settings();
    off.seamRepair = false;
    ScriptedWindows unrepaired(script, samples, 40);
    TdtState state2;
    EXPECT_LT(decodeInWindows(samples, off, unrepaired, state2).size(), script.size());
    EXPECT_EQ(unrepaired.calls.size(), 3u);
}

TEST(SeamRepair, RepairsAreEncodedInBatchesAndEachSeamIsJudgedAfterTheRepairsBeforeIt) {
    // Windows of 125 frames with 25 of context: seams at frames 100, 175, 250 and 325. The plan's
    // second and third windows hear nothing, so one gap runs across the first three seams; the
    // repairs hear everything. The first repair fills its window up to frame 161, the second up to
    // 237, which leaves the third seam a gap of 15 frames, under the minimum: that seam was
    // encoded with the others but is not decoded.
    const int64_t samples = 400 * kGrid;
    const auto script = evenScript(samples, 4);
    WindowSettings s = settings();
    s.windowSamples = 125 * kGrid;
    std::vector<TdtToken> expected;
    for (const TdtToken& t : script)
        if (t.frame < 237 || t.frame >= 252) expected.push_back(t);
    for (int batch : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "batch " << batch);
        s.batch = batch;
        ScriptedWindows source(script, samples, 0, {75 * kGrid, 150 * kGrid});
        TdtState state;
        std::vector<double> progress;
        EXPECT_EQ(decodeInWindows(samples, s, source, state, {}, [&](double f) { progress.push_back(f); }), expected);
        ASSERT_EQ(source.calls.size(), 7u);  // five windows, two repairs
        EXPECT_EQ(source.calls[5].windowStart, repairWindowStart(100 * kGrid, samples, s));
        EXPECT_EQ(source.calls[5].from, 97 - 37);  // the gap from the first window's last token
        EXPECT_EQ(source.calls[6].windowStart, repairWindowStart(175 * kGrid, samples, s));
        EXPECT_EQ(source.calls[6].from, 161 - 112);  // the gap as the first repair left it
        EXPECT_EQ(progress.size(), 8u);             // every window encoded is heard of
        if (batch == 4) EXPECT_EQ(source.batches, (std::vector<size_t>{4, 1, 3}));
        else EXPECT_EQ(source.batches, std::vector<size_t>(8, 1));
    }
}

TEST(SeamRepair, AGapShorterThanTheMinimumIsLeft) {
    const int64_t samples = 1200000;
    const auto script = evenScript(samples, 4);
    // Deaf for 30 frames: about 5 frames each side of a seam, a gap under 1.5 s.
    ScriptedWindows source(script, samples, 30);
    TdtState state;
    const auto tokens = decodeInWindows(samples, settings(), source, state);
    EXPECT_LT(tokens.size(), script.size());
    EXPECT_EQ(source.calls.size(), 3u);
    EXPECT_TRUE(std::is_sorted(tokens.begin(), tokens.end(),
                               [](const TdtToken& a, const TdtToken& b) { return a.frame < b.frame; }));
}

TEST(WindowDecoding, ReportsProgressAndStopsBetweenWindows) {
    const int64_t samples = 1200000;
    WindowSettings s = settings();
    s.batch = 1;
    std::vector<double> progress;
    ScriptedWindows source(evenScript(samples, 5), samples, 0);
    TdtState state;
    decodeInWindows(samples, s, source, state, {}, [&](double f) { progress.push_back(f); });
    EXPECT_EQ(progress, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));

    std::stop_source stop;
    ScriptedWindows stopped(evenScript(samples, 5), samples, 0);
    TdtState state2;
    EXPECT_THROW(decodeInWindows(samples, s, stopped, state2, stop.get_token(), [&](double) { stop.request_stop(); }),
                 CancelledError);
    EXPECT_EQ(stopped.batches.size(), 1u);
}

TEST(TokenTimes, FrameTimesADurationZeroFrameAndTheAudiosEnd) {
    const std::vector<std::string> pieces = {"<unk>", "\xE2\x96\x81" "a", "b"};
    const auto t = tokenTimings({{1, 0, 2}, {2, 3, 0}, {1, 24, 4}}, pieces, 0.08, 2.0);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_DOUBLE_EQ(t[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(t[0].endTime, 0.16);
    EXPECT_DOUBLE_EQ(t[1].startTime, 0.24);
    EXPECT_DOUBLE_EQ(t[1].endTime, 0.32);  // duration 0 spans one frame
    EXPECT_DOUBLE_EQ(t[2].startTime, 1.92);
    EXPECT_DOUBLE_EQ(t[2].endTime, 2.0);  // clamped to the audio
    EXPECT_EQ(t[1].piece, "b");
}

TEST(Words, PiecesGroupIntoWords) {
    const std::string w = "\xE2\x96\x81";  // ▁
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> words;
    } cases[] = {
        {"marker starts a word", {w + "he", "llo", w + "world"}, {"hello", "world"}},
        {"comma joins the previous word", {w + "hi", ",", w + "there"}, {"hi,", "there"}},
        {"full stop does not close the word", {w + "a", ".", "b"}, {"a.b"}},
        {"Japanese comma and stop close the word", {w + "今日", "は", "、", "明日", "。", "です"}, {"今日は、", "明日。", "です"}},
        {"closing marks inside a piece", {w + "本当", "！？", "はい"}, {"本当！？", "はい"}},
        {"leading punctuation stands alone", {"?", w + "a"}, {"?", "a"}},
        {"a marked punctuation piece starts a word", {w + "a", w + ","}, {"a", ","}},
        {"no marker at the start", {"x", "y", w + "z"}, {"xy", "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TokenTiming> tokens;
        std::vector<char> punctuation;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            tokens.push_back({static_cast<int>(i), c.pieces[i], 0.1 * static_cast<double>(i), 0.1 * static_cast<double>(i) + 0.05});
            punctuation.push_back(isPunctuationPiece(c.pieces[i]));
        }
        const auto words = groupWords(tokens, punctuation, [&](const std::vector<int>& ids) {
            std::string s;
            for (int id : ids) s += c.pieces[static_cast<size_t>(id)];
            if (s.rfind(w, 0) == 0) s = s.substr(w.size());
            return s;
        });
        std::vector<std::string> texts;
        for (const auto& word : words) texts.push_back(word.word);
        EXPECT_EQ(texts, c.words);
    }
}

TEST(Words, PunctuationTakesThePreviousWordsEnd) {
    const std::string w = "\xE2\x96\x81";
    std::vector<TokenTiming> tokens = {{0, w + "hi", 0.0, 0.4}, {1, ",", 0.8, 0.88}, {2, w + "yo", 1.0, 1.2}};
    const auto words = groupWords(tokens, {0, 1, 0}, [](const std::vector<int>& ids) { return std::to_string(ids.size()); });
    ASSERT_EQ(words.size(), 2u);
    EXPECT_DOUBLE_EQ(words[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(words[0].endTime, 0.4);
    EXPECT_EQ(words[0].word, "2");
    EXPECT_DOUBLE_EQ(words[1].startTime, 1.0);
}

TEST(Words, PunctuationPieces) {
    for (const char* p : {",", ".", "?!", "。", "、", "，", "！", "？", "\"", "-"}) EXPECT_TRUE(isPunctuationPiece(p)) << p;
    for (const char* p : {"\xE2\x96\x81,", "a,", "<unk>", "", "1", "+", "\xE2\x96\x81"}) EXPECT_FALSE(isPunctuationPiece(p)) << p;
}
