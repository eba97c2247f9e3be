#include "kestu/App/SingleInstance.h"

#include "kestu/Model/ApplicationFolder.h"
#include "platform/files/PrivateFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestu {

SingleInstance::SingleInstance(QString libraryFolder, QString socketFolder, QObject* parent)
    : QObject(parent),
      libraryFolder_(libraryFolder.isEmpty() ? defaultLibraryFolder() : std::move(libraryFolder)),
      folder_(socketFolder.isEmpty() ? defaultFolder() : std::move(socketFolder)) {}

QString SingleInstance::defaultLibraryFolder() { return QString::fromStdString(applicationFolder().string()); }

QString SingleInstance::socketPath() const {
    const QByteArray library = QFile::encodeName(QDir::cleanPath(QFileInfo(libraryFolder_).absoluteFilePath()));
    const QByteArray digest = QCryptographicHash::hash(library, QCryptographicHash::Sha256).toHex().left(16);
    return folder_ + QStringLiteral("/instance-") + QString::fromLatin1(digest);
}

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

bool SingleInstance::prepareLibraryFolder() {
    std::error_code error;
    platform::files::createPrivateFolders(QFile::encodeName(libraryFolder_).toStdString(), error);
    return !error;
}

bool SingleInstance::recordAddress() {
    // Written whole under another name, then put in place: a later launch reads a whole address.
    const QByteArray target = QFile::encodeName(addressPath());
    const QByteArray temporary = target + ".new";
    const QByteArray address = QFile::encodeName(socketPath()) + '\n';
    const int fd = platform::files::openPrivateFile(temporary.constData(), O_WRONLY | O_TRUNC);
    bool written = fd >= 0 && ::write(fd, address.constData(), size_t(address.size())) == address.size();
    if (fd >= 0) written = ::close(fd) == 0 && written;
    if (written && ::rename(temporary.constData(), target.constData()) == 0) return true;
    problem_ = QStringLiteral("the file %1 could not be written: %2")
                   .arg(addressPath(), QString::fromLocal8Bit(std::strerror(errno)));
    ::unlink(temporary.constData());
    return false;
}

SingleInstance::Role SingleInstance::claim(int waitMilliseconds, int answerMilliseconds) {
    if (!prepareFolder()) return Role::failed;
    // No Kestu can run on a library whose folder cannot be made: the start goes on to open the
    // library, which fails and says why.
    if (prepareLibraryFolder()) {
        if (const Role role = lockLibrary(waitMilliseconds, answerMilliseconds); role != Role::primary) return role;
    }
    QLocalServer::removeServer(socketPath());
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(socketPath())) {
        problem_ = server_.errorString();
        return Role::failed;
    }
    if (lock_ && !recordAddress()) return Role::failed;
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

SingleInstance::Role SingleInstance::lockLibrary(int waitMilliseconds, int answerMilliseconds) {
    lock_ = std::make_unique<QLockFile>(lockPath());
    lock_->setStaleLockTime(0);  // a crashed owner's lock is taken over by its process id check
    // An owner that was just killed holds the lock until it has finished exiting (over a second
    // for one that was recording), and no longer answers: the lock is tried again until it is
    // free or a running instance answers.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!lock_->tryLock(0)) {
        if (lock_->error() != QLockFile::LockFailedError) {
            problem_ = QStringLiteral("the lock file %1 could not be made").arg(lockPath());
            return Role::failed;
        }
        const int remaining = waitMilliseconds - int(elapsed.elapsed());
        if (remaining <= 0) {
            // Still running (in another session, say, or on another computer sharing the folder)
            // where this launch cannot reach it.
            problem_ = QStringLiteral("it did not answer");
            return Role::alreadyRunning;
        }
        if (notifyPrimary(std::min(remaining, 500), answerMilliseconds)) return Role::secondary;
    }
    // QLockFile creates its file 0666 less the umask.
    ::chmod(QFile::encodeName(lockPath()).constData(), platform::files::privateFileMode);
    return Role::primary;
}

bool SingleInstance::notifyPrimary(int connectMilliseconds, int answerMilliseconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The primary may still be starting: try until it listens. It names its socket beside the
    // lock; before it has, its socket is looked for where this launch would put its own.
    while (elapsed.elapsed() < connectMilliseconds) {
        QString address = socketPath();
        QFile recorded(addressPath());
        if (recorded.open(QIODevice::ReadOnly)) {
            const QByteArray line = recorded.readLine().trimmed();
            if (!line.isEmpty()) address = QFile::decodeName(line);
        }
        QLocalSocket socket;
        socket.connectToServer(address);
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
