// What the library window needs from C++ besides the view model: its one stored flag, and the
// summary tab's per-meeting state as a QML type.
#pragma once

// moc cannot parse the standard library's C++20 headers; it needs none of these.
#ifndef Q_MOC_RUN
#include "kestu/LibraryViewModel/MeetingSummaryState.h"
#endif

#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

#include <memory>

class QQmlEngine;
class QJSEngine;

namespace platform::defaults {
class UserDefaults;
}

namespace kestu {

// The library window's one stored flag, "hasExplainedMeetingPermissions", kept in the
// application's user defaults and shared by every window: a Continue in one window holds in all
// of them and after a relaunch. Without a store (tests) the flag lives in memory.
class LibraryDefaults : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool hasExplainedMeetingPermissions READ hasExplainedMeetingPermissions WRITE
                   setHasExplainedMeetingPermissions NOTIFY hasExplainedMeetingPermissionsChanged)

public:
    // The application's one instance (QML gets the same one).
    static LibraryDefaults& shared();
    static LibraryDefaults* create(QQmlEngine*, QJSEngine*);

    // The shell hands over the application's user defaults once, before the first window.
    void setStore(std::shared_ptr<platform::defaults::UserDefaults> store);

    bool hasExplainedMeetingPermissions() const;
    // A store that cannot be written keeps the value for this run.
    void setHasExplainedMeetingPermissions(bool value);

signals:
    void hasExplainedMeetingPermissionsChanged();

private:
    explicit LibraryDefaults(QObject* parent = nullptr) : QObject(parent) {}
    std::shared_ptr<platform::defaults::UserDefaults> store_;
    bool value_ = false;
};

struct MeetingSummaryStateForeign {
    Q_GADGET
    QML_FOREIGN(kestu::MeetingSummaryState)
    QML_NAMED_ELEMENT(MeetingSummaryState)
};

} // namespace kestu
