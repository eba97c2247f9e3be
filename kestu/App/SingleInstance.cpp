#include "kestu/App/SingleInstance.h"

#include "platform/files/PrivateFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestu {

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(folder.isEmpty() ? defaultFolder() : std::move(folder)) {}

QString SingleInstance::defaultFolder() {
    const auto absoluteVariable = [](const char* name) {
        const QString value = QString::fromLocal8Bit(qgetenv(name));
        return !value.isEmpty() && QDir::isAbsolutePath(value) ? value : QString();
    };
    if (const QString runtime = absoluteVariable("XDG_RUNTIME_DIR"); !runtime.isEmpty()) {
        return runtime + QStringLiteral("/kestu");
    }
    // A folder in the shared temporary folder could be created first by another user and keep
    // Kestu from starting: the user's own state folder instead.
    QString state = absoluteVariable("XDG_STATE_HOME");
    if (state.isEmpty()) state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/kestu");
}

bool SingleInstance::prepareFolder() {
    const QByteArray path = QFile::encodeName(folder_);
    const QString parent = QFileInfo(folder_).absolutePath();
    std::error_code parentError;
    platform::files::createPrivateFolders(QFile::encodeName(parent).toStdString(), parentError);
    if (parentError) {
        problem_ = QStringLiteral("its parent folder could not be created");
        return false;
    }
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        problem_ = QStringLiteral("the folder could not be created: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) {
        problem_ = QStringLiteral("the folder could not be read: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Someone else's folder, or a link to one, could let another user answer in our place.
    if (!S_ISDIR(info.st_mode)) {
        problem_ = QStringLiteral("it is not a folder; remove it and start Kestu again");
        return false;
    }
    if (info.st_uid != ::getuid()) {
        problem_ = QStringLiteral("the folder belongs to another user; remove it and start Kestu again");
        return false;
    }
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0) {
        problem_ = QStringLiteral("the folder could not be closed to other users: ") +
                   QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

SingleInstance::Role SingleInstance::claim(int waitMilliseconds, int answerMilliseconds) {
    if (!prepareFolder()) return Role::failed;
    lock_ = std::make_unique<QLockFile>(folder_ + QStringLiteral("/instance.lock"));
    lock_->setStaleLockTime(0);  // a crashed owner's lock is taken over by its process id check
    // An owner that was just killed holds the lock until it has finished exiting (over a second
    // for one that was recording), and no longer answers: the lock is tried again until it is
    // free or a running instance answers.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!lock_->tryLock(0)) {
        const int remaining = waitMilliseconds - int(elapsed.elapsed());
        if (remaining <= 0) {
            problem_ = QStringLiteral("the running instance did not answer");
            return Role::failed;
        }
        if (notifyPrimary(std::min(remaining, 500), answerMilliseconds)) return Role::secondary;
    }
    // QLockFile creates its file 0666 less the umask.
    ::chmod(QFile::encodeName(folder_ + QStringLiteral("/instance.lock")).constData(), platform::files::privateFileMode);
    QLocalServer::removeServer(socketPath());
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(socketPath())) {
        problem_ = server_.errorString();
        return Role::failed;
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                const QByteArray request = socket->readAll();
                if (request.contains("activate")) {
                    socket->write("ok\n");
                    socket->flush();
                    emit activationRequested();
                }
            });
        }
    });
    return Role::primary;
}

bool SingleInstance::notifyPrimary(int connectMilliseconds, int answerMilliseconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The primary may still be starting: try until it listens.
    while (elapsed.elapsed() < connectMilliseconds) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(200)) {
            socket.write("activate\n");
            socket.flush();
            // A busy primary answers late; an exiting one closes the connection, which ends the wait.
            if (socket.waitForReadyRead(answerMilliseconds) && socket.readAll().startsWith("ok")) return true;
            return false;
        }
        QThread::msleep(50);
    }
    return false;
}

}  // namespace kestu
