#pragma once

// A small persistent store of typed values for one application, kept as one JSON object in a
// file (normally $XDG_CONFIG_HOME/<Application>/defaults.json). Every change is written to disk
// at once, atomically: a crash leaves either the old file or the new one, never a torn one.
// Safe to use from any thread; several stores in one process that share a file see each other's
// changes, because every read refreshes from disk when the file changed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::defaults {

// Thrown only when a change cannot be written to disk; reads never throw.
class UserDefaultsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UserDefaults {
public:
    // The store kept in `file`. The file and its folder are created on the first change.
    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // $XDG_CONFIG_HOME/<applicationName>/defaults.json, with $XDG_CONFIG_HOME defaulting to
    // ~/.config (and to the temporary folder when HOME is unset as well).
    static std::filesystem::path standardFile(std::string_view applicationName);

    const std::filesystem::path& file() const;

    // Typed reads: absent when nothing is stored under the key or when the stored value has
    // another type. An integer reads as a double too; nothing else is converted.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::vector<std::uint8_t>> data(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Writes replace whatever was stored under the key, whatever its type.
    void setString(std::string_view key, std::string_view value);
    void setBoolean(std::string_view key, bool value);
    void setInteger(std::string_view key, std::int64_t value);
    void setNumber(std::string_view key, double value);  // non-finite values are refused
    void setData(std::string_view key, const std::vector<std::uint8_t>& value);
    void remove(std::string_view key);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::defaults
