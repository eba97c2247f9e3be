// PersonFailure: the error of the people and speaker-assignment actions; its what() is the
// user-facing text.
#pragma once

#include <iosfwd>
#include <cstddef>
#include <exception>
#include <functional>

namespace kestu {

class PersonFailure : public std::exception {
public:
    enum class Kind { invalidName, invalidAssignment };

    static PersonFailure invalidName() { return PersonFailure(Kind::invalidName); }
    static PersonFailure invalidAssignment() { return PersonFailure(Kind::invalidAssignment); }

    Kind kind() const { return kind_; }
    const char* description() const noexcept;
    const char* what() const noexcept override { return description(); }

    friend bool operator==(const PersonFailure& a, const PersonFailure& b) { return a.kind_ == b.kind_; }

private:
    explicit PersonFailure(Kind kind) : kind_(kind) {}

    Kind kind_;
};

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const PersonFailure& value);

} // namespace kestu

template <>
struct std::hash<kestu::PersonFailure> {
    std::size_t operator()(const kestu::PersonFailure& failure) const noexcept {
        return static_cast<std::size_t>(failure.kind());
    }
};
