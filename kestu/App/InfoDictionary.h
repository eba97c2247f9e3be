// The application's Info keys: fixed at build time (CMake options written into the Info.json
// resource) and read through this interface, so start-up can be tested with any set of keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestu {

namespace infoKeys {
inline constexpr const char* analyticsProjectToken = "ANALYTICS_PROJECT_TOKEN";
inline constexpr const char* analyticsHost = "ANALYTICS_HOST";
inline constexpr const char* updateFeedURL = "UPDATE_FEED_URL";
inline constexpr const char* version = "version";
}  // namespace infoKeys

class InfoDictionary {
public:
    virtual ~InfoDictionary() = default;
    // The value under the key when it is a string; nothing when the key is missing or holds
    // another type.
    virtual std::optional<std::string> string(std::string_view key) const = 0;
};

// Info keys read from a JSON object. Text that is not a JSON object gives an empty dictionary.
class JSONInfoDictionary final : public InfoDictionary {
public:
    explicit JSONInfoDictionary(std::string_view json);
    std::optional<std::string> string(std::string_view key) const override;

    // The Info.json that the build put into the application's resources.
    static JSONInfoDictionary bundled();

private:
    std::map<std::string, std::string, std::less<>> strings_;
};

// The value of the key when it is a non-empty string.
std::optional<std::string> nonEmptyString(const InfoDictionary& info, std::string_view key);

}  // namespace kestu
