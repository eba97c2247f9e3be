// Summarises a generated two-hour meeting against the fake Ollama server and measures how much
// text the summary costs the model: the characters of every message sent (system prompts,
// instructions, transcript chunks and the briefs sent back for consolidation) over the characters
// of the transcript's own lines.
//
// Prints one line per context window the model may report, then the figure for a model that
// reports none (the service then assumes 8192 tokens), and last the figure of the language-model
// interface's wiring, whose chunks do not depend on the model:
//   prompt_chars_over_transcript_chars: X
//   foundation_prompt_chars_over_transcript_chars: X

#include "kestu/AI/AIProviderRegistry.h"
#include "kestu/AI/DiscussionSummaryService.h"
#include "kestu/AI/LanguageModelWiring.h"
#include "kestu/AI/OllamaProvider.h"
#include "kestu/AI/SummaryTranscript.h"
#include "kestu/Model/UnicodeText.h"
#include "platform/ollama/JSONValue.h"
#include "platform/ollama/testing/FakeOllamaServer.h"

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace kestu;
using platform::ollama::JSONValue;
using platform::ollama::testing::FakeOllamaServer;

namespace {

// About 150 spoken words a minute for two hours, four speakers, turns of one to four sentences.
Transcript twoHourMeeting() {
    static const char* vocabulary[] = {
        "we",      "need",     "to",       "the",      "budget",   "for",      "next",      "quarter",  "and",
        "I",       "think",    "that",     "customer", "feedback", "shows",    "a",         "clear",    "trend",
        "release", "schedule", "is",       "tight",    "but",      "doable",   "if",        "design",   "team",
        "agrees",  "on",       "scope",    "let's",    "review",   "numbers",  "before",    "Friday",   "marketing",
        "plan",    "should",   "include",  "webinar",  "partners", "already",  "confirmed", "hiring",   "two",
        "more",    "engineers", "will",    "help",     "with",     "backlog",  "risks",     "are",      "mostly",
        "about",   "vendor",   "contract", "renewal",  "pricing",  "questions", "remain",   "open",     "okay",
    };
    // A fixed seed makes every run build the same transcript, so the ratios printed by separate
    // runs can be compared.
    std::mt19937 random(20260101);
    std::uniform_int_distribution<size_t> word(0, std::size(vocabulary) - 1);
    // Each sentence has 6 to 18 words, each turn 1 to 4 sentences, and speaker ids run from 1 to 4
    // inclusive.
    std::uniform_int_distribution<int> sentenceLength(6, 18);
    std::uniform_int_distribution<int> sentences(1, 4);
    std::uniform_int_distribution<std::int64_t> speaker(1, 4);

    Transcript transcript;
    double time = 0;
    const double end = 2 * 3600;
    // Each word takes a 0.4-s slot and is timed over the first 0.8 of it (0.32 s). For example, a
    // turn of two 10-word sentences starting at 100 s ends at 108 s.
    const double secondsPerWord = 60.0 / 150.0;
    // The end is only checked before each turn, so the last turn may run a few seconds past two
    // hours.
    while (time < end) {
        TranscriptTurn turn;
        turn.id = UUID::random();
        turn.speakerID = SpeakerID{speaker(random)};
        turn.startTime = time;
        const int count = sentences(random);
        for (int s = 0; s < count; ++s) {
            const int length = sentenceLength(random);
            for (int w = 0; w < length; ++w) {
                std::string text = vocabulary[word(random)];
                // Only the third sentence of a turn (s == 2) ends with a question mark, since s
                // stays below 4. So turns of one or two sentences hold no question.
                if (w == length - 1) text += s % 3 == 2 ? "?" : ".";
                turn.words.push_back(AttributedWord{TimedWord{text, time, time + secondsPerWord * 0.8}, {}});
                time += secondsPerWord;
            }
        }
        turn.endTime = time;
        transcript.turns.push_back(std::move(turn));
        // A half-second silence separates turns and holds no words.
        time += 0.5;
    }
    return transcript;
}

// A compact brief of the size a small local model writes: an overview, six key points, two
// decisions and two action items; in camelCase for the language-model interface.
std::string brief(int number, bool camelCase = false) {
    // The segment number in the overview makes each reply's text differ, while every reply keeps
    // the same length apart from the number's digits.
    std::string json = R"({"overview":"Segment )";
    json += std::to_string(number);
    json += R"(: the team reviewed the budget for next quarter, the release schedule and customer feedback, and agreed to check the numbers again before Friday. Hiring two more engineers was discussed as a way to reduce the backlog, while vendor pricing questions remain open.","key_points":[)";
    for (int i = 1; i <= 6; ++i) {
        if (i > 1) json += ',';
        json += R"("Key point )";
        json += std::to_string(i);
        json += R"(: customer feedback shows a clear trend that affects the release scope.")";
    }
    json += R"(],"decisions":["Keep the release date if design agrees on scope.","Run the partner webinar next quarter."],)"
            R"("action_items":[{"task":"Review the budget numbers","assignee":"Speaker 2","due_date":"Friday"},)"
            R"({"task":"Confirm the vendor contract renewal","assignee":null,"due_date":null}]})";
    // The search resumes at the replaced position. This ends because no new key contains the old
    // one it replaces.
    if (camelCase) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"key_points", "keyPoints"},
                                       {"action_items", "actionItems"}, {"due_date", "dueDate"}}) {
            for (auto at = json.find(from); at != std::string::npos; at = json.find(from, at)) json.replace(at, from.size(), to);
        }
    }
    return json;
}

// The chat requests the fake server received, and the characters summed over every message's
// content in them.
struct Measurement {
    std::size_t requests = 0;
    std::size_t promptCharacters = 0;
};

// Parses each recorded request body and counts `characters(...)` of each message's content. That
// is the same unit the denominator in main uses for the transcript's lines.
Measurement measured(const FakeOllamaServer& server) {
    Measurement measurement;
    for (const auto& request : server.chatRequests()) {
        ++measurement.requests;
        const JSONValue body = JSONValue::parse(request.body);
        for (const auto& message : *body.asObject()->at("messages").asArray()) {
            measurement.promptCharacters += characters(*message.asObject()->at("content").asString()).size();
        }
    }
    return measurement;
}

// The model is listed without model information. Replies use camelCase keys, and the chunking
// comes from the foundation-models wiring, not from any reported context.
Measurement summarizeThroughTheInterface(const Transcript& transcript) {
    FakeOllamaServer server;
    server.setModels({{.name = "llama3.2:3b"}});
    int replies = 0;
    server.setResponder([&](const std::string&) { return brief(++replies, true); });
    const auto services = makeLanguageModelServices(LanguageModelWiring::foundationModels,
                                                    OllamaServerRuntime::live(server.baseURL()), server.baseURL());
    services.summaryGenerator->generateSummary(transcript, {}, AIProviderID("ollama"), AIModelID("llama3.2:3b"));
    return measured(server);
}

// With no context given, the model information is an empty object, so the provider finds no
// context length to report.
Measurement summarize(const Transcript& transcript, std::optional<std::int64_t> reportedContext) {
    FakeOllamaServer server;
    const std::string modelInfo =
        reportedContext ? R"({"llama.context_length":)" + std::to_string(*reportedContext) + "}" : std::string("{}");
    server.setModels({{.name = "llama3.2:3b", .modelInfoJSON = modelInfo}});
    int replies = 0;
    // `replies` is captured by reference and counts up from 1 across every request of this
    // summary. It lives exactly as long as the server in this scope.
    server.setResponder([&](const std::string&) { return brief(++replies); });

    auto provider = std::make_shared<OllamaProvider>(server.baseURL());
    auto registry = std::make_shared<AIProviderRegistry>(std::vector<std::shared_ptr<AIProvider>>{provider});
    // The summary's clock is the real current date; no figure here depends on it.
    DiscussionSummaryService service(registry, [] { return Date::now(); });
    service.generateSummary(transcript, {}, AIProviderID("ollama"), AIModelID("llama3.2:3b"));
    return measured(server);
}

}  // namespace

int main() {
    const Transcript transcript = twoHourMeeting();
    std::size_t transcriptCharacters = 0;
    // The denominator is the characters of the lines the summary builds from the turns, not the
    // raw words. So every ratio measures overhead over the text the model would have to read
    // anyway.
    const auto lines = summaryTranscriptLines(transcript.turns, {});
    for (const auto& line : lines) transcriptCharacters += characters(line).size();
    std::printf("transcript: %zu turns, %zu line characters\n", lines.size(), transcriptCharacters);

    double headline = 0;
    // Order matters: `headline` is overwritten each pass, so the printed headline figure is that
    // of the last case, the model reporting no context.
    for (const std::optional<std::int64_t> context : {std::optional<std::int64_t>(4096), std::optional<std::int64_t>(131072),
                                                      std::optional<std::int64_t>()}) {
        const Measurement measurement = summarize(transcript, context);
        // For example, 180,000 prompt characters over a 150,000-character transcript give 1.200. A
        // ratio below 1 would mean the transcript was not sent whole.
        const double ratio = static_cast<double>(measurement.promptCharacters) / static_cast<double>(transcriptCharacters);
        std::printf("context %s tokens: %zu requests, %zu prompt characters, ratio %.3f\n",
                    context ? std::to_string(*context).c_str() : "unreported (8192 assumed)", measurement.requests,
                    measurement.promptCharacters, ratio);
        headline = ratio;
    }
    std::printf("prompt_chars_over_transcript_chars: %.3f\n", headline);

    // This run uses its own fake server, so its requests are counted apart from the three runs
    // above.
    const Measurement foundation = summarizeThroughTheInterface(transcript);
    std::printf("language-model interface: %zu requests, %zu prompt characters\n", foundation.requests,
                foundation.promptCharacters);
    std::printf("foundation_prompt_chars_over_transcript_chars: %.3f\n",
                static_cast<double>(foundation.promptCharacters) / static_cast<double>(transcriptCharacters));
    return 0;
}
