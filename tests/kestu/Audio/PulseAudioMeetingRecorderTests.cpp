/*
 * Tests how PulseAudioMeetingRecorder's start and stop behave. A refused microphone, a root path
 * taken by a file and an unreachable sound server each become a MeetingFailure of a set kind, and
 * none of them leaves a meeting folder behind. Against a live test daemon, only one meeting
 * records at a time, and the last stopped result is kept until the next start. Each test builds
 * its own MeetingAssetStore under a TemporaryDirectory, so no case sees another's files.
 */
#include "kestu/Audio/PulseAudioMeetingRecorder.h"
#include "kestu/Model/MeetingFailure.h"
#include "platform/media/AudioFileDecoder.h"
#include "support/PulseTestSupport.h"
#include "support/TemporaryDirectory.h"
#include "RecorderTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

using namespace kestu;
using namespace kestu::testing;
using namespace std::chrono_literals;

namespace {

// Runs body and returns the kind of the MeetingFailure it throws. If nothing is thrown, the test
// is marked failed and Kind::recording is returned only so the caller still has a value to
// compare.
MeetingFailure::Kind failureKind(const std::function<void()>& body) {
    try {
        body();
    } catch (const MeetingFailure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no MeetingFailure";
    return MeetingFailure::Kind::recording;
}

}  // namespace

TEST(PulseAudioMeetingRecorder, WithoutMicrophoneAccessNothingIsCreated) {
    struct Case {
        MicrophoneAuthorizationStatus status;
        bool grants;
    };
    // Denied and restricted get an authorizer that would grant, so a recorder that asked anyway
    // would be caught by the request count. NotDetermined refuses, so there the one request is
    // expected, followed by the failure.
    for (auto c : {Case{MicrophoneAuthorizationStatus::denied, true}, Case{MicrophoneAuthorizationStatus::restricted, true},
                   Case{MicrophoneAuthorizationStatus::notDetermined, false}}) {
        TemporaryDirectory root;
        auto authorizer = std::make_shared<FixedAuthorizer>(c.status, c.grants);
        PulseAudioMeetingRecorder recorder(MeetingAssetStore(root / "Meetings"), authorizer);
        EXPECT_EQ(failureKind([&] { recorder.start(MeetingID::random(), {}); }),
                  MeetingFailure::Kind::microphonePermission);
        // The refusal must come before the store creates its root folder.
        EXPECT_FALSE(std::filesystem::exists(root / "Meetings"));
        EXPECT_EQ(authorizer->requests, c.status == MicrophoneAuthorizationStatus::notDetermined ? 1 : 0);
    }
}

TEST(PulseAudioMeetingRecorder, AFolderThatCannotBeMadeIsAStorageFailure) {
    TemporaryDirectory root;
    // A regular file where the root folder belongs makes folder creation throw, which the recorder
    // must report as a storage failure.
    std::ofstream(root / "Meetings") << "a file where the folder belongs";
    PulseAudioMeetingRecorder recorder(MeetingAssetStore(root / "Meetings"), authorized());
    try {
        recorder.start(MeetingID::random(), {});
        FAIL() << "started without a folder";
    } catch (const MeetingFailure& failure) {
        EXPECT_EQ(failure.kind(), MeetingFailure::Kind::storage);
        // Passing 0 as rfind's start position makes it a starts-with check: the description must
        // open with this prefix, whatever detail follows.
        EXPECT_EQ(failure.description().rfind("The meeting could not be saved. ", 0), 0u) << failure.description();
    }
}

// The failure names the connection, not a microphone the user would go looking for.
TEST(PulseAudioMeetingRecorder, AnUnreachableSoundServerIsARecordingFailure) {
    TemporaryDirectory root;
    // A daemon that died leaves its socket file behind: connecting is refused as when there is none.
    const auto stale = root / "stale-socket";
    {
        // Binding without listening and then closing leaves the socket file on disk with nothing
        // accepting. Connecting to it is then refused, just as for a path that does not exist.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // strcpy needs the path and its terminator to fit in sun_path, so a long temporary path
        // stops the test here.
        ASSERT_LT(stale.string().size(), sizeof(address.sun_path));
        std::strcpy(address.sun_path, stale.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    ASSERT_TRUE(std::filesystem::exists(stale));
    for (const auto& socket : {root / "no-socket", stale}) {
        SCOPED_TRACE(socket.filename().string());
        MeetingAssetStore store(root / "Meetings");
        // The third argument points the recorder at the given socket, as "unix:" plus its path,
        // instead of the session's server.
        PulseAudioMeetingRecorder recorder(store, authorized(), "unix:" + socket.string());
        auto id = MeetingID::random();
        try {
            recorder.start(id, {});
            FAIL() << "started without a sound server";
        } catch (const MeetingFailure& failure) {
            EXPECT_EQ(failure.description(),
                      "The meeting could not be recorded. Kestu could not reach the sound server. Check that PulseAudio or "
                      "PipeWire is running (logging out and back in starts it), then try again");
        }
        // Nothing is left of it: no file, no folder named after a meeting that never recorded.
        EXPECT_FALSE(std::filesystem::exists(store.meetingFolder(id)));
        EXPECT_FALSE(store.recordingExists(id));
        // Because start failed, nothing is recording for id, so stop reports invalidState.
        EXPECT_EQ(failureKind([&] { recorder.stop(id); }), MeetingFailure::Kind::invalidState);
    }
}

TEST(PulseAudioMeetingRecorder, RecordsOneMeetingAtATimeAndKeepsTheLastResult) {
    auto server = sharedPulseServer();
    // sharedPulseServer gives an empty string when no test daemon is running, and the test is
    // skipped rather than failed.
    if (server.empty()) GTEST_SKIP() << "no test PulseAudio daemon: run through scripts/run-tests.sh";
    TemporaryDirectory root;
    MeetingAssetStore store(root.path());
    PulseAudioMeetingRecorder recorder(store, authorized(), server);
    auto a = MeetingID::random();
    auto b = MeetingID::random();

    // A leftover file in the meeting's folder is replaced.
    store.prepareMeetingFolder(a);
    std::ofstream(store.meetingFolder(a) / "recording.m4a") << "left over";
    recorder.start(a, {});
    EXPECT_EQ(failureKind([&] { recorder.start(b, {}); }), MeetingFailure::Kind::busy);
    EXPECT_EQ(failureKind([&] { recorder.stop(b); }), MeetingFailure::Kind::invalidState);
    // Recording for 1.5 s leaves a margin over the 1.0 s the duration is checked against.
    std::this_thread::sleep_for(1500ms);
    auto result = recorder.stop(a);
    EXPECT_GT(result.duration, 1.0);
    EXPECT_EQ(result.assetName, "recording.m4a");
    // A repeated stop returns the kept result unchanged instead of failing.
    EXPECT_EQ(recorder.stop(a), result);
    auto decoded = platform::media::decodeAudioFile(store.meetingFolder(a) / "recording.m4a");
    // The decoded length matches the reported duration within 10 ms, which shows the leftover text
    // was replaced by real audio.
    EXPECT_NEAR(decoded.durationSeconds, result.duration, 0.01);

    // A new recording forgets the kept result.
    recorder.start(b, {});
    // Starting b drops a's kept result, so stopping a now is invalidState.
    EXPECT_EQ(failureKind([&] { recorder.stop(a); }), MeetingFailure::Kind::invalidState);
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(recorder.stop(b).duration, 0.0);
}
