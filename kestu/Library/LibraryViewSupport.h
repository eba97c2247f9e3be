// What the row, summary, transcript and people views need from C++: the system clipboard, the
// plain text of a transcript, the normalised form of a typed name and the people search.
#pragma once

#include <QObject>
#include <QSortFilterProxyModel>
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

// The people of a person list model (the view model's `peopleModel`) whose names contain
// `searchText` as `LibraryViews.nameMatches` decides, in the list's order. An empty search passes
// every row through without looking at it, so opening the people sheet costs nothing per person;
// the rows follow the list's id-keyed changes (adds, renames, deletions, assignment counts).
class PeopleFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QAbstractItemModel* people READ sourceModel WRITE setPeople NOTIFY peopleChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    // Rows shown, and rows of the whole list.
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int peopleCount READ peopleCount NOTIFY countChanged)

public:
    explicit PeopleFilterModel(QObject* parent = nullptr);

    void setPeople(QAbstractItemModel* people);
    QString searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    int count() const { return rowCount(); }
    int peopleCount() const { return sourceModel() ? sourceModel()->rowCount() : 0; }

    // The person (a PersonValue) shown in `row`; invalid outside the rows.
    Q_INVOKABLE QVariant personAt(int row) const;
    // Every person shown, in order.
    Q_INVOKABLE QVariantList shownPeople() const;

signals:
    void peopleChanged();
    void searchTextChanged();
    void countChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    int roleNamed(const QByteArray& name) const;

    QString searchText_;
    int nameRole_ = -1;
    int personRole_ = -1;
    int lastCount_ = 0;
    int lastPeopleCount_ = 0;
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
