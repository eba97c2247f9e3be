// Locale: names the language and region conventions used for date styles, language names
// and collation (an ICU locale identifier such as "en_US" or "de_CH").
#pragma once

#include <string>
#include <utility>

namespace kestu {

class Locale {
public:
    explicit Locale(std::string identifier) : identifier_(std::move(identifier)) {}

    // The process's locale, from the environment (LC_ALL, LC_MESSAGES, LANG).
    static Locale current();

    const std::string& identifier() const { return identifier_; }

    friend bool operator==(const Locale&, const Locale&) = default;

private:
    std::string identifier_;
};

} // namespace kestu
