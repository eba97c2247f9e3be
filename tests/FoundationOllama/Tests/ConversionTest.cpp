/*
 * Tests how a transcript is turned into chat messages for the server, along with the value bridges
 * around that conversion. Most checks compare messages flattened by describe into single strings,
 * produced through converted with a model created with both completion and vision capabilities.
 * Further tests cover the errors raised for content that cannot be sent, the entry an error
 * carries, and how images are encoded. Tool definitions and the reading and writing of JSON values
 * are also covered.
 */
#include "FoundationOllama/Sources/FoundationOllamaError.h"
#include "FoundationOllama/Sources/OllamaTranscriptConversion.h"
#include "platform/http/Base64.h"

#include "FoundationOllamaTestSupport.h"
#include "support/PNGReading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace foundation_ollama;
using foundation_ollama::testing::modelWith;
using nlohmann::json;
using platform::languagemodel::GeneratedContent;
using platform::languagemodel::GenerationSchema;
using platform::languagemodel::ImageAttachment;
using platform::languagemodel::LanguageModelError;
using platform::languagemodel::Transcript;

namespace {

// Wraps a string in a single text segment.
Transcript::TextSegment text(std::string content) { return {std::move(content)}; }

Transcript::ToolCalls call(const std::string& name, const std::string& arguments) {
    // Every call built here has the id "call-1", the id the tool output in the second conversion
    // case refers to.
    return {{Transcript::ToolCall{"call-1", name, GeneratedContent::fromJSON(arguments)}}};
}

// One opaque pixel; the trailing 3 is the value the PNG test expects back as the EXIF orientation.
const ImageAttachment pixel{1, 1, {9, 8, 7, 255}, 3};

// "role:content", then "|thinking=..." and "|call=name args" when present.
std::string describe(const ollama::ChatMessage& message) {
    std::string text = std::string(ollama::roleName(message.role)) + ":" + message.content;
    if (message.thinking) text += "|thinking=" + *message.thinking;
    for (const auto& call : message.toolCalls) text += "|call=" + call.name + " " + call.arguments.dump();
    // Images are reported by count only.
    if (!message.images.empty()) text += "|images=" + std::to_string(message.images.size());
    return text;
}

std::vector<std::string> converted(const Transcript& transcript) {
    std::vector<std::string> described;
    // With both capabilities given, image prompts convert instead of failing, so any difference
    // comes from the transcript itself.
    for (const auto& message : chatMessages(modelWith({"completion", "vision"}), transcript)) {
        described.push_back(describe(message));
    }
    return described;
}

TEST(TranscriptConversion, GathersEachAssistantTurn) {
    struct Case {
        const char* name;
        Transcript transcript;
        std::vector<std::string> messages;
    };
    // Each case lists the described messages expected from converted, in order.
    const Case cases[] = {
        {"instructions, prompt, reply",
         {{Transcript::Instructions{{text("Be brief.")}, {}}, Transcript::Prompt{{text("Hi")}},
           Transcript::Response{{text("Hello")}}}},
         {"system:Be brief.", "user:Hi", "assistant:Hello"}},
        {"reasoning, reply and a tool call make one turn",
         {{Transcript::Prompt{{text("Weather?")}}, Transcript::Reasoning{{text("Look it up.")}},
           Transcript::Response{{text("Checking.")}}, call("lookup", R"({"city":"Oslo"})"),
           Transcript::ToolOutput{"call-1", "lookup", {text("Rain")}}, Transcript::Response{{text("It rains.")}}}},
         {"user:Weather?", R"(assistant:Checking.|thinking=Look it up.|call=lookup {"city":"Oslo"})", "tool:Rain",
          "assistant:It rains."}},
        {"a second reply starts a new turn",
         {{Transcript::Response{{text("One")}}, Transcript::Response{{text("Two")}}}},
         {"assistant:One", "assistant:Two"}},
        {"an empty reply does not",
         {{Transcript::Response{{text("")}}, Transcript::Response{{text("Two")}}}},
         {"assistant:Two"}},
        {"reasoning after a tool call starts a new turn",
         {{call("lookup", "{}"), Transcript::Reasoning{{text("Hmm")}}}},
         {"assistant:|call=lookup {}", "assistant:|thinking=Hmm"}},
        {"a reply after a tool call joins it",
         {{call("lookup", "{}"), Transcript::Response{{text("Done")}}}},
         {"assistant:Done|call=lookup {}"}},
        {"a transcript ending in a tool call",
         {{Transcript::Prompt{{text("Go")}}, call("lookup", R"({"q":1})")}},
         {"user:Go", R"(assistant:|call=lookup {"q":1})"}},
        {"segments join without a separator",
         {{Transcript::Prompt{{text("Hello"), text("world"),
                               Transcript::StructuredSegment{GeneratedContent::fromJSON(R"({"a":1})")}}}}},
         {R"(user:Helloworld{"a":1})"}},
        {"an image in a prompt", {{Transcript::Prompt{{text("Look"), Transcript::AttachmentSegment{pixel}}}}},
         {"user:Look|images=1"}},
        {"nothing", {}, {}},
    };
    // SCOPED_TRACE names the case in any failure message, since all cases share one expectation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(converted(c.transcript), c.messages);
    }
}

TEST(TranscriptConversion, RefusesWhatTheServerCannotTake) {
    struct Case {
        const char* name;
        // Passed to modelWith, so a model without "vision" can be tried.
        std::set<std::string> capabilities;
        Transcript transcript;
        const char* description;
    };
    // The last case's attachment holds only one byte of pixel data, which the encoder refuses with
    // the message given.
    const Case cases[] = {
        {"an image for a model without vision", {"completion"},
         {{Transcript::Prompt{{Transcript::AttachmentSegment{pixel}}}}}, "The selected Ollama model does not support images."},
        {"an image in a reply", {"completion", "vision"},
         {{Transcript::Response{{Transcript::AttachmentSegment{pixel}}}}},
         "The transcript contains content Ollama cannot represent."},
        {"an image in a tool output", {"completion", "vision"},
         {{Transcript::ToolOutput{"1", "lookup", {Transcript::AttachmentSegment{pixel}}}}},
         "The transcript contains content Ollama cannot represent."},
        {"arguments that are not an object", {"completion"}, {{call("lookup", "[1,2]")}},
         "Ollama returned invalid arguments for tool 'lookup'."},
        {"two calls in one entry", {"completion"},
         {{Transcript::ToolCalls{{Transcript::ToolCall{"1", "a", GeneratedContent::fromJSON("{}")},
                                  Transcript::ToolCall{"2", "b", GeneratedContent::fromJSON("{}")}}}}},
         "OllamaClient 1.8.0 cannot preserve parallel tool-call identity."},
        {"an image that cannot be written", {"completion", "vision"},
         {{Transcript::Prompt{{Transcript::AttachmentSegment{ImageAttachment{2, 2, {1}, 1}}}}}},
         "The image could not be encoded for Ollama."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // If chatMessages returns, ADD_FAILURE marks the case; otherwise the exception text
            // must match the expected description exactly.
            chatMessages(modelWith(c.capabilities), c.transcript);
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.description);
        }
    }
}

TEST(TranscriptConversion, UnrepresentableContentNamesTheEntry) {
    // The prompt converts on its own, so the failure can only come from the reasoning entry
    // holding an image.
    const Transcript transcript{{Transcript::Prompt{{text("Hi")}}, Transcript::Reasoning{{Transcript::AttachmentSegment{pixel}}}}};
    try {
        chatMessages(modelWith({"completion", "vision"}), transcript);
        ADD_FAILURE() << "no failure";
    } catch (const LanguageModelError& error) {
        EXPECT_EQ(error.kind(), LanguageModelError::Kind::unsupportedTranscriptContent);
        // The error carries exactly one entry, the offending one itself.
        ASSERT_EQ(error.entries().size(), 1u);
        EXPECT_TRUE(std::holds_alternative<Transcript::Reasoning>(error.entries()[0]));
    }
}

TEST(TranscriptConversion, SendsImagesAsPNGWithTheirOrientation) {
    const Transcript transcript{{Transcript::Prompt{{Transcript::AttachmentSegment{pixel}}}}};
    const auto messages = chatMessages(modelWith({"completion", "vision"}), transcript);
    ASSERT_EQ(messages.at(0).images.size(), 1u);
    const auto bytes = platform::http::base64Decoded(messages[0].images[0]);
    ASSERT_TRUE(bytes);
    // Decoding the sent data as PNG must give back the attachment's pixel bytes and its
    // orientation of 3.
    const auto image = kestu::testing::readPNG(*bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rgba, pixel.rgba);
    EXPECT_EQ(kestu::testing::exifOrientation(image->exif), 3u);
}

TEST(ToolDefinition, BecomesAFunctionTool) {
    const json parameters = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
    const OllamaToolDefinition tool(Transcript::ToolDefinition{"lookup", "Finds the weather.", GenerationSchema("Lookup", parameters)});
    // Parsing the dump again compares JSON values rather than text, so key order in the output
    // does not matter.
    EXPECT_EQ(json::parse(tool.value.dump()),
              (json{{"type", "function"},
                    {"function", {{"name", "lookup"}, {"description", "Finds the weather."}, {"parameters", parameters}}}}));
}

TEST(JSONBridge, ReadsGeneratedContentAndWritesCompactText) {
    // The input mixes an integer, a fractional number, a string and a null.
    const auto value = jsonValue(GeneratedContent::fromJSON(R"({"b": [1, 2.5, "x"], "a": null})"));
    EXPECT_EQ(*value["b"].asArray()->at(0).asInteger(), 1);
    EXPECT_EQ(*value["b"].asArray()->at(1).asNumber(), 2.5);
    // The expected text has no spaces and puts "a" before "b", the reverse of the input order.
    EXPECT_EQ(jsonText(value), R"({"a":null,"b":[1,2.5,"x"]})");
}

}  // namespace
