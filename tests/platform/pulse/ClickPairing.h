#pragma once

// Clicks played on the microphone and on an output at the same moments, and how far apart the
// capture puts the two sides of each.

#include "CaptureTestSupport.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestu::testing {

// A short burst of a tone at each moment (seconds): clicks that the tone analysis can find.
inline std::vector<float> clicks(const std::vector<double>& at, double seconds, double frequency = 3000) {
    std::vector<float> samples(static_cast<size_t>(seconds * 48000), 0.0f);
    for (double t : at) {
        auto burst = makeTone(frequency, 0.5, 48000, 0.02);
        std::copy(burst.begin(), burst.end(), samples.begin() + static_cast<std::ptrdiff_t>(t * 48000));
    }
    return samples;
}

// Where each click is in one side's samples (seconds from their start), each found in its own
// 0.6 s stretch around where the clicks' spacing puts it after the first. Empty when the samples
// hold no click at all; NaN for a click they lost.
inline std::vector<double> clickPlaces(const std::vector<float>& samples, const std::vector<double>& at, double frequency) {
    auto first = toneStretch(samples, 48000, frequency, 0.5);
    if (!first) return {};
    std::vector<double> places;
    for (double t : at) {
        double expected = first->first + (t - at[0]);
        auto from = static_cast<size_t>(std::max(0.0, expected - 0.3) * 48000);
        if (from >= samples.size()) {
            places.push_back(std::nan(""));
            continue;
        }
        auto length = std::min<size_t>(static_cast<size_t>(0.6 * 48000), samples.size() - from);
        auto found = toneStretch(std::span<const float>(samples).subspan(from, length), 48000, frequency, 0.5);
        places.push_back(found ? double(from) / 48000 + found->first : std::nan(""));
    }
    return places;
}

// Plays clicks on the microphone and on `output` at the same moments while a capture records,
// and checks that the system side of each click is where the microphone's is.
//
// The two test players are only as together as the server makes them: on a loaded PipeWire they
// do not always start on the same graph cycle, and what the server delivers then holds that skew
// too. A try with a click more than 20 ms apart is made again, up to three times; a pairing fault
// shows in every try, one of 0.1 s or more in any. Each try's farthest click goes into the XML
// report (--gtest_output=xml), so that a drift over time shows.
//
// With several outputs, each plays the clicks in a pitch of its own (the same bursts a fraction of a
// millisecond apart would cancel out on the system side), and each output's are checked. `play`,
// when given, plays what it is handed (and may do something to the server meanwhile).
//
// With `spoiled`, each side is also recorded apart, plainly, from its source (the microphone, each
// output's monitor) beside the capture. Each click is taken there where the server captured it,
// by the recording's deliveries: sound the server dropped on its way to the recordings (which the
// capture can tell by the same deliveries' timing) moves no click; sound held back or dropped
// before the server captured it (a test player's stream that ran dry at a stall, a different
// number of quanta on each side) does. A try in which the server so moved a click of one side
// against the other's by more than a quantum, or lost one, says nothing of the capture and is made
// again; one in which it did not must keep every click within 20 ms. When the server moved the
// clicks in every try, `spoiled` says what it did (the caller skips the case).
inline void expectClicksTogether(const std::string& server, const std::vector<std::string>& outputs,
                                 const std::vector<double>& at,
                                 const std::function<void(const std::function<void()>&)>& play = {},
                                 std::string* spoiled = nullptr) {
    const double length = at.back() + 0.5;
    std::vector<Playback> playbacks{{microphoneSink, clicks(at, length)}};
    // The pitch of each output's clicks; the microphone's are at 3 kHz.
    auto pitch = [](std::size_t output) { return 3000.0 - 800.0 * double(output); };
    for (std::size_t i = 0; i < outputs.size(); ++i) playbacks.push_back({outputs[i], clicks(at, length, pitch(i))});
    // A click the server moved on one side against the other by more than a quantum (5.3 ms): one
    // quantum leaves the goal room for the rest.
    constexpr double moved = 0.008;
    constexpr int tries = 3;
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each side's plain recording, its pitch, and what to call it.
        struct Reference {
            std::unique_ptr<SourceRecording> recording;
            double frequency;
            std::string name;
        };
        std::vector<Reference> references;
        if (spoiled) {
            references.push_back({std::make_unique<SourceRecording>(server, microphoneSource, 1), 3000.0, "the microphone"});
            for (std::size_t i = 0; i < outputs.size(); ++i)
                references.push_back(
                    {std::make_unique<SourceRecording>(server, outputs[i] + ".monitor", 2), pitch(i), outputs[i]});
        }
        CaptureRun run(server);
        run.start();
        ASSERT_TRUE(eventually([&] { return run.frames() >= 48000; })) << "the capture handed nothing over";
        auto playAll = [&] { playTogether(server, playbacks); };
        if (play)
            play(playAll);
        else
            playAll();
        // The last click reaches the recording after the timeline's own delay.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        run.capture().stop();
        // What the server did to each click of each side on its way (by when it captured it), and
        // to each output's click against the microphone's: a move that the two sides share leaves
        // them together.
        std::vector<std::vector<double>> serverMoves;
        std::string moves;
        char text[200];
        for (auto& reference : references) {
            const auto places = clickPlaces(reference.recording->samples(), at, reference.frequency);
            auto captured = [&](double place) {
                return std::isnan(place) ? place : reference.recording->capturedAt(std::size_t(place * 48000));
            };
            std::vector<double> onTheClock;
            for (double place : places) onTheClock.push_back(captured(place) - captured(places[0]) - (at[onTheClock.size()] - at[0]));
            serverMoves.push_back(onTheClock);
            if (serverMoves.back().empty()) moves += (moves.empty() ? "" : "; ") + reference.name + ": no click came";
        }
        auto apart = [&](std::size_t output, std::size_t k) {
            if (serverMoves.empty()) return 0.0;
            const auto &onMicrophone = serverMoves.front(), &onOutput = serverMoves[output + 1];
            if (onMicrophone.empty() || onOutput.empty()) return std::nan("");
            return onOutput[k] - onMicrophone[k];
        };
        for (std::size_t k = 0; k < at.size() && !serverMoves.empty(); ++k) {
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                const double by = apart(i, k);
                if (std::isnan(by))
                    std::snprintf(text, sizeof text, "%slost click %zu of %s or of the microphone", moves.empty() ? "" : "; ",
                                  k, outputs[i].c_str());
                else if (std::fabs(by) > moved)
                    std::snprintf(text, sizeof text, "%smoved click %zu of %s %+.1f ms against the microphone's",
                                  moves.empty() ? "" : "; ", k, outputs[i].c_str(), by * 1000);
                else
                    continue;
                moves += text;
            }
        }
        auto mic = run.microphone();
        auto sys = run.system();
        ASSERT_EQ(mic.size(), sys.size());
        // A try in which the server moved or lost a click is looked at all the same, for the
        // figures, but judged by nothing.
        const bool judged = moves.empty();
        // Each click of each side, found in its own 0.6 s stretch around where the first one is.
        auto first = toneStretch(mic, 48000, 3000, 0.5);
        if (judged) { ASSERT_TRUE(first) << "no click on the microphone"; }
        // Where the capture's microphone side has each click, against the clicks' spacing: beside
        // the reference's, it tells the server's loss on the way to both from one on the capture's way.
        std::vector<double> captureMicrophoneMoves = clickPlaces(mic, at, 3000);
        for (std::size_t k = captureMicrophoneMoves.size(); k-- > 0;)
            captureMicrophoneMoves[k] -= captureMicrophoneMoves[0] + (at[k] - at[0]);
        double farthest = 0, beyond = 0;
        for (size_t k = 0; k < at.size() && first; ++k) {
            SCOPED_TRACE(k);
            double expected = first->first + (at[k] - at[0]);
            auto from = static_cast<size_t>(std::max(0.0, expected - 0.3) * 48000);
            if (from >= mic.size()) break;
            auto length = std::min<size_t>(static_cast<size_t>(0.6 * 48000), mic.size() - from);
            auto onMic = toneStretch(std::span<const float>(mic).subspan(from, length), 48000, 3000, 0.5);
            if (judged) { ASSERT_TRUE(onMic) << "a click is missing on the microphone"; }
            for (std::size_t i = 0; i < outputs.size() && onMic; ++i) {
                auto onSystem = toneStretch(std::span<const float>(sys).subspan(from, length), 48000, pitch(i), 0.5);
                if (judged) { ASSERT_TRUE(onSystem) << "a click of " << outputs[i] << " is missing on the system side"; }
                if (!onSystem) continue;
                if (judged) { EXPECT_NEAR(onSystem->first, onMic->first, 0.100); }
                farthest = std::max(farthest, std::fabs(onSystem->first - onMic->first));
                // How far the capture put the two sides apart beyond what the server itself did.
                if (!serverMoves.empty()) beyond = std::max(beyond, std::fabs(onSystem->first - onMic->first - apart(i, k)));
                std::printf("click %zu: system side (%s) %+.1f ms from the microphone's", k, outputs[i].c_str(),
                            (onSystem->first - onMic->first) * 1000);
                if (!serverMoves.empty() && i == 0 && k < captureMicrophoneMoves.size() && !serverMoves.front().empty())
                    std::printf(" (the microphone's click moved %+.1f ms in the capture, %+.1f ms in time in its reference)",
                                captureMicrophoneMoves[k] * 1000, serverMoves.front()[k] * 1000);
                if (!serverMoves.empty()) std::printf(" (the server moved it %+.1f ms against it)", apart(i, k) * 1000);
                std::printf("\n");
            }
        }
        ::testing::Test::RecordProperty("try" + std::to_string(attempt) + "FarthestClickMilliseconds",
                                        std::to_string(farthest * 1000));
        std::printf("try %d: the farthest click's sides %.1f ms apart", attempt, farthest * 1000);
        if (!serverMoves.empty()) std::printf(", %.1f ms beyond what the server did", beyond * 1000);
        std::printf("\n");
        if (!judged) {
            std::printf("try %d spoiled: the server %s\n", attempt, moves.c_str());
            ::testing::Test::RecordProperty("try" + std::to_string(attempt) + "Spoiled", moves);
            if (attempt == tries) {
                *spoiled = moves;
                break;
            }
            continue;
        }
        if (farthest <= 0.020) break;
        // The server moved the players' sound by a quantum at most: the capture did the rest.
        if (spoiled) {
            ADD_FAILURE() << "a click's sides came " << farthest * 1000 << " ms apart where the server moved them a quantum at most";
            break;
        }
        if (attempt == tries) {
            ADD_FAILURE() << "no try kept every click within 20 ms";
            break;
        }
    }
}

inline void expectClicksTogether(const std::string& server, const std::string& output) {
    // Half a second in: on PipeWire the first moments of a new stream are over before its
    // recording is linked to it.
    expectClicksTogether(server, {output}, {0.5, 1.2, 1.9, 2.6, 3.3});
}

}  // namespace kestu::testing
