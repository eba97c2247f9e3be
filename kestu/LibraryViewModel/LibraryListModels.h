// The meetings and people of the library as list models. They change by id-keyed diffs (rows
// removed, moved, inserted and changed), never by a reset, so a list keeps its selection, scroll
// position and open menus while the library changes under it.
#pragma once

// moc cannot parse the standard library's C++20 headers; it needs none of these.
#ifndef Q_MOC_RUN
#include "kestu/Model/Meeting.h"
#include "kestu/Model/Person.h"

#include <QAbstractListModel>

#include <functional>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>
#endif

namespace kestu {

// Rows of items with a unique key, each with extra values computed from state outside the item
// (a query per row that a view cannot observe through a C++ call).
template <class Item, class Key, class Extra>
class KeyedListModel : public QAbstractListModel {
public:
    using KeyOf = std::function<Key(const Item&)>;
    using ExtraOf = std::function<Extra(const Item&)>;

    KeyedListModel(KeyOf keyOf, QObject* parent) : QAbstractListModel(parent), keyOf_(std::move(keyOf)) {}

    void setExtraProvider(ExtraOf extraOf) { extraOf_ = std::move(extraOf); }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    const Item& itemAt(int row) const { return rows_[static_cast<std::size_t>(row)].item; }

    // Brings the rows to `items`: removes the rows whose key is gone, moves and inserts rows to
    // the new order, and signals a changed row when its item differs. True when anything changed.
    // `maybeChanged`, when given, names the keys whose items can differ: the others are known to
    // be equal and are not compared.
    bool sync(const std::vector<Item>& items, const std::function<bool(const Key&)>& maybeChanged = {}) {
        bool changed = false;
        std::unordered_set<Key> keep;
        keep.reserve(items.size());
        for (const Item& item : items) keep.insert(keyOf_(item));
        for (int last = rowCount() - 1; last >= 0;) {
            if (keep.contains(keyOf_(rows_[last].item))) {
                --last;
                continue;
            }
            int first = last;
            while (first > 0 && !keep.contains(keyOf_(rows_[first - 1].item))) --first;
            beginRemoveRows({}, first, last);
            rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
            endRemoveRows();
            changed = true;
            last = first - 1;
        }
        std::unordered_set<Key> present;
        present.reserve(rows_.size());
        for (const Row& row : rows_) present.insert(keyOf_(row.item));
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Key key = keyOf_(items[i]);
            if (!present.contains(key)) {
                // New rows that follow one another come in one insertion: a view lays itself out
                // once for a whole list, not once per row.
                std::size_t end = i + 1;
                while (end < items.size() && !present.contains(keyOf_(items[end]))) ++end;
                std::vector<Row> added;
                added.reserve(end - i);
                for (std::size_t k = i; k < end; ++k) added.push_back(Row{items[k], extraOf(items[k])});
                beginInsertRows({}, static_cast<int>(i), static_cast<int>(end - 1));
                rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(added.begin()),
                             std::make_move_iterator(added.end()));
                endInsertRows();
                changed = true;
                i = end - 1;
                continue;
            }
            if (i >= rows_.size() || !(keyOf_(rows_[i].item) == key)) {
                std::size_t found = rows_.size();
                for (std::size_t j = i + 1; j < rows_.size(); ++j) {
                    if (keyOf_(rows_[j].item) == key) {
                        found = j;
                        break;
                    }
                }
                const int row = static_cast<int>(i);
                if (found < rows_.size()) {
                    beginMoveRows({}, static_cast<int>(found), static_cast<int>(found), {}, row);
                    Row moved = std::move(rows_[found]);
                    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(found));
                    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
                    endMoveRows();
                } else {
                    // A key given twice: its first row is above; this one is a row of its own.
                    beginInsertRows({}, row, row);
                    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), Row{items[i], extraOf(items[i])});
                    endInsertRows();
                    changed = true;
                    continue;
                }
                changed = true;
            }
            if ((!maybeChanged || maybeChanged(key)) && !(rows_[i].item == items[i])) {
                replace(static_cast<int>(i), items[i]);
                changed = true;
            }
        }
        // Only duplicate keys in `items` could leave rows behind.
        if (rows_.size() > items.size()) {
            beginRemoveRows({}, static_cast<int>(items.size()), rowCount() - 1);
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(items.size()), rows_.end());
            endRemoveRows();
            changed = true;
        }
        return changed;
    }

    // An in-place change: the row is signalled even when the item is equal.
    void replace(int row, const Item& item) {
        Row& target = rows_[static_cast<std::size_t>(row)];
        target.item = item;
        target.extra = extraOf(item);
        const QModelIndex index = this->index(row);
        emit dataChanged(index, index);
    }
    void insert(int row, const Item& item) {
        beginInsertRows({}, row, row);
        rows_.insert(rows_.begin() + row, Row{item, extraOf(item)});
        endInsertRows();
    }

    // Recomputes every row's extra values and signals the rows whose values changed.
    void refreshExtras() {
        if (!extraOf_) return;
        const QList<int> roles = extraRoles();
        int first = -1;
        for (int row = 0; row <= rowCount(); ++row) {
            bool differs = false;
            if (row < rowCount()) {
                Extra extra = extraOf_(rows_[row].item);
                if (!(extra == rows_[row].extra)) {
                    rows_[row].extra = std::move(extra);
                    differs = true;
                }
            }
            if (differs && first < 0) first = row;
            if (!differs && first >= 0) {
                emit dataChanged(index(first), index(row - 1), roles);
                first = -1;
            }
        }
    }

protected:
    struct Row {
        Item item;
        Extra extra;
    };

    const Extra& extraAt(int row) const { return rows_[static_cast<std::size_t>(row)].extra; }
    virtual QList<int> extraRoles() const = 0;

private:
    Extra extraOf(const Item& item) const { return extraOf_ ? extraOf_(item) : Extra{}; }

    KeyOf keyOf_;
    ExtraOf extraOf_;
    std::vector<Row> rows_;
};

// What a meeting row shows besides the meeting: whether it can be deleted now and the people
// assigned in it.
struct MeetingRowExtra {
    bool canDelete = false;
    std::vector<Person> people;

    friend bool operator==(const MeetingRowExtra&, const MeetingRowExtra&) = default;
};

class MeetingListModel final : public KeyedListModel<Meeting, MeetingID, MeetingRowExtra> {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        StartedAtRole,
        StatusRole,
        MeetingRole,
        CanDeleteRole,
        PeopleInMeetingRole,
    };

    explicit MeetingListModel(QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QList<int> extraRoles() const override { return {CanDeleteRole, PeopleInMeetingRole}; }
};

class PersonListModel final : public KeyedListModel<Person, PersonID, int> {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        FullNameRole,
        ColorIndexRole,
        InitialsRole,
        PersonRole,
        AssignedMeetingCountRole,
    };

    explicit PersonListModel(QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QList<int> extraRoles() const override { return {AssignedMeetingCountRole}; }
};

} // namespace kestu
