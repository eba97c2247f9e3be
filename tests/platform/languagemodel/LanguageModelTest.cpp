/*
 * Checks how a language-model session and the pieces around it behave, using a scripted model. The
 * model is given its replies before each call and records the requests it received, so a test can
 * first drive `respond<Greeting>` and then inspect the transcript, schema and options that were
 * sent. The `Generable<Greeting>` specialisation supplies both the schema attached to the request
 * and the decoder that turns the model's JSON reply into a `Greeting`. Further tests cover how
 * failures reach the caller, the default system model's availability, how schema JSON treats
 * non-finite numbers, and a PNG round trip.
 */
#include "platform/languagemodel/LanguageModelSession.h"
#include "platform/languagemodel/PNGWriter.h"
#include "platform/languagemodel/testing/ScriptedLanguageModel.h"

#include "support/PNGReading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using namespace platform::languagemodel;
using platform::languagemodel::testing::ScriptedLanguageModel;
using nlohmann::json;

namespace {

struct Greeting {
    std::string text;
};

}  // namespace

// Supplies what `respond<Greeting>` needs: the schema, whose name "Greeting" the first test finds
// on the request, and the decoding of the reply, where `at("text")` throws when the key is absent.
template <>
struct platform::languagemodel::Generable<Greeting> {
    static GenerationSchema generationSchema() {
        return GenerationSchema("Greeting", json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}});
    }
    static Greeting fromGeneratedContent(const GeneratedContent& content) {
        return Greeting{content.value().at("text").get<std::string>()};
    }
};

namespace {

// `std::get` throws `bad_variant_access` when the segment is not text, so a wrong segment kind
// fails the test instead of yielding some other content.
const std::string& textOf(const Transcript::Segment& segment) { return std::get<Transcript::TextSegment>(segment).content; }

TEST(LanguageModelSession, SendsInstructionsPromptAndSchemaAndDecodesTheJoinedResponse) {
    auto model = std::make_shared<ScriptedLanguageModel>();
    // The reply carries its reasoning apart from its text, and only the text is decoded.
    model->enqueue({.text = R"({"text":"Hello there"})", .reasoning = "The user wants a greeting."});
    LanguageModelSession session(model, {}, "Be kind.");
    GenerationOptions options;
    options.temperature = 0.2;
    options.maximumResponseTokens = 64;

    const Greeting greeting = session.respond<Greeting>("Say hello", true, options).content;

    EXPECT_EQ(greeting.text, "Hello there");  // the reasoning is not part of the reply
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    // Exactly two entries, in this order: the instructions given to the constructor first, then
    // the prompt.
    ASSERT_EQ(request.transcript.entries.size(), 2u);
    EXPECT_EQ(textOf(std::get<Transcript::Instructions>(request.transcript.entries[0]).segments.at(0)), "Be kind.");
    // The schema travels with the request; it adds nothing to the prompt's text.
    EXPECT_EQ(textOf(std::get<Transcript::Prompt>(request.transcript.entries[1]).segments.at(0)), "Say hello");
    ASSERT_TRUE(request.schema);
    EXPECT_EQ(request.schema->name(), "Greeting");
    EXPECT_EQ(request.generationOptions.temperature, 0.2);
    EXPECT_EQ(request.generationOptions.maximumResponseTokens, 64);
    // The id is checked to be 36 characters long and uppercase: the lambda uppercases a copy, so
    // the two are equal only if the id has no lowercase letter.
    EXPECT_EQ(request.id.size(), 36u);
    EXPECT_EQ(request.id, [&] {
        std::string upper = request.id;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }());
}

TEST(LanguageModelSession, AReplyThatDoesNotFitTheStructureFails) {
    // Text that is not JSON, JSON without a "text" key, and an empty reply must all produce the
    // same `GenerationError` message.
    for (const char* reply : {"Hello there", R"({"greeting":"Hello"})", ""}) {
        SCOPED_TRACE(reply);
        auto model = std::make_shared<ScriptedLanguageModel>();
        model->enqueue({.text = reply});
        LanguageModelSession session(model, {}, "Be kind.");
        try {
            session.respond<Greeting>("Say hello", true, {});
            // `ADD_FAILURE` rather than `FAIL`, so the loop still tries the remaining replies.
            ADD_FAILURE() << "no failure";
        } catch (const GenerationError& error) {
            EXPECT_STREQ(error.what(), "The model's reply does not match the requested structure.");
        }
    }
}

TEST(LanguageModelSession, TheModelsFailureReachesTheCaller) {
    auto model = std::make_shared<ScriptedLanguageModel>();
    // The queued reply throws this exception, and the caller must receive the same kind and
    // message, not a wrapped error.
    model->enqueue(ScriptedLanguageModel::Reply::failing(
        std::make_exception_ptr(LanguageModelError::timeout("The request timed out."))));
    LanguageModelSession session(model);
    try {
        session.respond<Greeting>("Say hello", true, {});
        ADD_FAILURE() << "no failure";
    } catch (const LanguageModelError& error) {
        EXPECT_EQ(error.kind(), LanguageModelError::Kind::timeout);
        EXPECT_STREQ(error.what(), "The request timed out.");
    }
}

TEST(SystemLanguageModel, TheDefaultModelIsNotAvailableOnThisDevice) {
    EXPECT_EQ(SystemLanguageModel::defaultModel()->availability(),
              SystemLanguageModel::Availability::unavailable(
                  SystemLanguageModel::Availability::UnavailableReason::deviceNotEligible));
}

// A finite maximum round-trips unchanged; NaN or infinity has no JSON form, and even nested inside
// `properties` it makes `jsonString()` throw.
TEST(GenerationSchema, WritingFailsOnANumberJSONCannotCarry) {
    const GenerationSchema finite("Range", json{{"type", "number"}, {"maximum", 2.5}});
    EXPECT_EQ(json::parse(finite.jsonString()), (json{{"type", "number"}, {"maximum", 2.5}}));
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const GenerationSchema schema("Range", json{{"type", "object"}, {"properties", {{"x", {{"maximum", bad}}}}}});
        EXPECT_THROW(schema.jsonString(), std::invalid_argument);
    }
}

TEST(PNGWriter, WritesThePixelsAndTheOrientation) {
    // 2×2 pixels at four bytes each make 16 bytes; the alpha values differ per pixel, so the
    // comparison also shows alpha is kept. The trailing 6 is the orientation, read back from EXIF.
    ImageAttachment image{2, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40}, 6};
    const auto read = kestu::testing::readPNG(pngData(image));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, 2u);
    EXPECT_EQ(read->height, 2u);
    EXPECT_EQ(read->rgba, image.rgba);
    EXPECT_EQ(kestu::testing::exifOrientation(read->exif), 6u);
}

TEST(PNGWriter, RefusesImagesItCannotWrite) {
    const ImageAttachment cases[] = {
        {0, 0, {}, 1},                 // no pixels
        {2, 2, {1, 2, 3, 4}, 1},       // too few bytes
        {1, 1, {1, 2, 3, 4}, 9},       // no such orientation
    };
    for (const auto& image : cases) EXPECT_THROW(pngData(image), PNGWritingError);
}

}  // namespace
