// SIGINT, SIGTERM and SIGHUP as quit requests: the handler only writes the signal's number into
// a pipe, and a socket notifier turns it into a signal on the GUI thread.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace kestu {

class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one instance per process.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested(int signalNumber);

private:
    void readSignals();
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kestu
