// Texts the settings views compose in the current locale, and the one way they open a web link.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <string>

namespace kestu {

// The fraction (0...1) as a percentage in the locale, without fraction digits ("42 %", "42%").
std::string formatPercent(double fraction, const std::string& localeIdentifier);

// Only http and https addresses are handed to the desktop; anything else is refused.
bool isOpenableWebAddress(const QString& address);

class SettingsFormatting final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // In the process's current locale.
    Q_INVOKABLE QString percent(double fraction) const;
    // The languages the speech model accepts, in picker order ("automatic" first, then by
    // display name): [{id, name}]. Empty for an unknown model.
    Q_INVOKABLE QVariantList languages(const QString& model) const;
    // The display name of one language.
    Q_INVOKABLE QString languageName(const QString& language) const;
    // The catalogue of a family ("parakeet", "whisper"): [{id, name, summary}].
    Q_INVOKABLE QVariantList modelsInFamily(const QString& family) const;
    // The catalogue name of a model; "" for an unknown one.
    Q_INVOKABLE QString modelName(const QString& model) const;
    // Opens an http or https address with the desktop's handler; false when refused or failed.
    Q_INVOKABLE bool openWebAddress(const QString& address) const;
};

}  // namespace kestu
