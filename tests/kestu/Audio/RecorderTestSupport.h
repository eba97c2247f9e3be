/*
 * Test doubles for recorder tests. InterruptionLog gathers interruption texts from whatever thread
 * reports them. FixedAuthorizer answers with a set permission status and counts its access
 * requests, and authorized() returns one that is already authorized.
 */
#pragma once

#include "kestu/Audio/MeetingRecording.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestu::testing {

// Collects the interruption texts a recording reports.
class InterruptionLog {
public:
    MeetingRecording::InterruptionHandler handler() {
        // The handler holds the shared State itself, so it stays usable even if the log is
        // destroyed first. Each call appends under the mutex.
        return [self = state_](const std::string& text) {
            std::lock_guard lock(self->mutex);
            self->texts.push_back(text);
        };
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(state_->mutex);
        // Returns a copy taken under the lock, so a test can poll while the handler keeps
        // appending.
        return state_->texts;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FixedAuthorizer : public MicrophoneAuthorizing {
public:
    FixedAuthorizer(MicrophoneAuthorizationStatus status, bool grants = false) : status_(status), grants_(grants) {}
    MicrophoneAuthorizationStatus authorizationStatus() override { return status_; }
    // Every call is counted, whatever the status, so tests can check whether access was asked for.
    bool requestAccess() override {
        ++requests;
        return grants_;
    }
    int requests = 0;

private:
    MicrophoneAuthorizationStatus status_;
    bool grants_;
};

inline std::shared_ptr<MicrophoneAuthorizing> authorized() {
    return std::make_shared<FixedAuthorizer>(MicrophoneAuthorizationStatus::authorized);
}

}  // namespace kestu::testing
