// What the shared controls need of the meeting model, for QML: the speech-model catalogue and
// availability, the languages a model accepts in picker order, language names and a person's
// initials. Each answer comes from kestu/Model, so QML never restates the model's rules.
//
// Values cross into QML as plain texts and maps:
// - a speech model is its raw name ("parakeetTDTv3"), a family "parakeet" or "whisper", a
//   language its id ("automatic", "en");
// - a catalogue entry is a map {id, name, summary, family};
// - `models` (what the model picker reads) is anything with a `states` member, or the states map
//   itself: a QVariantMap or a Q_GADGET. `states` maps a model's raw name to its state, given as
//   the state's name ("downloaded", "notDownloaded", "downloading", "validating", "failed"), as a
//   map or gadget with a `kind` member holding that name, or as an enum whose key is that name.
//   A model missing from the map has no state.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace kestu {

class ModelHelper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ModelHelper(QObject* parent = nullptr);

    // The catalogue entries of a family ("parakeet", "whisper") in catalogue order.
    Q_INVOKABLE QVariantList modelsInFamily(const QString& family) const;
    // The catalogue entry of a model, or null when the catalogue has none (an unknown name).
    Q_INVOKABLE QVariant descriptor(const QString& modelID) const;
    // "parakeet" or "whisper"; empty for an unknown name.
    Q_INVOKABLE QString family(const QString& modelID) const;

    // The state name of a model in `models` (see above), empty when it has no entry.
    Q_INVOKABLE QString stateKind(const QString& modelID, const QVariant& models) const;
    // "" when downloaded, "Not downloaded" while not downloaded, downloading or validating,
    // "Unavailable" when failed or without a state. Plain words, never translated.
    Q_INVOKABLE QString availabilityText(const QString& modelID, const QVariant& models) const;
    Q_INVOKABLE bool isDownloaded(const QString& modelID, const QVariant& models) const;

    // The languages the model accepts as maps {id, name}, "automatic" first, then by display
    // name in the locale's standard order (an ICU locale name such as "en_US"; empty, "C" or
    // "POSIX" = the process's locale).
    Q_INVOKABLE QVariantList languages(const QString& modelID, const QString& localeName) const;
    // How many languages the model accepts (0 for an unknown name).
    Q_INVOKABLE int languageCount(const QString& modelID) const;
    // The translated "Automatic" for "automatic", else the locale's name of the language, else
    // the code upper-cased.
    Q_INVOKABLE QString languageDisplayName(const QString& languageID, const QString& localeName) const;

    // At most two upper-case characters of a full name (empty when the name has no word).
    Q_INVOKABLE QString initials(const QString& fullName) const;
};

} // namespace kestu
