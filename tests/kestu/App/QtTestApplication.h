#pragma once

#include "support/Eventually.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>

namespace kestu::testing {

// One application object for the test program, created on first use on the test thread.
inline QCoreApplication& testApplication() {
    if (auto* existing = QCoreApplication::instance()) return *existing;
    static int argc = 1;
    static char name[] = "kestu-app-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

// Runs the event loop until the condition holds or the deadline passes.
inline bool processEventsUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds deadline = generousDeadline) {
    testApplication();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline void processPendingEvents() {
    testApplication();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace kestu::testing
