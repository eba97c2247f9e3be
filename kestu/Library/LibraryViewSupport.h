// What the row, summary, transcript and people views need from C++: the system clipboard, the
// plain text of a transcript, the normalised form of a typed name and the people search.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QQmlEngine;
class QJSEngine;

namespace platform::defaults {
class UserDefaults;
}

namespace kestu {

class LibraryViews : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // Replaces the X11 CLIPBOARD's content by `text` (an empty text included).
    Q_INVOKABLE static void copyText(const QString& text);
    // The CLIPBOARD's current text.
    Q_INVOKABLE static QString clipboardText();

    // The transcript as Copy writes it: the blocks of the turns with text, speakers named from
    // `people` (a list of PersonValue); empty without a transcript or turns.
    Q_INVOKABLE static QString transcriptPlainText(const QVariant& meeting, const QVariantList& people);

    // The words of `name` between runs of white space (line breaks included), joined by single
    // blanks; empty when the name holds only white space.
    Q_INVOKABLE static QString normalizedName(const QString& name);

    // Whether `name` contains `search` when both are case-folded (ICU full case folding; accents
    // count). An empty search matches every name; a search of blanks is not empty.
    Q_INVOKABLE static bool nameMatches(const QString& name, const QString& search);
};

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

} // namespace kestu
