/*
 * Transcribes audio by cutting it into windows of `windowSamples_` samples and decoding each
 * window with a Whisper model. For each window, `transcribe` has the model encode the window,
 * picks a language once (`detectLanguage` on the first window when none is given), then calls
 * `decodeWithFallback`. `decodeWithFallback` re-runs `decodeWindow` at rising temperatures until
 * the result passes the quality thresholds. `decodeWindow` feeds the start sequence and then
 * samples one token at a time through `applyLogitFilters` and `sampleToken`. The tokens are split
 * at timestamp pairs into segments, optionally given word timings by `addWordTimestamps`, and
 * `seek` then advances by the frames the window used. `encodeWindow` must run before
 * `detectLanguage` and `decodeWindow`, which both reset the decoder and decode against the current
 * window; `stop_` and `rng_` are set per `transcribe` call and read by the methods it calls.
 */
#include "platform/whisper/WhisperDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/inference/Kernels.h"
#include "platform/whisper/WordAlignment.h"

namespace platform::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Timestamp precision follows from this stride: with 480000 window samples at 16000 Hz and a hop
// of 160 there are 3000 frames, hence 1500 positions and 30 s / 1500 = 0.02 s per timestamp token.
constexpr int kInputStride = 2;  // mel frames per encoder position (and per timestamp step)

// Rounds to hundredths, so 1.23456 becomes 1.23.
double roundTo2(double x) { return std::round(x * 100.0) / 100.0; }

}  // namespace

// Gathers the ids the decoder needs, using -1 for a token the model lacks, and rejects configs
// whose ids fall outside the vocabulary. Task tokens come from the generation config when it has
// them, otherwise from the tokenizer's added tokens.
SpecialTokens SpecialTokens::from(const GenerationConfig& g, const WhisperTokenizer& tok, int vocabSize) {
    SpecialTokens s;
    s.vocabSize = vocabSize;
    s.startOfTranscript = g.startOfTranscript;
    s.endOfText = g.endOfText;
    s.noTimestamps = g.noTimestamps;
    // The timestamp tokens are taken to start right after the no-timestamps token; every `>=
    // timestampBegin` test below relies on this.
    s.timestampBegin = g.noTimestamps + 1;
    const auto added = [&](const char* text) { return tok.addedTokenId(text).value_or(-1); };
    s.transcribe = g.transcribe.value_or(added("<|transcribe|>"));
    s.translate = g.translate.value_or(added("<|translate|>"));
    s.noSpeech = added("<|nospeech|>");
    // Tokenizers that lack the first name are tried under the second.
    if (s.noSpeech < 0) s.noSpeech = added("<|nocaptions|>");
    s.languages = g.languages;
    // The blank is the first ordinary token whose bytes are exactly one space, searched only among
    // ids both the tokenizer and the model know; if none exists, `blank` keeps its default.
    for (int id = 0; id < std::min(tok.size(), vocabSize); ++id) {
        if (!tok.isAdded(id) && tok.tokenBytes(id) == " ") {
            s.blank = id;
            break;
        }
    }
    const auto inVocab = [&](int id) { return id >= 0 && id < vocabSize; };
    if (!inVocab(s.startOfTranscript) || !inVocab(s.endOfText) || !inVocab(s.noTimestamps) || !inVocab(s.timestampBegin)) {
        throw WhisperModelError("The model's special tokens do not fit its vocabulary");
    }
    // The filters mask [eot+1, timestampBegin) as control tokens and treat everything from
    // `timestampBegin` up as a timestamp, so the end token must sit below the timestamps.
    if (s.endOfText >= s.timestampBegin) throw WhisperModelError("The model's timestamp tokens do not follow its text tokens");
    for (const auto& [code, id] : s.languages) {
        if (!inVocab(id)) throw WhisperModelError("The model's language token for " + code + " is out of range");
    }
    // `startSequence` pushes the transcribe token whenever languages exist, so it must be a valid
    // id.
    if (!s.languages.empty() && !inVocab(s.transcribe)) throw WhisperModelError("The model has no transcribe token");
    return s;
}

// `windowFrames_` is the window length in mel frames, e.g. 480000 / 160 = 3000.
WhisperDecoder::WhisperDecoder(WindowModel& model, const WhisperTokenizer& tokenizer, SpecialTokens special, int sampleRate,
                               int hopLength, int windowSamples)
    : model_(model), tokenizer_(tokenizer), special_(std::move(special)), sampleRate_(sampleRate), hop_(hopLength),
      windowSamples_(windowSamples), windowFrames_(windowSamples / hopLength) {}

// Ratio of raw bytes to zlib-compressed bytes; repetitive text compresses well and scores high,
// e.g. 100 bytes that compress to 40 give 2.5. A failed compression or an empty output yields 0.
float WhisperDecoder::compressionRatio(const std::string& text) {
    uLongf bound = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(bound);
    if (compress2(out.data(), &bound, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK || bound == 0) {
        return 0.0f;
    }
    return static_cast<float>(text.size()) / static_cast<float>(bound);
}

// Builds <|startoftranscript|>, then for multilingual models the language token and the task
// token, then <|notimestamps|> when timestamps are off. The language must be a key of `languages`,
// or `at` throws. Translation falls back to the transcribe token when the model has no translate
// token.
std::vector<int> WhisperDecoder::startSequence(const DecodingOptions& options, const std::string& language) const {
    std::vector<int> seq = {special_.startOfTranscript};
    if (!special_.languages.empty()) {
        seq.push_back(special_.languages.at(language));
        seq.push_back(options.task == DecodingTask::translate && special_.translate >= 0 ? special_.translate
                                                                                         : special_.transcribe);
    }
    if (options.withoutTimestamps) seq.push_back(special_.noTimestamps);
    return seq;
}

// Sets disallowed logits to -infinity in place; `sampled` holds only the tokens drawn after the
// start sequence. The timestamp-versus-text test runs last so that it weighs only tokens the
// earlier rules still allow.
void WhisperDecoder::applyLogitFilters(std::vector<float>& logits, const std::vector<int>& sampled,
                                       const DecodingOptions& options) const {
    const int n = static_cast<int>(logits.size());
    const int tb = special_.timestampBegin, eot = special_.endOfText;
    const auto mask = [&](int from, int to) {
        for (int i = std::max(from, 0); i < std::min(to, n); ++i) logits[static_cast<size_t>(i)] = kNegInf;
    };
    // On the first sampled token, the blank and the end token are masked so a window cannot open
    // empty.
    if (options.suppressBlank && sampled.empty()) {
        if (special_.blank >= 0) mask(special_.blank, special_.blank + 1);
        mask(eot, eot + 1);
    }
    for (int t : options.suppressTokens) mask(t, t + 1);
    // Tokens between <|endoftext|> and the timestamps (start, language, task and the other
    // control tokens) never belong in a transcript.
    mask(eot + 1, tb);
    if (options.withoutTimestamps) {
        mask(tb, n);
        return;
    }
    const bool lastWasTimestamp = !sampled.empty() && sampled.back() >= tb;
    // With fewer than two sampled tokens this counts as true, so a lone opening timestamp acts
    // like a pair and must be followed by text.
    const bool penultimateWasTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= tb;
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp) mask(tb, n);  // after a pair: text or the end
        else mask(0, eot);                         // a closing timestamp: another timestamp or the end
    }
    int lastTimestamp = -1;
    for (int t : sampled) {
        if (t >= tb) lastTimestamp = t;
    }
    if (lastTimestamp >= 0) {
        // Timestamps never go back in time.
        const int limit = lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1;
        mask(tb, limit);
    }
    if (sampled.empty()) {
        mask(0, tb);  // a window starts with a timestamp
        if (options.maxInitialTimestamp) {
            // Seconds per timestamp step (0.02 in the 30 s example); a `maxInitialTimestamp` of
            // 1.0 gives `lastAllowed` = tb+50.
            const float precision = static_cast<float>(windowSamples_) / sampleRate_ / (windowFrames_ / kInputStride);
            const int lastAllowed = tb + static_cast<int>(std::lround(*options.maxInitialTimestamp / precision));
            mask(lastAllowed + 1, n);
        }
    }
    // When the timestamps together are likelier than any single text token, take a timestamp.
    std::vector<float> logprobs(logits.size());
    // Compares the log of the summed timestamp probabilities (log-sum-exp shifted by the maximum
    // `m`) against the best single text log-probability. The `m` check skips the case where every
    // timestamp is masked, which would otherwise take `log(0)`.
    inference::logSoftmax(logits.data(), n, logprobs.data());
    double maxText = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < std::min(tb, n); ++i) maxText = std::max(maxText, static_cast<double>(logprobs[static_cast<size_t>(i)]));
    double m = -std::numeric_limits<double>::infinity();
    for (int i = tb; i < n; ++i) m = std::max(m, static_cast<double>(logprobs[static_cast<size_t>(i)]));
    if (m > -std::numeric_limits<double>::infinity()) {
        double sum = 0.0;
        for (int i = tb; i < n; ++i) sum += std::exp(static_cast<double>(logprobs[static_cast<size_t>(i)]) - m);
        if (m + std::log(sum) > maxText) mask(0, tb);
    }
}

// At temperature <= 0 this returns the highest unmasked logit. Otherwise it keeps the `topK` best
// unmasked tokens (at least one) and draws from their softmax at that temperature, shifted by the
// top logit so `exp` cannot overflow. If every token is masked, it returns the end token.
int WhisperDecoder::sampleToken(std::vector<float>& logits, float temperature, int topK) {
    const int n = static_cast<int>(logits.size());
    int best = -1;
    for (int i = 0; i < n; ++i) {
        if (logits[static_cast<size_t>(i)] > kNegInf && (best < 0 || logits[static_cast<size_t>(i)] > logits[static_cast<size_t>(best)])) best = i;
    }
    if (best < 0) return special_.endOfText;  // everything masked: end the window
    if (temperature <= 0.0f) return best;
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
        if (logits[static_cast<size_t>(i)] > kNegInf) ids.push_back(i);
    }
    const size_t k = std::min<size_t>(ids.size(), static_cast<size_t>(std::max(topK, 1)));
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(k), ids.end(),
                      [&](int a, int b) { return logits[static_cast<size_t>(a)] > logits[static_cast<size_t>(b)]; });
    ids.resize(k);
    std::vector<double> p(k);
    const double top = logits[static_cast<size_t>(ids[0])];
    double sum = 0.0;
    for (size_t i = 0; i < k; ++i) {
        p[i] = std::exp((logits[static_cast<size_t>(ids[i])] - top) / temperature);
        sum += p[i];
    }
    double u = std::uniform_real_distribution<double>(0.0, sum)(rng_);
    for (size_t i = 0; i < k; ++i) {
        if (u < p[i]) return ids[i];
        u -= p[i];
    }
    // Reached only when rounding leaves `u` at or above the summed weights.
    return ids[k - 1];
}

// Decodes one step from <|startoftranscript|> on the current window and picks the language token
// with the highest raw logit. Ties keep the earlier code in map order. Models without language
// tokens get "en".
std::string WhisperDecoder::detectLanguage() {
    if (special_.languages.empty()) return "en";
    model_.resetDecoder();
    logits_.resize(static_cast<size_t>(special_.vocabSize));
    model_.decode(&special_.startOfTranscript, 1, logits_.data());
    std::string best;
    float bestLogit = kNegInf;
    for (const auto& [code, id] : special_.languages) {
        if (best.empty() || logits_[static_cast<size_t>(id)] > bestLogit) {
            best = code;
            bestLogit = logits_[static_cast<size_t>(id)];
        }
    }
    return best;
}

// The whole start sequence is decoded in one call, giving one row of logits per token; the first
// row yields the no-speech probability and the last row is the first sampling distribution. Each
// chosen token is then decoded singly, and its logits overwrite `current`.
WhisperDecoder::WindowResult WhisperDecoder::decodeWindow(const DecodingOptions& options, const std::string& language,
                                                          float temperature) {
    const int vocab = special_.vocabSize;
    const std::vector<int> start = startSequence(options, language);
    model_.resetDecoder();
    logits_.resize(start.size() * static_cast<size_t>(vocab));
    model_.decode(start.data(), static_cast<int>(start.size()), logits_.data());

    WindowResult r;
    r.temperature = temperature;
    std::vector<float> scratch(static_cast<size_t>(vocab));
    if (special_.noSpeech >= 0) {
        inference::logSoftmax(logits_.data(), vocab, scratch.data());  // at <|startoftranscript|>
        r.noSpeechProb = std::exp(scratch[static_cast<size_t>(special_.noSpeech)]);
    }
    std::vector<float> current(logits_.end() - vocab, logits_.end());
    std::vector<int> sampled;
    double sumLogProb = 0.0;
    // Tokens the model can still take after the start sequence; sampling stops once `sampled`
    // fills it.
    const int room = model_.maxTokens() - static_cast<int>(start.size());
    for (int i = 0; i < options.sampleLength; ++i) {
        applyLogitFilters(current, sampled, options);
        inference::logSoftmax(current.data(), vocab, scratch.data());
        const int next = sampleToken(current, temperature, options.topK);
        // The log-probability comes from the filtered distribution, so masked tokens take no share
        // of it.
        const float lp = scratch[static_cast<size_t>(next)];
        if (i == 0) r.firstTokenLogProb = lp;
        if (std::isfinite(lp)) sumLogProb += lp;
        sampled.push_back(next);
        if (next == special_.endOfText || static_cast<int>(sampled.size()) >= room) break;
        // Cancellation is checked only between tokens, before the next model call.
        if (stop_.stop_requested()) throw TranscriptionCancelled();
        model_.decode(&next, 1, current.data());
    }
    if (!sampled.empty() && sampled.back() == special_.endOfText) sampled.pop_back();
    r.tokens = sampled;
    // The end token was popped, but its log-probability stays in the sum and the +1 counts it;
    // this also keeps the divisor nonzero. For example, 4 tokens plus end with a total of -2.0
    // give -0.4.
    r.avgLogProb = static_cast<float>(sumLogProb / static_cast<double>(sampled.size() + 1));
    // The decoded text skips the end token and everything above it (control and timestamp tokens).
    r.text = tokenizer_.decode(sampled, [&](int t) { return t >= special_.endOfText; });
    r.compressionRatio = compressionRatio(r.text);
    return r;
}

// Tries temperatures `temperature + i * increment`, e.g. 0.0, 0.2, 0.4, and stops at the first
// result that passes every set threshold. If every attempt fails, the last attempt's result is
// returned.
WhisperDecoder::WindowResult WhisperDecoder::decodeWithFallback(const DecodingOptions& options, const std::string& language) {
    WindowResult result;
    // A negative fallback count still allows one attempt.
    const int attempts = std::max(options.temperatureFallbackCount, 0) + 1;
    for (int i = 0; i < attempts; ++i) {
        const float t = options.temperature + options.temperatureIncrementOnFallback * static_cast<float>(i);
        result = decodeWindow(options, language, t);
        bool fallback = false;
        if (options.compressionRatioThreshold && result.compressionRatio > *options.compressionRatioThreshold) fallback = true;
        if (options.logProbThreshold && result.avgLogProb < *options.logProbThreshold) fallback = true;
        if (options.firstTokenLogProbThreshold && result.firstTokenLogProb < *options.firstTokenLogProbThreshold) fallback = true;
        // Silence: a low probability is expected, no point in sampling again.
        if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold && options.logProbThreshold &&
            result.avgLogProb < *options.logProbThreshold) {
            fallback = false;
        }
        if (!fallback) break;
    }
    return result;
}

// Word timings for all segments of one window are found in a single pass. The segments' text
// tokens are joined and decoded as start + <|notimestamps|> + text + end to obtain alignment
// scores, which `findAlignment` turns into words timed from the window start. Over-long words are
// then trimmed, the words are dealt out to segments by token count and shifted by the window
// offset, and segment bounds are adjusted. `lastSpeech` carries the previous speech end across
// windows.
void WhisperDecoder::addWordTimestamps(std::vector<TranscriptionSegment>& segments, const std::vector<int>& start,
                                       int audioFrames, const std::string& language, double& lastSpeech) {
    std::vector<std::vector<int>> perSegment;
    std::vector<int> text;
    for (const auto& s : segments) {
        std::vector<int> t;
        for (int tok : s.tokens) {
            if (tok < special_.endOfText) t.push_back(tok);
        }
        text.insert(text.end(), t.begin(), t.end());
        perSegment.push_back(std::move(t));
    }
    if (text.empty()) return;
    std::vector<int> seq = start;
    seq.push_back(special_.noTimestamps);
    seq.insert(seq.end(), text.begin(), text.end());
    seq.push_back(special_.endOfText);
    // A sequence longer than the model can decode leaves the segments without word timings.
    if (static_cast<int>(seq.size()) > model_.maxTokens()) return;
    const std::vector<inference::Tensor> scores = model_.alignmentScores(seq);
    AlignmentInput in;
    in.scores = &scores;
    in.startLength = static_cast<int>(start.size());
    in.audioFrames = audioFrames;
    in.textTokens = text;
    in.language = language;
    in.endOfText = special_.endOfText;
    std::vector<AlignedWord> alignment = findAlignment(tokenizer_, in);
    if (alignment.empty()) return;

    // Words far longer than usual are cut at sentence ends.
    std::vector<double> durations;
    for (const auto& w : alignment) {
        // Zero-length words are left out so they do not pull the median down.
        if (w.end - w.start != 0.0) durations.push_back(w.end - w.start);
    }
    double median = 0.0;
    if (!durations.empty()) {
        std::vector<double> d = durations;
        std::sort(d.begin(), d.end());
        median = d.size() % 2 ? d[d.size() / 2] : (d[d.size() / 2 - 1] + d[d.size() / 2]) / 2.0;
    }
    // The median is capped at 0.7 s; for durations 0.2, 0.3 and 0.5 it is 0.3, making
    // `maxDuration` 0.6.
    median = std::min(0.7, median);
    const double maxDuration = median * 2.0;
    if (!durations.empty()) {
        const std::string sentenceEnds = ".\u3002!\uff01?\uff1f";
        // A word counts as a sentence end when `find` locates it inside this string of ASCII and
        // full-width . ! ? marks.
        const auto isEnd = [&](const std::string& w) { return sentenceEnds.find(w) != std::string::npos; };
        // Starts at 1 because the second rule looks at the previous word; the first word is
        // handled by the pause rule below.
        for (size_t i = 1; i < alignment.size(); ++i) {
            if (alignment[i].end - alignment[i].start > maxDuration) {
                if (isEnd(alignment[i].word)) alignment[i].end = alignment[i].start + maxDuration;
                else if (isEnd(alignment[i - 1].word)) alignment[i].start = alignment[i].end - maxDuration;
            }
        }
    }
    mergePunctuations(alignment);

    // Every segment of a window shares the window's `seek`, so one offset serves them all.
    const double offset = static_cast<double>(segments.front().seek) * hop_ / sampleRate_;
    size_t wordIndex = 0;
    for (size_t si = 0; si < segments.size(); ++si) {
        TranscriptionSegment& segment = segments[si];
        size_t saved = 0;
        std::vector<WordTiming> words;
        // Words are handed to a segment until their tokens add up to that segment's text-token
        // count. Words with empty text still use up their tokens.
        while (wordIndex < alignment.size() && saved < perSegment[si].size()) {
            const AlignedWord& w = alignment[wordIndex];
            if (!w.word.empty()) {
                words.push_back({w.word, w.tokens, static_cast<float>(roundTo2(offset + w.start)),
                                 static_cast<float>(roundTo2(offset + w.end))});
            }
            saved += w.tokens.size();
            ++wordIndex;
        }
        if (!words.empty()) {
            // The first words after a pause are kept from stretching back into the silence.
            if (words[0].end - lastSpeech > median * 4 &&
                (words[0].end - words[0].start > maxDuration ||
                 (words.size() > 1 && words[1].end - words[0].start > maxDuration * 2))) {
                if (words.size() > 1 && words[1].end - words[1].start > maxDuration) {
                    const double boundary = std::max(words[1].end / 2.0, words[1].end - maxDuration);
                    words[0].end = words[1].start = static_cast<float>(boundary);
                }
                words[0].start = static_cast<float>(std::max(0.0, words[0].end - maxDuration));
            }
            // Prefer the segment's own start or end when the first or last word is too long.
            if (segment.start < words[0].end && segment.start - 0.5 > words[0].start) {
                words[0].start = static_cast<float>(std::max(0.0, std::min(words[0].end - median, static_cast<double>(segment.start))));
            } else {
                segment.start = words[0].start;
            }
            if (segment.end > words.back().start && segment.end + 0.5 < words.back().end) {
                words.back().end = static_cast<float>(std::max(words.back().start + median, static_cast<double>(segment.end)));
            } else {
                segment.end = words.back().end;
            }
            // Later windows measure their pause from here.
            lastSpeech = segment.end;
        }
        segment.words = std::move(words);
    }
}

// Windows advance by `seek` in mel frames. Each window's segments are appended to the result with
// running ids, and the whole text is concatenated.
TranscriptionResult WhisperDecoder::transcribe(inference::AudioSamples samples, const DecodingOptions& options,
                                               std::stop_token stop, const std::function<void()>& windowDone) {
    TranscriptionResult result;
    const int64_t count = samples.size();
    std::vector<float> window;  // a window's samples as floats, when they are held in 16 bits
    stop_ = stop;
    rng_.seed(options.seed);
    std::string language;
    // An explicit language is checked against the model. Without one, and when detection is off or
    // the model is monolingual, "en" is used, or the first known code if "en" is absent. Otherwise
    // the language stays empty and is detected on the first window, then reused for all later
    // windows.
    if (options.language && !options.language->empty()) {
        language = *options.language;
        if (!special_.languages.empty() && !special_.languages.count(language)) {
            throw WhisperModelError("The model does not know the language " + language);
        }
    } else if (!options.detectLanguage || special_.languages.empty()) {
        language = "en";
        if (!special_.languages.empty() && !special_.languages.count(language)) language = special_.languages.begin()->first;
    }
    // Only whole hops count. Decoding stops once fewer than `clipFrames` frames are left to
    // process.
    const int64_t contentFrames = std::max<int64_t>(count, 0) / hop_;
    const int64_t clipFrames = std::llround(static_cast<double>(options.windowClipTime) * sampleRate_ / hop_);
    const double precision = static_cast<double>(windowSamples_) / sampleRate_ / (windowFrames_ / kInputStride);
    const int tb = special_.timestampBegin;
    const float duration = static_cast<float>(static_cast<double>(std::max<int64_t>(count, 0)) / sampleRate_);
    int64_t seek = 0;
    double lastSpeech = 0.0;
    // `windowDone` is called at the start of every window after the first, so it marks the
    // previous window as finished.
    for (bool first = true; seek < contentFrames - std::max<int64_t>(clipFrames, 0); first = false) {
        if (stop.stop_requested()) throw TranscriptionCancelled();
        if (!first && windowDone) windowDone();
        // A full window, or whatever frames remain at the end.
        const int64_t segmentSize = std::min<int64_t>(windowFrames_, contentFrames - seek);
        const int64_t offsetSamples = seek * hop_;
        const std::span<const float> input = samples.slice(offsetSamples, windowSamples_).floats(window);
        model_.encodeWindow(input.data(), static_cast<int64_t>(input.size()));
        if (language.empty()) language = detectLanguage();
        const WindowResult r = decodeWithFallback(options, language);
        // The window is skipped as silence when the no-speech probability is high, unless the
        // average log-probability clears the log-prob threshold.
        if (options.noSpeechThreshold && r.noSpeechProb > *options.noSpeechThreshold &&
            !(options.logProbThreshold && r.avgLogProb > *options.logProbThreshold)) {
            seek += segmentSize;  // silence
            continue;
        }
        const double timeOffset = static_cast<double>(seek) * hop_ / sampleRate_;
        const std::vector<int>& tokens = r.tokens;
        std::vector<TranscriptionSegment> segments;
        const auto addSegment = [&](double start, double end, std::vector<int> toks) {
            TranscriptionSegment s;
            s.seek = static_cast<int>(seek);
            s.start = static_cast<float>(start);
            s.end = static_cast<float>(end);
            s.text = tokenizer_.decode(toks, [&](int t) {
                return t >= tb || (options.skipSpecialTokens && t >= special_.endOfText);
            });
            s.tokens = std::move(toks);
            s.temperature = r.temperature;
            s.avgLogProb = r.avgLogProb;
            s.compressionRatio = r.compressionRatio;
            s.noSpeechProb = r.noSpeechProb;
            segments.push_back(std::move(s));
        };
        const auto isTs = [&](size_t i) { return tokens[i] >= tb; };
        // True when the tokens end with text followed by one timestamp, or consist of a single
        // timestamp; the speech then runs through the whole window, and all of it is consumed.
        const bool singleTimestampEnding =
            tokens.size() >= 2 ? (!isTs(tokens.size() - 2) && isTs(tokens.size() - 1)) : (tokens.size() == 1 && isTs(0));
        // Each index where two timestamps meet is a cut between segments. With tokens tb, hello,
        // tb+50, tb+50, world, tb+100, the cuts are {3}, plus 6 from the single ending, giving
        // segments 0.00–1.00 and 1.00–2.00.
        std::vector<size_t> consecutive;
        for (size_t i = 1; i < tokens.size(); ++i) {
            if (isTs(i - 1) && isTs(i)) consecutive.push_back(i);
        }
        int64_t advance;
        if (!consecutive.empty()) {
            std::vector<size_t> slices = consecutive;
            if (singleTimestampEnding) slices.push_back(tokens.size());
            size_t last = 0;
            for (size_t cut : slices) {
                std::vector<int> part(tokens.begin() + static_cast<std::ptrdiff_t>(last), tokens.begin() + static_cast<std::ptrdiff_t>(cut));
                const double s = timeOffset + (part.front() - tb) * precision;
                const double e = timeOffset + (part.back() - tb) * precision;
                addSegment(s, e, std::move(part));
                last = cut;
            }
            if (singleTimestampEnding) {
                advance = segmentSize;
            } else {
                // Moves to the closing timestamp of the last complete segment: tb+50 means 50 * 2
                // = 100 frames, or 1.00 s. Text after it is decoded again in the next window.
                advance = static_cast<int64_t>(tokens[last - 1] - tb) * kInputStride;
            }
        } else {
            // Without a timestamp pair the window is one segment spanning the whole window, or
            // ending at the last timestamp when one other than the first appears.
            double duration = static_cast<double>(segmentSize) * hop_ / sampleRate_;
            int lastTs = -1;
            for (int t : tokens) {
                if (t >= tb) lastTs = t;
            }
            if (lastTs >= 0 && lastTs != tb) duration = (lastTs - tb) * precision;
            addSegment(timeOffset, timeOffset + duration, tokens);
            advance = segmentSize;
        }
        // A window that would not move (a first timestamp pair at 0.00) moves a whole window on.
        if (advance <= 0) advance = segmentSize;
        for (auto& s : segments) {
            std::string stripped = s.text;
            stripped.erase(0, stripped.find_first_not_of(" \t\n\r"));
            // Segments with no duration or only whitespace lose their text and tokens, and the
            // copy loop below drops them.
            if (s.start == s.end || stripped.empty()) {
                s.text.clear();
                s.tokens.clear();
            }
        }
        if (options.wordTimestamps) {
            std::vector<int> start = startSequence(options, language);
            // Drops the <|notimestamps|> pushed by `startSequence`, because `addWordTimestamps`
            // appends it itself.
            if (options.withoutTimestamps) start.pop_back();
            addWordTimestamps(segments, start, static_cast<int>(segmentSize), language, lastSpeech);
            // Word timing can put the last word after the window's last timestamp; the next
            // window then starts at that word's end, or the two windows would share words.
            if (!singleTimestampEnding) {
                std::optional<double> lastWordEnd;
                for (const auto& s : segments) {
                    if (!s.words.empty()) lastWordEnd = s.words.back().end;
                }
                if (lastWordEnd) {
                    // The word's end is converted to frames relative to this window. It can only
                    // push `advance` further, and never past the window.
                    const int64_t wordEnd = std::llround(*lastWordEnd * sampleRate_ / hop_) - seek;
                    if (wordEnd > advance) advance = std::min(wordEnd, segmentSize);
                }
            }
        }
        // The model may name a timestamp past the end of a short window's audio.
        for (auto& s : segments) {
            // `duration` is the length of the whole audio in seconds.
            s.start = std::min(s.start, duration);
            s.end = std::min(s.end, duration);
            for (auto& w : s.words) {
                w.start = std::min(w.start, duration);
                w.end = std::min(w.end, duration);
            }
        }
        for (auto& s : segments) {
            if (s.text.empty() && s.tokens.empty()) continue;
            // Ids run in order across all windows of the result.
            s.id = static_cast<int>(result.segments.size());
            result.text += s.text;
            result.segments.push_back(std::move(s));
        }
        seek += advance;
    }
    result.language = language;
    return result;
}

}  // namespace platform::whisper
