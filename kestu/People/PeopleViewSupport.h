// What the people and transcript views need from C++ about people: the normalised form of a
// typed name, the people search, and the people sheet's filtered rows.
#pragma once

#include <QObject>
#include <QSortFilterProxyModel>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace kestu {

class PersonNames : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The words of `name` between runs of white space (line breaks included), joined by single
    // blanks; empty when the name holds only white space.
    Q_INVOKABLE static QString normalizedName(const QString& name);

    // Whether `name` contains `search` when both are case-folded (ICU full case folding; accents
    // count). An empty search matches every name; a search of blanks is not empty.
    Q_INVOKABLE static bool nameMatches(const QString& name, const QString& search);
};

// The people of a person list model (the view model's `peopleModel`) whose names contain
// `searchText` as `PersonNames.nameMatches` decides, in the list's order. An empty search passes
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

} // namespace kestu
