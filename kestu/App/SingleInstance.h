// One Kestu per user: the first process holds a lock file and listens on a local socket, both in
// a folder only the user can enter ($XDG_RUNTIME_DIR/kestu, 0700). A later launch connects, asks
// the first to bring a library window forward, and exits.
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

    // `folder` empty: $XDG_RUNTIME_DIR/kestu (else a per-user folder in the temporary directory).
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);

    // Becomes the primary instance, or tells the primary one to show itself (secondary), waiting
    // at most `waitMilliseconds` for it to answer.
    Role claim(int waitMilliseconds = 3000);
    QString folder() const { return folder_; }
    QString socketPath() const { return folder_ + QStringLiteral("/instance"); }

    static QString defaultFolder();

signals:
    // A later launch asked for a library window.
    void activationRequested();

private:
    bool prepareFolder();
    bool notifyPrimary(int waitMilliseconds);

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace kestu
