/*
 * Checks Person creation and the helpers around people and speaker assignments. Names are
 * normalized on creation, and names that are blank after normalization throw
 * PersonFailure::invalidName. A color index is derived from the id and initials from the name.
 * Equality works on canonical forms. Speaker assignment lists are normalized, while their JSON
 * form keeps any list exactly as stored.
 */
#include "kestu/Model/JSONCoder.h"
#include "kestu/Model/Person.h"
#include "kestu/Model/PersonFailure.h"

#include <gtest/gtest.h>

namespace kestu {
namespace {

// Parses a fixed UUID text; the literal is assumed to be valid.
PersonID idOf(const char* text) { return PersonID{*UUID::parse(text)}; }

TEST(PersonTest, NormalizesWhiteSpaceInNames) {
    struct Case {
        const char* name;
        const char* fullName;
    };
    // Any run of Unicode white space, including CR LF, no-break space, em space and paragraph
    // separator, collapses to one space, and the ends are trimmed. Letter case and punctuation are
    // kept.
    const Case cases[] = {
        {"  Voz   Varoreri ", "Voz Varoreri"},
        {"Voz\t\nVaroreri", "Voz Varoreri"},
        {"Voz\r\nVaroreri", "Voz Varoreri"},
        {"Voz\u00a0Varoreri", "Voz Varoreri"},             // no-break space
        {"Voz\u2003Varoreri\u2029", "Voz Varoreri"},       // em space, paragraph separator
        {"Voz\u200bVaroreri", "Voz\u200bVaroreri"},        // zero-width space is no white space
        {"ada varoreri", "ada varoreri"},
        {"O'Brien-Smith, Jr.", "O'Brien-Smith, Jr."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Person::create(PersonID::random(), c.name).fullName(), c.fullName) << c.name;
    }
}

TEST(PersonTest, RefusesEmptyNames) {
    // Strings made only of white space, including the ideographic space U+3000, count as empty and
    // fail with invalidName.
    for (const char* name : {"", "   ", " \t\r\n\u00a0\u3000"}) {
        try {
            Person::create(PersonID::random(), name);
            FAIL() << "accepted '" << name << "'";
        } catch (const PersonFailure& failure) {
            EXPECT_EQ(failure, PersonFailure::invalidName());
        }
    }
}

TEST(PersonTest, ColorIndexFromTheUpperCaseID) {
    EXPECT_EQ(personColorIndex(idOf("00000000-0000-0000-0000-000000000000")), 0);  // 1716 % 6
    EXPECT_EQ(personColorIndex(idOf("ffffffff-ffff-ffff-ffff-ffffffffffff")), 2);  // 2420 % 6
    const PersonID id = PersonID::random();
    const Person person = Person::create(id, "Ada");
    // A person's colorIndex equals personColorIndex of its id and stays within 0 to 5.
    EXPECT_EQ(person.colorIndex(), personColorIndex(id));
    EXPECT_GE(person.colorIndex(), 0);
    EXPECT_LE(person.colorIndex(), 5);
}

TEST(PersonTest, Initials) {
    struct Case {
        const char* name;
        const char* initials;
    };
    // The initials are the first letters of the first and last words, upper-cased, so the middle
    // name is skipped. A single word gives its first two characters and a single letter gives one.
    // Characters without case, such as CJK or emoji, are taken as they are.
    const Case cases[] = {
        {"Voz Varoreri", "VV"},
        {"ada", "AD"},
        {"Jean Paul Sartre", "JS"},
        {"A", "A"},
        {"\u00dfa", "SS"},                         // ß upper-cases to two letters, cut to two
        {"e\u0301mile zola", "E\u0301Z"},          // a base letter with its combining mark counts once
        {"\u00e9mile", "\u00c9M"},
        {"\U0001F600 Smile", "\U0001F600S"},
        {"\u65e5\u672c\u8a9e", "\u65e5\u672c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Person::create(PersonID::random(), c.name).initials(), c.initials) << c.name;
    }
}

TEST(PersonTest, EqualityIsCanonical) {
    const PersonID id = PersonID::random();
    // Precomposed and decomposed forms of the same name are equal, but differing letter case or a
    // different id makes two persons unequal.
    EXPECT_EQ(Person::create(id, "Ren\u00e9e"), Person::create(id, "Rene\u0301e"));
    EXPECT_NE(Person::create(id, "Ada"), Person::create(PersonID::random(), "Ada"));
    EXPECT_NE(Person::create(id, "Ada"), Person::create(id, "ada"));
}

TEST(SpeakerAssignmentTest, NormalizationKeepsTheLastPerSpeakerInOrder) {
    const PersonID p = PersonID::random(), q = PersonID::random(), r = PersonID::random();
    // As in Meeting, the last entry per speaker wins and the result is sorted by speaker number,
    // with 10 after 2.
    EXPECT_EQ(normalizedSpeakerAssignments({{SpeakerID{2}, p}, {SpeakerID{1}, q}, {SpeakerID{2}, r}}),
              (std::vector<SpeakerAssignment>{{SpeakerID{1}, q}, {SpeakerID{2}, r}}));
    EXPECT_TRUE(normalizedSpeakerAssignments({}).empty());
    EXPECT_EQ(normalizedSpeakerAssignments({{SpeakerID{10}, p}, {SpeakerID{2}, q}}),
              (std::vector<SpeakerAssignment>{{SpeakerID{2}, q}, {SpeakerID{10}, p}}));
}

TEST(SpeakerAssignmentTest, JSONForm) {
    const PersonID p = idOf("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const std::vector<SpeakerAssignment> list = {{SpeakerID{3}, p}, {SpeakerID{3}, p}};
    // Encoding writes duplicates as they are, and each personID is wrapped in an object holding
    // "rawValue".
    const std::string json = encodeJSON(list);
    EXPECT_EQ(json, R"([{"personID":{"rawValue":"6F9619FF-8B86-D011-B42D-00C04FC964FF"},"speakerID":3},)"
                    R"({"personID":{"rawValue":"6F9619FF-8B86-D011-B42D-00C04FC964FF"},"speakerID":3}])");
    EXPECT_EQ(decodeJSON<std::vector<SpeakerAssignment>>(json), list);  // duplicates kept as they stand
    // Lower-case hex decodes to the same id as upper-case.
    EXPECT_EQ(decodeJSON<PersonID>(R"({"rawValue":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})"), p);
    // Refused forms: a string or fractional speakerID, a bad UUID, a personID without its rawValue
    // wrapper, a missing personID, and an object where a list is expected.
    for (const char* bad : {R"([{"personID":{"rawValue":"6F9619FF-8B86-D011-B42D-00C04FC964FF"},"speakerID":"3"}])",
                            R"([{"personID":{"rawValue":"6F9619FF-8B86-D011-B42D-00C04FC964FF"},"speakerID":2.5}])",
                            R"([{"personID":{"rawValue":"not-a-uuid"},"speakerID":3}])",
                            R"([{"personID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","speakerID":3}])",
                            R"([{"speakerID":3}])", R"({"speakerID":3})"}) {
        EXPECT_THROW(decodeJSON<std::vector<SpeakerAssignment>>(bad), JSONDecodingError) << bad;
    }
}

} // namespace
} // namespace kestu
