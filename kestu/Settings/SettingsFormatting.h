// The download percentage the settings views show, in the current locale, and the one way they
// open a web link. (The speech-model catalogue and languages come from Kestu.Components' ModelHelper.)
#pragma once

#include <QObject>
#include <QString>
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
    // Opens an http or https address with the desktop's handler; false when refused or failed.
    Q_INVOKABLE bool openWebAddress(const QString& address) const;
};

}  // namespace kestu
