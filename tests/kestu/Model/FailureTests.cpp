/*
 * Tests the failure types: the fixed sentences and caller text that make up their descriptions,
 * what(), and equality by kind and canonical text. It also tests wrapErrors, which runs a callback
 * and converts anything it throws into the given failure factory. Exceptions of the wrapper's own
 * type, and types named as template arguments, pass through unchanged. Other exceptions are
 * wrapped with their description, or with unknownErrorDescription when they have none.
 */
#include "kestu/Model/AIFailure.h"
#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/PersonFailure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kestu {
namespace {

TEST(MeetingFailureTest, DescribesEachCase) {
    struct Case {
        MeetingFailure failure;
        std::string text;
    };
    // A description is a fixed sentence, a space, then the text exactly as given. An empty text
    // leaves a trailing space, and inner spacing is kept.
    const Case cases[] = {
        {MeetingFailure::recording("x"), "The meeting could not be recorded. x"},
        {MeetingFailure::storage("disk full"), "The meeting could not be saved. disk full"},
        {MeetingFailure::transcription("no model"), "The recording was saved, but transcription failed. no model"},
        {MeetingFailure::summary(""), "The summary could not be generated. "},
        {MeetingFailure::storage("  spaced. "), "The meeting could not be saved.   spaced. "},
        // Linux has no "System Settings": the user is sent to the desktop's own settings.
        {MeetingFailure::microphonePermission(),
         "Microphone access is required to record your voice. Allow it in your desktop\u2019s sound or privacy "
         "settings"},
        {MeetingFailure::systemAudioCapturePermission(),
         "System audio recording access is required to record meeting audio. Allow it in your desktop\u2019s sound "
         "or privacy settings, then reopen Kestu"},
        {MeetingFailure::busy(), "Another meeting is already recording or being transcribed"},
        {MeetingFailure::invalidState(), "This meeting is not in a state that supports that action"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.failure.description(), c.text);
        // what() returns the same text as description().
        EXPECT_STREQ(c.failure.what(), c.text.c_str());
    }
}

TEST(MeetingFailureTest, EqualityByCaseAndCanonicalText) {
    EXPECT_EQ(MeetingFailure::recording("x"), MeetingFailure::recording("x"));
    EXPECT_NE(MeetingFailure::recording("x"), MeetingFailure::storage("x"));
    EXPECT_NE(MeetingFailure::recording("x"), MeetingFailure::recording("y"));
    EXPECT_NE(MeetingFailure::busy(), MeetingFailure::invalidState());
    // Texts compare under canonical equivalence, so the precomposed and decomposed "café" are
    // equal.
    EXPECT_EQ(MeetingFailure::storage("caf\u00e9"), MeetingFailure::storage("cafe\u0301"));
    EXPECT_EQ(MeetingFailure::storage("x").kind(), MeetingFailure::Kind::storage);
    EXPECT_EQ(MeetingFailure::storage("x").text(), "x");
}

TEST(PersonFailureTest, FixedSentences) {
    EXPECT_STREQ(PersonFailure::invalidName().what(), "Enter a name");
    EXPECT_STREQ(PersonFailure::invalidAssignment().what(), "The selected speaker or person is no longer available");
    EXPECT_EQ(PersonFailure::invalidName(), PersonFailure::invalidName());
    EXPECT_NE(PersonFailure::invalidName(), PersonFailure::invalidAssignment());
}

TEST(AIFailureTest, DescriptionsAndEquality) {
    // A provider failure shows the provider's message verbatim.
    EXPECT_STREQ(AIFailure::provider("Model is loading").what(), "Model is loading");
    EXPECT_STREQ(AIFailure::providerUnavailable(AIProviderID("anything")).what(),
                 "The selected AI provider is unavailable");
    EXPECT_STREQ(AIFailure::modelUnavailable(AIModelID("m")).what(), "The selected AI model is no longer installed");
    EXPECT_STREQ(AIFailure::noModelSelected().what(), "Choose an AI model in Settings before generating a summary");
    EXPECT_STREQ(AIFailure::invalidResponse().what(), "The AI model returned a summary that Kestu could not read");
    EXPECT_NE(AIFailure::noModelSelected(), AIFailure::invalidResponse());
    // Model-unavailable failures compare by their model id.
    EXPECT_NE(AIFailure::modelUnavailable(AIModelID("a")), AIFailure::modelUnavailable(AIModelID("b")));
    EXPECT_EQ(AIFailure::modelUnavailable(AIModelID("a")), AIFailure::modelUnavailable(AIModelID("a")));
    EXPECT_EQ(AIFailure::providerUnavailable(AIProviderID("ollama")).providerID(), AIProviderID("ollama"));
}

// A runtime_error subclass that wrapErrors is never told to pass through.
struct OtherFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(FailureWrappingTest, WrapsLowerErrorsWithTheirDescription) {
    try {
        // The runtime_error's what() becomes the text of the storage failure.
        wrapErrors(MeetingFailure::storage, [] { throw std::runtime_error("disk I/O error"); });
        FAIL() << "no failure";
    } catch (const MeetingFailure& failure) {
        EXPECT_EQ(failure, MeetingFailure::storage("disk I/O error"));
    }
}

TEST(FailureWrappingTest, PassesTheCallersOwnTypeThroughUnchanged) {
    try {
        // A MeetingFailure thrown inside stays as it is rather than being rewrapped as storage.
        wrapErrors(MeetingFailure::storage, [] { throw MeetingFailure::busy(); });
        FAIL() << "no failure";
    } catch (const MeetingFailure& failure) {
        EXPECT_EQ(failure, MeetingFailure::busy());
    }
}

TEST(FailureWrappingTest, PassesChosenOtherTypesThrough) {
    // The template argument names a type to let through unwrapped.
    EXPECT_THROW(wrapErrors<PersonFailure>(MeetingFailure::storage, [] { throw PersonFailure::invalidName(); }),
                 PersonFailure);
    // Without letting it through, a person failure becomes a storage failure.
    try {
        wrapErrors(MeetingFailure::storage, [] { throw PersonFailure::invalidName(); });
        FAIL() << "no failure";
    } catch (const MeetingFailure& failure) {
        // Without that argument, the person failure's what() becomes the storage failure's text.
        EXPECT_EQ(failure, MeetingFailure::storage("Enter a name"));
    }
}

TEST(FailureWrappingTest, WrapsErrorsWithoutDescriptionAndReturnsResults) {
    try {
        // An int has no description, so the failure carries unknownErrorDescription.
        wrapErrors(MeetingFailure::recording, [] { throw 42; });
        FAIL() << "no failure";
    } catch (const MeetingFailure& failure) {
        EXPECT_EQ(failure, MeetingFailure::recording(unknownErrorDescription));
    }
    // When the callback returns normally, wrapErrors returns its value.
    EXPECT_EQ(wrapErrors(MeetingFailure::storage, [] { return 7; }), 7);
    try {
        throw OtherFailure("lower");
    } catch (...) {
        // errorDescription reads what() from the captured exception, and rethrowWrapped turns that
        // same exception into an AIFailure.
        EXPECT_EQ(errorDescription(std::current_exception()), "lower");
        EXPECT_THROW(rethrowWrapped(std::current_exception(), AIFailure::provider), AIFailure);
    }
}

} // namespace
} // namespace kestu
