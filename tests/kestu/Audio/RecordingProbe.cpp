// Records a meeting with the real recorder until it is killed: stands in for the application
// dying mid-meeting. Usage: kestu_recording_probe ROOT MEETING-UUID
#include "kestu/Audio/PulseAudioMeetingRecorder.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto id = kestu::UUID::parse(argv[2]);
    if (!id) return 2;
    kestu::PulseAudioMeetingRecorder recorder{kestu::MeetingAssetStore(std::filesystem::path(argv[1]))};
    try {
        recorder.start(kestu::MeetingID{*id}, {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("recording\n");
    std::fflush(stdout);
    for (;;) pause();
}
