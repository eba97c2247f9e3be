/*
 * Turns SIGINT, SIGTERM and SIGHUP into terminationRequested from the event loop through a
 * connected socket pair. The handler writes one byte per signal into one end, and a socket
 * notifier on the other end wakes readSignals, which drains it. The destructor restores default
 * handling and closes both ends.
 */
#include "kestu/App/TerminationSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestu {
namespace {

int pipeEnds[2] = {-1, -1};
constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};

void writeSignal(int signalNumber) {
    // The handler can interrupt code that is about to read errno, and write may change errno, so
    // the saved value is put back.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Nothing to do when the pipe is full: a quit request is pending anyway.
    [[maybe_unused]] const auto written = ::write(pipeEnds[0], &byte, 1);
    errno = savedErrno;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // Nonblocking ends keep the handler from blocking on a full pair and let readSignals stop once
    // it is empty; when the pair cannot be made, no handler is installed.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0) return;
    notifier_ = new QSocketNotifier(pipeEnds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readSignals);
    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : handledSignals) ::sigaction(signalNumber, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    if (notifier_) notifier_->setEnabled(false);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : handledSignals) ::sigaction(signalNumber, &action, nullptr);
    for (int& end : pipeEnds) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

void TerminationSignals::readSignals() {
    unsigned char bytes[16];
    for (;;) {
        const auto count = ::read(pipeEnds[1], bytes, sizeof bytes);
        // An empty nonblocking socket returns -1 (EAGAIN), which ends the drain.
        if (count <= 0) break;
        for (ssize_t i = 0; i < count; ++i) emit terminationRequested(bytes[i]);
    }
}

}  // namespace kestu
