#include "kestu/App/ShellDialogs.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QUrl>

#include <cstdio>

namespace kestu {

void reportStartupFailure(const QString& text) {
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
    const QString platform = QGuiApplication::platformName();
    if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal")) return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Kestu"), text, QMessageBox::Ok);
    box.exec();
}

void QuitConfirmationDialog::ask(std::function<void(bool)> answer) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kestu"), QStringLiteral("Stop recording and quit?"));
    box->setInformativeText(QStringLiteral("Kestu must finalize the meeting recording before it quits"));
    QPushButton* stop = box->addButton(QStringLiteral("Stop and Quit"), QMessageBox::DestructiveRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(stop);
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [box, stop, answer = std::move(answer)] {
        answer(box->clickedButton() == stop);
    });
    box_ = box;
    box->open();
}

namespace {

void showOnGuiThread(QObject* context, std::function<void()> show) {
    QMetaObject::invokeMethod(context, std::move(show), Qt::QueuedConnection);
}

QMessageBox* makeBox(QMessageBox::Icon icon, const QString& text, const QString& informative) {
    auto* box = new QMessageBox(icon, QStringLiteral("Kestu"), text);
    box->setInformativeText(informative);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

}  // namespace

void DialogUpdateDriver::showUpToDate(const std::string& currentVersion) {
    showOnGuiThread(this, [version = QString::fromStdString(currentVersion)] {
        auto* box = makeBox(QMessageBox::Information, QStringLiteral("You’re up to date"),
                            QStringLiteral("Kestu %1 is the newest version available.").arg(version));
        box->open();
    });
}

void DialogUpdateDriver::showUpdateAvailable(const platform::updater::Release& release, const std::string& current) {
    showOnGuiThread(this, [version = QString::fromStdString(release.version), url = QString::fromStdString(release.url),
                           current = QString::fromStdString(current)] {
        auto* box = makeBox(QMessageBox::Information, QStringLiteral("Kestu %1 is available").arg(version),
                            QStringLiteral("You have version %1. Install the new version with your package manager; "
                                           "its download page tells how.")
                                .arg(current));
        QPushButton* open = box->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        QObject::connect(box, &QMessageBox::finished, box, [box, open, url] {
            // The feed only names secure pages (checked when it was read).
            if (box->clickedButton() == open) QDesktopServices::openUrl(QUrl(url));
        });
        box->open();
    });
}

void DialogUpdateDriver::showCheckFailed(const std::string& message) {
    showOnGuiThread(this, [text = QString::fromStdString(message)] {
        auto* box = makeBox(QMessageBox::Warning, QStringLiteral("Kestu could not check for updates"), text);
        box->open();
    });
}

}  // namespace kestu
