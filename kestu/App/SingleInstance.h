// One Kestu per user: the first process holds a lock file and listens on a local socket, both in
// a folder only the user can enter ($XDG_RUNTIME_DIR/kestu, 0700). A later launch connects, asks
// the first to bring a library window forward, and exits. Without a runtime folder the folder lies
// in the user's own state folder, never in the shared temporary folder, where another user could
// create it first.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace kestu {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Role { primary, secondary, failed };

    // `folder` empty: defaultFolder().
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);

    // Becomes the primary instance, or tells the primary one to show itself (secondary). Reaching
    // it (its lock free or its socket taking the connection) takes at most `waitMilliseconds`; a
    // primary that took the connection is alive and answers from its event loop, which may be busy
    // (still starting, say): it has `answerMilliseconds` to answer, unless it closes the connection.
    Role claim(int waitMilliseconds = 3000, int answerMilliseconds = 20000);
    QString folder() const { return folder_; }
    QString socketPath() const { return folder_ + QStringLiteral("/instance"); }
    // After a failed claim: what went wrong, for example that the folder belongs to another user.
    QString problem() const { return problem_; }

    // $XDG_RUNTIME_DIR/kestu; without a runtime folder $XDG_STATE_HOME/kestu (else
    // ~/.local/state/kestu).
    static QString defaultFolder();

signals:
    // A later launch asked for a library window.
    void activationRequested();

private:
    bool prepareFolder();
    // Tries to connect for `connectMilliseconds`, then waits for the answer until
    // `waitMilliseconds` have passed in all.
    bool notifyPrimary(int connectMilliseconds, int answerMilliseconds);

    QString folder_;
    QString problem_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace kestu
