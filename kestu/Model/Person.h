// People values: the person identifier, the person with its normalised name, avatar
// initials and colour index, the speaker assignment, and the rule that keeps one
// assignment per speaker in speaker order.
#pragma once

#include "kestu/Model/Transcript.h"
#include "kestu/Model/UUID.h"

#include <iosfwd>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu {

struct PersonID {
    UUID rawValue;

    static PersonID random() { return PersonID{UUID::random()}; }

    friend constexpr bool operator==(const PersonID&, const PersonID&) = default;
    friend constexpr auto operator<=>(const PersonID&, const PersonID&) = default;
};

// A person of the library. Made only through create(), so the name is always normalised
// (words separated by single spaces, never empty) and the colour index matches the id.
class Person {
public:
    // Normalises the name and computes the colour index; throws PersonFailure::invalidName
    // when the name holds nothing but white space.
    static Person create(PersonID id, std::string_view name);

    const PersonID& id() const { return id_; }
    const std::string& fullName() const { return fullName_; }
    // 0 to 5, from the id; selects one of six avatar colours.
    int colorIndex() const { return colorIndex_; }

    // At most two upper-cased characters: the first two of a one-word name, else the first
    // characters of the first and the last word.
    std::string initials() const;

    friend bool operator==(const Person& a, const Person& b);

private:
    Person(PersonID id, std::string fullName, int colorIndex)
        : id_(id), fullName_(std::move(fullName)), colorIndex_(colorIndex) {}

    PersonID id_;
    std::string fullName_;
    int colorIndex_;
};

// The colour index of a person id: the sum of the scalar values of its canonical
// upper-case text, modulo 6.
int personColorIndex(const PersonID& id);

// One speaker of a meeting's transcript assigned to one person.
struct SpeakerAssignment {
    SpeakerID speakerID;
    PersonID personID;

    friend constexpr bool operator==(const SpeakerAssignment&, const SpeakerAssignment&) = default;
};

// One assignment per speaker (a later entry for a speaker replaces an earlier one), in
// ascending speaker order.
std::vector<SpeakerAssignment> normalizedSpeakerAssignments(const std::vector<SpeakerAssignment>& assignments);

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const PersonID& value);

} // namespace kestu

template <>
struct std::hash<kestu::PersonID> {
    std::size_t operator()(const kestu::PersonID& id) const noexcept { return kestu::hashValue(id.rawValue); }
};
