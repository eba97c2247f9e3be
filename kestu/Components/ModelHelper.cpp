/*
 * Turns the Model layer's speech-model catalogue, language lists and a person's initials into the
 * plain maps and strings QML reads. Names from QML are parsed through the model's raw-value
 * constructors. An unknown name gives an empty, zero or null answer, not an error. States are read
 * loosely: plain() and member() unwrap JS values, maps, gadgets and QObject pointers. statesOf()
 * finds the states map, and kindName() reduces one state to its name. stateKind, availabilityText
 * and isDownloaded build on these, comparing the name with fixed strings.
 */
#include "kestu/Components/ModelHelper.h"

#include "kestu/Model/Person.h"
#include "kestu/Model/PersonFailure.h"
#include "kestu/Model/TranscriptionModel.h"

#include <QJSValue>
#include <QMetaProperty>
#include <QMetaType>

#include <algorithm>
#include <optional>

namespace kestu {
namespace {

// Builds the QString from the view's length, so a string_view without a terminating zero byte is
// read correctly.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::optional<TranscriptionModelID> modelFromName(const QString& name) {
    return TranscriptionModelID::fromRawValue(name.toStdString());
}

// Qt names the POSIX locale "C", which ICU does not know: it stands for the process's locale.
Locale localeFromName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String("C") || name == QLatin1String("POSIX")) return Locale::current();
    return Locale(name.toStdString());
}

QVariantMap entryMap(const TranscriptionModelDescriptor& entry) {
    return {
        {QStringLiteral("id"), qs(entry.id.rawValue())},
        {QStringLiteral("name"), qs(entry.name)},
        {QStringLiteral("summary"), qs(entry.summary)},
        {QStringLiteral("family"), qs(entry.id.family().rawValue())},
    };
}

// A JS value passed from QML as its plain variant (objects become maps).
QVariant plain(const QVariant& value) {
    // A JS object from QML arrives wrapped in a QJSValue, and toVariant turns it into a
    // QVariantMap that the lookups below can read.
    if (value.metaType() == QMetaType::fromType<QJSValue>()) return value.value<QJSValue>().toVariant();
    return value;
}

// Reads a named member of a map or a Q_GADGET held in a variant; invalid when it has none.
QVariant member(const QVariant& given, const char* name) {
    const QVariant value = plain(given);
    // Maps come first: a QVariantMap has no meta-object to read properties from.
    if (value.metaType().id() == QMetaType::QVariantMap) return value.toMap().value(QLatin1String(name));
    const QMetaObject* meta = value.metaType().metaObject();
    if (meta == nullptr) return {};
    const int index = meta->indexOfProperty(name);
    if (index < 0) return {};
    // A QObject pointer is read through the object it points to, and a null pointer gives an
    // invalid value. Anything else with a meta-object is read in place as a gadget.
    if (value.metaType().flags().testFlag(QMetaType::PointerToQObject)) {
        QObject* object = value.value<QObject*>();
        return object != nullptr ? meta->property(index).read(object) : QVariant();
    }
    return meta->property(index).readOnGadget(value.constData());
}

// The map of states inside `models`, or `models` itself when it is that map.
QVariantMap statesOf(const QVariant& models) {
    const QVariant states = member(models, "states");
    // For {states: {parakeetTDTv3: "downloaded"}} this yields the inner map. A bare states map has
    // no "states" member and is used as it stands.
    if (states.isValid()) return plain(states).toMap();
    return plain(models).toMap();
}

QString kindName(const QVariant& given) {
    const QVariant state = plain(given);
    if (!state.isValid()) return {};
    // A plain string is the state's name already.
    if (state.metaType().id() == QMetaType::QString) return state.toString();
    const QVariant kind = member(state, "kind");
    // Without a kind member, the state's own string form is used.
    return kind.isValid() ? kind.toString() : state.toString();
}

} // namespace

ModelHelper::ModelHelper(QObject* parent) : QObject(parent) {}

QVariantList ModelHelper::modelsInFamily(const QString& family) const {
    const auto parsed = TranscriptionModelFamily::fromRawValue(family.toStdString());
    QVariantList list;
    if (!parsed) return list;
    for (const auto& entry : TranscriptionModelDescriptor::modelsInFamily(*parsed)) list.append(entryMap(entry));
    return list;
}

QVariant ModelHelper::descriptor(const QString& modelID) const {
    const auto model = modelFromName(modelID);
    // A QVariant holding nullptr reaches QML as null rather than undefined.
    if (!model) return QVariant::fromValue(nullptr);
    return entryMap(model->descriptor());
}

QString ModelHelper::family(const QString& modelID) const {
    const auto model = modelFromName(modelID);
    return model ? qs(model->family().rawValue()) : QString();
}

QString ModelHelper::stateKind(const QString& modelID, const QVariant& models) const {
    const QVariantMap states = statesOf(models);
    // A model absent from the map gives an empty kind, which availabilityText reports as
    // "Unavailable".
    const auto found = states.constFind(modelID);
    return found == states.constEnd() ? QString() : kindName(*found);
}

QString ModelHelper::availabilityText(const QString& modelID, const QVariant& models) const {
    const QString kind = stateKind(modelID, models);
    if (kind == QLatin1String("downloaded")) return {};
    if (kind == QLatin1String("notDownloaded") || kind == QLatin1String("downloading") ||
        kind == QLatin1String("validating"))
        return QStringLiteral("Not downloaded");
    // Reached by "failed", by an empty kind and by any name not listed above.
    return QStringLiteral("Unavailable");
}

bool ModelHelper::isDownloaded(const QString& modelID, const QVariant& models) const {
    return stateKind(modelID, models) == QLatin1String("downloaded");
}

QVariantList ModelHelper::languages(const QString& modelID, const QString& localeName) const {
    const auto model = modelFromName(modelID);
    QVariantList list;
    if (!model) return list;
    const auto supported = model->supportedLanguageIDs();
    // Copied into a vector so it can be sorted.
    std::vector<TranscriptionLanguageID> ordered(supported.begin(), supported.end());
    const Locale locale = localeFromName(localeName);
    // sortsBefore puts "automatic" before everything, itself included: never ask it about an
    // element and itself, so the order stays strict.
    std::sort(ordered.begin(), ordered.end(), [&](const TranscriptionLanguageID& a, const TranscriptionLanguageID& b) {
        return !(a == b) && a.sortsBefore(b, locale);
    });
    for (const auto& language : ordered) {
        const QString id = qs(language.rawValue);
        // Each name goes through languageDisplayName, so "automatic" gets the translated word.
        list.append(QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("name"), languageDisplayName(id, localeName)}});
    }
    return list;
}

int ModelHelper::languageCount(const QString& modelID) const {
    const auto model = modelFromName(modelID);
    // Counts the supported set directly, without sorting it or building names.
    return model ? static_cast<int>(model->supportedLanguageIDs().size()) : 0;
}

QString ModelHelper::languageDisplayName(const QString& languageID, const QString& localeName) const {
    const TranscriptionLanguageID language(languageID.toStdString());
    // Checked before displayName, so "automatic" never reaches the locale lookup.
    if (language.isAutomatic()) return tr("Automatic");
    return qs(language.displayName(localeFromName(localeName)));
}

QString ModelHelper::initials(const QString& fullName) const {
    try {
        // A throwaway person with a default id is built only to reuse the model's initials rule. A
        // name that Person::create rejects by throwing PersonFailure gives empty initials instead
        // of an exception reaching QML.
        return qs(Person::create(PersonID{}, fullName.toStdString()).initials());
    } catch (const PersonFailure&) {
        return {};
    }
}

} // namespace kestu
