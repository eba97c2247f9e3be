// One Kestu per library: the first process on a library holds a lock file in the library's own
// folder, however it was started (another login, `su`, a terminal without a session all find the
// same lock), and listens on a local socket in a folder only the user can enter
// ($XDG_RUNTIME_DIR/kestu, 0700). It names that socket in a file beside the lock. A later launch
// on the same library connects, asks the first to bring a library window forward, and exits; when
// it cannot reach the first, it says that Kestu already runs on this library. Without a runtime
// folder the socket's folder lies in the user's own state folder, never in the shared temporary
// folder, where another user could create it first.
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
    // secondary: the running instance was asked for a window. alreadyRunning: an instance runs on
    // the library but could not be reached (problem() says why). failed: the folders cannot be used.
    enum class Role { primary, secondary, alreadyRunning, failed };

    // `libraryFolder` empty: defaultLibraryFolder(); `socketFolder` empty: defaultFolder().
    explicit SingleInstance(QString libraryFolder = {}, QString socketFolder = {}, QObject* parent = nullptr);

    // Becomes the primary instance, or tells the primary one to show itself (secondary). Reaching
    // it (its lock free or its socket taking the connection) takes at most `waitMilliseconds`; a
    // primary that took the connection is alive and answers from its event loop, which may be busy
    // (still starting, say): it has `answerMilliseconds` to answer, unless it closes the connection.
    Role claim(int waitMilliseconds = 3000, int answerMilliseconds = 20000);
    QString libraryFolder() const { return libraryFolder_; }
    // The socket's folder.
    QString folder() const { return folder_; }
    QString lockPath() const { return libraryFolder_ + QStringLiteral("/instance.lock"); }
    // The file that names the primary's socket.
    QString addressPath() const { return libraryFolder_ + QStringLiteral("/instance.address"); }
    // One socket per library, so that instances on other libraries may share the folder.
    QString socketPath() const;
    // After a claim that was not primary or secondary: what went wrong, for example that the
    // folder belongs to another user.
    QString problem() const { return problem_; }

    // $XDG_RUNTIME_DIR/kestu; without a runtime folder $XDG_STATE_HOME/kestu (else
    // ~/.local/state/kestu).
    static QString defaultFolder();
    // The folder of the library database.
    static QString defaultLibraryFolder();

signals:
    // A later launch asked for a library window.
    void activationRequested();

private:
    bool prepareFolder();
    bool prepareLibraryFolder();
    bool recordAddress();
    // Takes the library's lock (primary), or reaches the instance that holds it.
    Role lockLibrary(int waitMilliseconds, int answerMilliseconds);
    // Tries to connect for `connectMilliseconds`, then waits for the answer until
    // `waitMilliseconds` have passed in all.
    bool notifyPrimary(int connectMilliseconds, int answerMilliseconds);

    QString libraryFolder_;
    QString folder_;
    QString problem_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace kestu
