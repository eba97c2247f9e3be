#include "kestu/App/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace kestu {

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(folder.isEmpty() ? defaultFolder() : std::move(folder)) {}

QString SingleInstance::defaultFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(runtime))) {
        return QString::fromLocal8Bit(runtime) + QStringLiteral("/kestu");
    }
    return QDir::tempPath() + QStringLiteral("/kestu-") + QString::number(::getuid());
}

bool SingleInstance::prepareFolder() {
    const QByteArray path = QFile::encodeName(folder_);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) return false;
    // Someone else's folder, or a link to one, could let another user answer in our place.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0) return false;
    return true;
}

SingleInstance::Role SingleInstance::claim(int waitMilliseconds) {
    if (!prepareFolder()) return Role::failed;
    lock_ = std::make_unique<QLockFile>(folder_ + QStringLiteral("/instance.lock"));
    lock_->setStaleLockTime(0);  // a crashed owner's lock is taken over by its process id check
    if (!lock_->tryLock(0)) {
        return notifyPrimary(waitMilliseconds) ? Role::secondary : Role::failed;
    }
    QLocalServer::removeServer(socketPath());
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(socketPath())) return Role::failed;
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

bool SingleInstance::notifyPrimary(int waitMilliseconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The primary may still be starting: try until it listens.
    while (elapsed.elapsed() < waitMilliseconds) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(200)) {
            socket.write("activate\n");
            socket.flush();
            const int remaining = std::max(100, int(waitMilliseconds - elapsed.elapsed()));
            if (socket.waitForReadyRead(remaining) && socket.readAll().startsWith("ok")) return true;
            return false;
        }
        QThread::msleep(50);
    }
    return false;
}

}  // namespace kestu
