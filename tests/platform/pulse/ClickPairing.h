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
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// The 0.6 s of a side's `size` samples in which the click at `at[k]` is looked for, around where
// the clicks' spacing puts it after the first one (found `first` seconds in): its first sample and
// its length (0 past the end).
inline std::pair<std::size_t, std::size_t> clickStretch(double first, const std::vector<double>& at, std::size_t k,
                                                        std::size_t size) {
    const double expected = first + (at[k] - at[0]);
    const auto from = static_cast<std::size_t>(std::max(0.0, expected - 0.3) * 48000);
    if (from >= size) return {from, 0};
    return {from, std::min<std::size_t>(static_cast<std::size_t>(0.6 * 48000), size - from)};
}

// Where each click is in one side's samples (seconds from their start), each found in its own
// stretch (see clickStretch). Empty when the samples hold no click at all; NaN for a click they
// lost.
inline std::vector<double> clickPlaces(const std::vector<float>& samples, const std::vector<double>& at, double frequency) {
    auto first = toneStretch(samples, 48000, frequency, 0.5);
    if (!first) return {};
    std::vector<double> places;
    for (std::size_t k = 0; k < at.size(); ++k) {
        const auto [from, length] = clickStretch(first->first, at, k, samples.size());
        auto found = length == 0 ? std::nullopt
                                 : toneStretch(std::span<const float>(samples).subspan(from, length), 48000, frequency, 0.5);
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
// With `serverDid`, each side is also recorded apart, plainly, from its source (the microphone, each
// output's monitor) beside the capture. Each click is taken there where the server captured it,
// by the recording's deliveries: sound the server dropped on its way to the recordings (which the
// capture can tell by the same deliveries' timing) moves no click; sound held back or dropped
// before the server captured it (a test player's stream that ran dry at a stall, a different
// number of quanta on each side) does. A click that the server so moved on one side against the
// other's by more than a quantum, or lost, says nothing of the capture; every other click must
// have its sides within 20 ms. A try in which the server moved a click, or in which a click it
// left together came farther apart, is made again, three tries at most: a fault of the capture's
// shows in every try (the server's own moves now and then leave a click it did not move a
// quantum or two off all the same). `serverDid` says what the server did in the last try and how
// far into the clicks a try whose clicks held judged them (the caller skips the case when that
// says too little).
struct ServerMoves {
    // Given by the caller: whether the click at a moment (one of `at`) is judged at all (every
    // one when empty).
    std::function<bool(double)> judges;
    // What the server did to the clicks in the last try; empty when it left them together.
    std::string last;
    // The latest moment (one of the clicks' `at`) at which a try whose judged clicks all held
    // judged one; negative when none did.
    double judgedUntil = -1;
    // Every try that judged a click had one beyond 20 ms (a failure is reported).
    bool failed = false;
};

inline void expectClicksTogether(const std::string& server, const std::vector<std::string>& outputs,
                                 const std::vector<double>& at,
                                 const std::function<void(const std::function<void()>&)>& play = {},
                                 ServerMoves* serverDid = nullptr) {
    const double length = at.back() + 0.5;
    std::vector<Playback> playbacks{{microphoneSink, clicks(at, length)}};
    // The pitch of each output's clicks; the microphone's are at 3 kHz.
    auto pitch = [](std::size_t output) { return 3000.0 - 800.0 * double(output); };
    for (std::size_t i = 0; i < outputs.size(); ++i) playbacks.push_back({outputs[i], clicks(at, length, pitch(i))});
    // A click the server moved on one side against the other by more than a quantum (5.3 ms): one
    // quantum leaves the goal room for the rest.
    constexpr double moved = 0.008;
    constexpr int tries = 3;
    // The judged clicks beyond 20 ms of each try that had any, and whether a try judged any.
    std::string faults;
    bool anyTryHeld = false, anyTryJudged = false;
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each side's plain recording, its pitch, and what to call it.
        struct Reference {
            std::unique_ptr<SourceRecording> recording;
            double frequency;
            std::string name;
        };
        std::vector<Reference> references;
        if (serverDid) {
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
        // A click the server moved or lost on either side is looked at all the same, for the
        // figures, but judged by nothing.
        auto judged = [&](std::size_t output, std::size_t k) {
            if (serverMoves.empty()) return true;
            if (serverDid->judges && !serverDid->judges(at[k])) return false;
            const double by = apart(output, k);
            return !std::isnan(by) && std::fabs(by) <= moved;
        };
        auto anyJudged = [&](std::size_t k) {
            for (std::size_t i = 0; i < outputs.size(); ++i)
                if (judged(i, k)) return true;
            return false;
        };
        // Each click of each side, found in its own 0.6 s stretch around where the first one is.
        auto first = toneStretch(mic, 48000, 3000, 0.5);
        if (anyJudged(0)) { ASSERT_TRUE(first) << "no click on the microphone"; }
        // Where the capture's microphone side has its first click: against it and the clicks'
        // spacing, how far each later one moved, which beside the reference's tells the server's
        // loss on the way to both from one on the capture's way.
        double firstOnMicrophone = std::nan("");
        double farthest = 0, farthestJudged = 0, beyond = 0, judgedUntil = -1;
        std::string tryFaults;
        for (size_t k = 0; k < at.size() && first; ++k) {
            SCOPED_TRACE(k);
            const auto [from, length] = clickStretch(first->first, at, k, mic.size());
            if (length == 0) break;
            auto onMic = toneStretch(std::span<const float>(mic).subspan(from, length), 48000, 3000, 0.5);
            if (anyJudged(k)) { ASSERT_TRUE(onMic) << "a click is missing on the microphone"; }
            const double onMicrophone = onMic ? double(from) / 48000 + onMic->first : std::nan("");
            if (k == 0) firstOnMicrophone = onMicrophone;
            for (std::size_t i = 0; i < outputs.size() && onMic; ++i) {
                auto onSystem = toneStretch(std::span<const float>(sys).subspan(from, length), 48000, pitch(i), 0.5);
                if (judged(i, k)) { ASSERT_TRUE(onSystem) << "a click of " << outputs[i] << " is missing on the system side"; }
                if (!onSystem) continue;
                const double sides = onSystem->first - onMic->first;
                farthest = std::max(farthest, std::fabs(sides));
                if (judged(i, k)) {
                    EXPECT_NEAR(sides, 0.0, 0.100);
                    farthestJudged = std::max(farthestJudged, std::fabs(sides));
                    judgedUntil = std::max(judgedUntil, at[k]);
                    // The server moved this click's sides a quantum at most: the capture did the rest.
                    if (!serverMoves.empty() && std::fabs(sides) > 0.020) {
                        std::snprintf(text, sizeof text, "%sclick %zu of %s %+.1f ms from the microphone's (the server moved it %+.1f ms)",
                                      tryFaults.empty() ? "" : "; ", k, outputs[i].c_str(), sides * 1000, apart(i, k) * 1000);
                        tryFaults += text;
                    }
                }
                // How far the capture put the two sides apart beyond what the server itself did.
                if (!serverMoves.empty()) beyond = std::max(beyond, std::fabs(sides - apart(i, k)));
                std::printf("click %zu: system side (%s) %+.1f ms from the microphone's", k, outputs[i].c_str(), sides * 1000);
                if (!serverMoves.empty() && i == 0 && !serverMoves.front().empty())
                    std::printf(" (the microphone's click moved %+.1f ms in the capture, %+.1f ms in time in its reference)",
                                (onMicrophone - firstOnMicrophone - (at[k] - at[0])) * 1000, serverMoves.front()[k] * 1000);
                if (!serverMoves.empty()) std::printf(" (the server moved it %+.1f ms against it)", apart(i, k) * 1000);
                std::printf("\n");
            }
        }
        ::testing::Test::RecordProperty("try" + std::to_string(attempt) + "FarthestClickMilliseconds",
                                        std::to_string(farthest * 1000));
        std::printf("try %d: the farthest click's sides %.1f ms apart", attempt, farthest * 1000);
        if (!serverMoves.empty())
            std::printf(" (%.1f ms of those the server left together), %.1f ms beyond what the server did",
                        farthestJudged * 1000, beyond * 1000);
        std::printf("\n");
        if (serverDid) {
            serverDid->last = moves;
            if (judgedUntil >= 0) {
                anyTryJudged = true;
                if (tryFaults.empty()) {
                    anyTryHeld = true;
                    serverDid->judgedUntil = std::max(serverDid->judgedUntil, judgedUntil);
                } else {
                    std::printf("try %d: clicks the server left together came apart: %s\n", attempt, tryFaults.c_str());
                    faults += "try " + std::to_string(attempt) + ": " + tryFaults + "\n";
                }
            }
            if (!moves.empty()) {
                std::printf("try %d: the server %s\n", attempt, moves.c_str());
                ::testing::Test::RecordProperty("try" + std::to_string(attempt) + "ServerMoved", moves);
            }
            if ((moves.empty() && tryFaults.empty()) || attempt == tries) break;
            continue;
        }
        if (farthest <= 0.020) break;
        if (attempt == tries) {
            ADD_FAILURE() << "no try kept every click within 20 ms";
            break;
        }
    }
    if (serverDid && anyTryJudged && !anyTryHeld) {
        serverDid->failed = true;
        ADD_FAILURE() << "in every try, clicks whose sides the server moved a quantum at most came more than 20 ms apart:\n"
                      << faults;
    }
}

inline void expectClicksTogether(const std::string& server, const std::string& output) {
    // Half a second in: on PipeWire the first moments of a new stream are over before its
    // recording is linked to it.
    expectClicksTogether(server, {output}, {0.5, 1.2, 1.9, 2.6, 3.3});
}

}  // namespace kestu::testing
