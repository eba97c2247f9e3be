/*
 * Formats a fraction as a whole percentage in a given locale with ICU, with a plain fallback, and
 * hands only http and https addresses to the desktop.
 */
#include "kestu/Settings/SettingsFormatting.h"

#include "kestu/Model/Locale.h"

#include <QDesktopServices>
#include <QUrl>

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <memory>

namespace kestu {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

std::string formatPercent(double fraction, const std::string& localeIdentifier) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createPercentInstance(icu::Locale(localeIdentifier.c_str()), status));
    // Used when ICU cannot create the formatter; it rounds half up by hand. For example, 0.426
    // gives 42.6 + 0.5 = 43.1, truncated to 43, so the result is "43%".
    if (U_FAILURE(status) || !format) return std::to_string(static_cast<int>(fraction * 100 + 0.5)) + "%";
    // No fraction digits, so ICU rounds to a whole percent.
    format->setMaximumFractionDigits(0);
    icu::UnicodeString formatted;
    format->format(fraction, formatted);
    std::string result;
    formatted.toUTF8String(result);
    return result;
}

bool isOpenableWebAddress(const QString& address) {
    // StrictMode makes malformed addresses invalid, and the empty-host check refuses addresses
    // such as "http:foo".
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString SettingsFormatting::percent(double fraction) const {
    return text(formatPercent(fraction, Locale::current().identifier()));
}

bool SettingsFormatting::openWebAddress(const QString& address) const {
    if (!isOpenableWebAddress(address)) return false;
    // The address is parsed again in the same mode that was just checked.
    return QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
}

}  // namespace kestu
