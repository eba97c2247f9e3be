/*
 * Builds person values from raw names and derives what is shown for them. create() collapses the
 * name's white space and fixes the colour index from the id. initials() re-splits the stored name
 * on single spaces. normalizedSpeakerAssignments reduces a list of speaker assignments to one per
 * speaker.
 */
#include "kestu/Model/Person.h"

#include "kestu/Model/PersonFailure.h"
#include "kestu/Model/UnicodeText.h"

#include <map>

namespace kestu {

// Adds the bytes of the UUID text, read as unsigned so the sum never goes negative, and keeps the
// remainder by 6, giving 0 to 5; for example, bytes summing to 1000 give 1000 % 6 = 4.
int personColorIndex(const PersonID& id) {
    int sum = 0;
    for (unsigned char c : id.rawValue.uuidString()) sum += c;
    return sum % 6;
}

// Rejoins the whitespace-separated pieces with one space each, so "  Ana   Li " becomes "Ana Li";
// a name of only white space leaves fullName empty and throws.
Person Person::create(PersonID id, std::string_view name) {
    std::string fullName;
    for (const std::string& piece : splitOnWhitespace(name)) {
        if (!fullName.empty()) fullName.push_back(' ');
        fullName += piece;
    }
    if (fullName.empty()) throw PersonFailure::invalidName();
    return Person(id, std::move(fullName), personColorIndex(id));
}

std::string Person::initials() const {
    // Words are separated by the space character alone; a space followed by a combining
    // mark is a character of its own and no separator.
    std::vector<std::string_view> pieces;
    std::string_view text = fullName_;
    std::size_t pieceStart = 0;
    std::size_t offset = 0;
    // offset counts bytes, so substr cuts whole characters, and empty pieces from repeated spaces
    // are skipped.
    for (std::string_view character : characters(text)) {
        if (character == " ") {
            if (offset > pieceStart) pieces.push_back(text.substr(pieceStart, offset - pieceStart));
            pieceStart = offset + character.size();
        }
        offset += character.size();
    }
    if (offset > pieceStart) pieces.push_back(text.substr(pieceStart, offset - pieceStart));

    std::string letters;
    if (pieces.empty()) return letters;
    if (pieces.size() == 1) {
        letters = prefixCharacters(pieces.front(), 2);
    } else {
        // "Ana Maria Li" gives "A" and "L": middle words never count.
        letters = firstCharacter(pieces.front());
        letters += firstCharacter(pieces.back());
    }
    // Cut to two characters again after upper-casing, so the result never holds more than two.
    return std::string(prefixCharacters(uppercased(letters), 2));
}

bool operator==(const Person& a, const Person& b) {
    // Names are compared through canonicallyEqual, not byte by byte.
    return a.id_ == b.id_ && a.colorIndex_ == b.colorIndex_ && canonicallyEqual(a.fullName_, b.fullName_);
}

std::vector<SpeakerAssignment> normalizedSpeakerAssignments(const std::vector<SpeakerAssignment>& assignments) {
    std::map<SpeakerID, PersonID> bySpeaker;
    // The map keeps the last entry per speaker and iterates in ascending speaker order, so
    // [(2,P),(1,Q),(2,R)] becomes [(1,Q),(2,R)].
    for (const SpeakerAssignment& assignment : assignments) bySpeaker[assignment.speakerID] = assignment.personID;
    std::vector<SpeakerAssignment> result;
    result.reserve(bySpeaker.size());
    for (const auto& [speaker, person] : bySpeaker) result.push_back({speaker, person});
    return result;
}

} // namespace kestu
