/*
 * Provides the name tidying and name search that QML calls, and a proxy model that filters a
 * person list by that search. normalizedName rebuilds a name from the pieces that
 * splitOnWhitespace returns. nameMatches does a substring test on ICU case-folded, recomposed
 * text. PeopleFilterModel gets its source through setPeople, which looks up the "fullName" and
 * "person" roles by name. filterAcceptsRow feeds the name role to nameMatches, and a recount
 * lambda keeps count and peopleCount in step with the row signals of both this proxy and its
 * source.
 */
#include "kestu/People/PeopleViewSupport.h"

#include "kestu/Model/UnicodeText.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace kestu {

// Example: "  Ana\n  María " splits into "Ana" and "María" and comes back as "Ana María". A name
// of only white space gives no pieces, so the result is an empty string.
QString PersonNames::normalizedName(const QString& name) {
    const auto pieces = splitOnWhitespace(name.toStdString());
    std::string joined;
    for (const auto& piece : pieces) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return QString::fromStdString(joined);
}

namespace {
// Case folded and composed: "é" typed as one character or as "e" and an accent is the same letter,
// and a plain "e" is not found inside it.
icu::UnicodeString folded(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    icu::UnicodeString result = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.constData(), utf8.size()));
    UErrorCode status = U_ZERO_ERROR;
    // Both lookups share one status, and a failure in either leaves it failed, so a single check
    // covers both. The fallback is case folding with no normalisation.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        result.foldCase();
        return result;
    }
    // Folding runs on the decomposed form so it sees base letters and accents apart. Composing
    // afterwards gives one canonical spelling to match against. A failure in either step falls
    // back below to folding the raw text.
    icu::UnicodeString caseless = nfd->normalize(result, status);
    caseless.foldCase();
    icu::UnicodeString composed = nfc->normalize(caseless, status);
    if (U_FAILURE(status)) {
        result.foldCase();
        return result;
    }
    return composed;
}
} // namespace

// Example: the search "ANA" matches "Joana", because both fold to lower case and "joana" contains
// "ana". "maria" does not match "María", because "í" stays distinct from "i".
bool PersonNames::nameMatches(const QString& name, const QString& search) {
    if (search.isEmpty()) return true;
    return folded(name).indexOf(folded(search)) >= 0;
}

PeopleFilterModel::PeopleFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {
    // Emits countChanged once per change of either count, whatever the source did.
    const auto recount = [this] {
        const int shown = rowCount();
        const int all = peopleCount();
        // Skips the signal when neither count moved, for example when a layoutChanged reorders
        // rows without changing how many there are.
        if (shown == lastCount_ && all == lastPeopleCount_) return;
        lastCount_ = shown;
        lastPeopleCount_ = all;
        emit countChanged();
    };
    // The proxy's own signals track the shown rows. The source's signals are connected separately
    // below.
    connect(this, &QAbstractItemModel::rowsInserted, this, recount);
    connect(this, &QAbstractItemModel::rowsRemoved, this, recount);
    connect(this, &QAbstractItemModel::modelReset, this, recount);
    connect(this, &QAbstractItemModel::layoutChanged, this, recount);
    // A source row that the filter hides still changes the whole list's count.
    connect(this, &QSortFilterProxyModel::sourceModelChanged, this, [this, recount] {
        // With no source nothing is connected, and the recount sees a peopleCount of 0.
        if (QAbstractItemModel* source = sourceModel()) {
            connect(source, &QAbstractItemModel::rowsInserted, this, recount);
            connect(source, &QAbstractItemModel::rowsRemoved, this, recount);
            connect(source, &QAbstractItemModel::modelReset, this, recount);
        }
        recount();
    });
}

void PeopleFilterModel::setPeople(QAbstractItemModel* people) {
    if (people == sourceModel()) return;
    // Drops every connection from the old source to this object, including the recount ones, so
    // the old list no longer moves the counts.
    if (sourceModel()) disconnect(sourceModel(), nullptr, this, nullptr);
    // Cleared before the switch, so any filtering during it uses the display role rather than a
    // role number from the old list.
    nameRole_ = -1;
    personRole_ = -1;
    setSourceModel(people);
    // Roles are looked up by name because the numbers belong to the source. A missing role stays
    // -1: filtering then uses the display role, and personAt returns an invalid value.
    nameRole_ = roleNamed("fullName");
    personRole_ = roleNamed("person");
    emit peopleChanged();
}

void PeopleFilterModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    // Re-runs filterAcceptsRow over the source rows. The row signals this produces reach recount,
    // so count updates without a separate emit.
    invalidateRowsFilter();
    emit searchTextChanged();
}

int PeopleFilterModel::roleNamed(const QByteArray& name) const {
    if (!sourceModel()) return -1;
    const auto roles = sourceModel()->roleNames();
    for (auto it = roles.begin(); it != roles.end(); ++it)
        if (it.value() == name) return it.key();
    return -1;
}

bool PeopleFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    // Checked first, so an empty search never reads data from the source.
    if (searchText_.isEmpty()) return true;
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);
    const int role = nameRole_ >= 0 ? nameRole_ : Qt::DisplayRole;
    return PersonNames::nameMatches(sourceModel()->data(index, role).toString(), searchText_);
}

// The row is a proxy row: it is bounded by the shown rows, and data() maps it through the filter.
QVariant PeopleFilterModel::personAt(int row) const {
    if (row < 0 || row >= rowCount() || personRole_ < 0) return {};
    return data(index(row, 0), personRole_);
}

// Built through personAt, so with no person role this gives one invalid QVariant per shown row.
QVariantList PeopleFilterModel::shownPeople() const {
    QVariantList result;
    for (int row = 0; row < rowCount(); ++row) result.push_back(personAt(row));
    return result;
}

} // namespace kestu
