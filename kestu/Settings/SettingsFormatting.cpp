#include "kestu/Settings/SettingsFormatting.h"

#include "kestu/Model/Locale.h"
#include "kestu/Model/TranscriptionModel.h"

#include <QDesktopServices>
#include <QUrl>

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace kestu {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }
QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

}  // namespace

std::string formatPercent(double fraction, const std::string& localeIdentifier) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createPercentInstance(icu::Locale(localeIdentifier.c_str()), status));
    if (U_FAILURE(status) || !format) return std::to_string(static_cast<int>(fraction * 100 + 0.5)) + "%";
    format->setMaximumFractionDigits(0);
    icu::UnicodeString formatted;
    format->format(fraction, formatted);
    std::string result;
    formatted.toUTF8String(result);
    return result;
}

bool isOpenableWebAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString SettingsFormatting::percent(double fraction) const {
    return text(formatPercent(fraction, Locale::current().identifier()));
}

QVariantList SettingsFormatting::languages(const QString& model) const {
    const auto id = TranscriptionModelID::fromRawValue(model.toStdString());
    if (!id) return {};
    const auto supported = id->supportedLanguageIDs();
    std::vector<TranscriptionLanguageID> ordered(supported.begin(), supported.end());
    const Locale locale = Locale::current();
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const auto& a, const auto& b) { return a.sortsBefore(b, locale); });
    QVariantList list;
    for (const auto& language : ordered) {
        list.append(QVariantMap{{QStringLiteral("id"), text(language.rawValue)},
                                {QStringLiteral("name"), text(language.displayName(locale))}});
    }
    return list;
}

QString SettingsFormatting::languageName(const QString& language) const {
    return text(TranscriptionLanguageID(language.toStdString()).displayName(Locale::current()));
}

QVariantList SettingsFormatting::modelsInFamily(const QString& family) const {
    const auto value = TranscriptionModelFamily::fromRawValue(family.toStdString());
    if (!value) return {};
    QVariantList list;
    for (const auto& entry : TranscriptionModelDescriptor::modelsInFamily(*value)) {
        list.append(QVariantMap{{QStringLiteral("id"), text(entry.id.rawValue())},
                                {QStringLiteral("name"), text(entry.name)},
                                {QStringLiteral("summary"), text(entry.summary)}});
    }
    return list;
}

QString SettingsFormatting::modelName(const QString& model) const {
    const auto id = TranscriptionModelID::fromRawValue(model.toStdString());
    return id ? text(id->descriptor().name) : QString();
}

bool SettingsFormatting::openWebAddress(const QString& address) const {
    if (!isOpenableWebAddress(address)) return false;
    return QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
}

}  // namespace kestu
