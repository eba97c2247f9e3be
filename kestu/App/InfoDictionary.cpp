/*
 * Reads Info keys from JSON text into a map that keeps only string members, normally loaded from
 * the bundled resource. `nonEmptyString` treats an empty value as absent.
 */
#include "kestu/App/InfoDictionary.h"

#include <QFile>

#include <nlohmann/json.hpp>

namespace kestu {

JSONInfoDictionary::JSONInfoDictionary(std::string_view json) {
    // Parsing without exceptions turns bad text into a discarded value. With `{"version": 3}`
    // nothing is kept, because the number is skipped.
    const auto object = nlohmann::json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return;
    for (const auto& [key, value] : object.items()) {
        if (value.is_string()) strings_.emplace(key, value.get<std::string>());
    }
}

std::optional<std::string> JSONInfoDictionary::string(std::string_view key) const {
    // The transparent comparator lets a string_view key be looked up without building a string.
    const auto found = strings_.find(key);
    if (found == strings_.end()) return std::nullopt;
    return found->second;
}

JSONInfoDictionary JSONInfoDictionary::bundled() {
    QFile file(QStringLiteral(":/kestu/Info.json"));
    // A missing or unreadable resource gives an empty dictionary.
    if (!file.open(QIODevice::ReadOnly)) return JSONInfoDictionary("{}");
    const QByteArray bytes = file.readAll();
    return JSONInfoDictionary(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

std::optional<std::string> nonEmptyString(const InfoDictionary& info, std::string_view key) {
    auto value = info.string(key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace kestu
