// The model helper reads model states in every form a view model may hand to QML, and answers
// from the meeting model's own rules.
#include "kestu/Components/ModelHelper.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QJSValue>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace {

// A state as a view model may expose it: a gadget whose kind is an enum.
class StateGadget {
    // Q_GADGET gives the class meta-object data without making it a QObject, so a QVariant can
    // carry it by value and its kind property can be read by name. Q_ENUM registers the names of
    // Kind, so the enum can be read as text as well as by number.
    Q_GADGET
    Q_PROPERTY(Kind kind MEMBER kind)
public:
    // These names match the strings that the string and map forms use: the cases expect a gadget
    // of kind downloaded to answer exactly like the string "downloaded".
    enum class Kind { downloading, failed, notDownloaded, downloaded, validating };
    Q_ENUM(Kind)
    Kind kind = Kind::notDownloaded;
};

// A snapshot gadget holding its states as a map.
class SnapshotGadget {
    Q_GADGET
    Q_PROPERTY(QVariantMap states MEMBER states)
public:
    QVariantMap states;
};

// One row of the table test: the state stored under the model's key, and the text and downloaded
// flag expected from it in each of the three forms.
struct AvailabilityCase {
    const char* name;
    QVariant state; // invalid: no entry
    QString text;
    bool downloaded;
};

// Wraps a state gadget of the given kind in a QVariant, the form a property holding a gadget hands
// over.
QVariant gadgetState(StateGadget::Kind kind) {
    StateGadget state;
    state.kind = kind;
    return QVariant::fromValue(state);
}

} // namespace

// Lets QVariant hold both gadgets by value. The macro has to be used outside any namespace, so it
// follows the anonymous namespace's closing brace.
Q_DECLARE_METATYPE(StateGadget)
Q_DECLARE_METATYPE(SnapshotGadget)

TEST(ModelHelper, availabilityInEveryForm) {
    // Only a state of kind downloaded gives an empty text and true. Validating, downloading and
    // not downloaded all read as "Not downloaded", while failed and a missing entry read as
    // "Unavailable".
    const std::vector<AvailabilityCase> cases = {
        {"name downloaded", QStringLiteral("downloaded"), "", true},
        {"name validating", QStringLiteral("validating"), "Not downloaded", false},
        {"map downloading", QVariantMap{{"kind", "downloading"}, {"progress", 0.5}}, "Not downloaded", false},
        {"map failed", QVariantMap{{"kind", "failed"}, {"message", "x"}}, "Unavailable", false},
        {"gadget downloaded", gadgetState(StateGadget::Kind::downloaded), "", true},
        {"gadget not downloaded", gadgetState(StateGadget::Kind::notDownloaded), "Not downloaded", false},
        {"gadget failed", gadgetState(StateGadget::Kind::failed), "Unavailable", false},
        {"no entry", QVariant(), "Unavailable", false},
    };
    kestu::ModelHelper helper;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap states;
        // An invalid state leaves the map empty, so the "no entry" case asks about a model that
        // the states do not mention at all.
        if (c.state.isValid()) states.insert("whisperSmall", c.state);
        SnapshotGadget snapshot;
        snapshot.states = states;
        // The same states three ways: the bare map, a map holding them under "states", and a
        // gadget whose states property holds them. Each must give the same text and flag.
        const std::vector<QVariant> forms = {
            QVariant(states),
            QVariant(QVariantMap{{"states", states}}),
            QVariant::fromValue(snapshot),
        };
        for (const auto& models : forms) {
            EXPECT_EQ(helper.availabilityText("whisperSmall", models), c.text);
            EXPECT_EQ(helper.isDownloaded("whisperSmall", models), c.downloaded);
        }
    }
}

TEST(ModelHelper, jsObjectsFromQml) {
    char name[] = "components_model_helper_tests";
    char* arguments[] = {name, nullptr};
    int count = 1;
    // QCoreApplication takes argc by reference and keeps argv, so both live as locals for the
    // whole test and argv ends in a null pointer.
    QCoreApplication application(count, arguments);
    QJSEngine engine;
    // A JavaScript object as QML would pass it: one state is an object with a kind, the other is a
    // bare string, both under states.
    const QJSValue models = engine.evaluate("({ states: { parakeetTDTv3: { kind: 'downloaded' }, whisperSmall: 'failed' } })");
    kestu::ModelHelper helper;
    EXPECT_TRUE(helper.isDownloaded("parakeetTDTv3", QVariant::fromValue(models)));
    EXPECT_EQ(helper.availabilityText("whisperSmall", QVariant::fromValue(models)), "Unavailable");
}

TEST(ModelHelper, catalogueAndLanguages) {
    kestu::ModelHelper helper;
    const QVariantList parakeet = helper.modelsInFamily("parakeet");
    // The parakeet family holds four models with parakeetTDTv3 first, and whisper holds three. An
    // unknown family gives an empty list, and an unknown model gives a null descriptor.
    ASSERT_EQ(parakeet.size(), 4);
    EXPECT_EQ(parakeet.front().toMap().value("id"), "parakeetTDTv3");
    EXPECT_EQ(helper.modelsInFamily("whisper").size(), 3);
    EXPECT_TRUE(helper.modelsInFamily("other").isEmpty());
    EXPECT_TRUE(helper.descriptor("noSuchModel").isNull());
    EXPECT_EQ(helper.descriptor("whisperSmall").toMap().value("family"), "whisper");

    EXPECT_EQ(helper.languageCount("parakeetTDTv3"), 1);
    EXPECT_EQ(helper.languageCount("noSuchModel"), 0);
    const QVariantList whisper = helper.languages("whisperLargeV3", "en_US");
    // 101 entries: "automatic", named "Automatic", comes first, ahead of the 100 others.
    ASSERT_EQ(whisper.size(), 101);
    EXPECT_EQ(whisper.front().toMap().value("id"), "automatic");
    EXPECT_EQ(whisper.front().toMap().value("name"), "Automatic");
    EXPECT_EQ(helper.languageDisplayName("de", "de_DE"), "Deutsch");
    // A code with no display name falls back to the code in capitals, as "zz" becomes "ZZ".
    EXPECT_EQ(helper.languageDisplayName("zz", "en_US"), "ZZ");
    // Qt's name of the POSIX locale stands for the process's locale, whose names ICU knows.
    EXPECT_NE(helper.languageDisplayName("en", "C"), "EN");
    // Under the "C" locale the list keeps its full length, like the en_US list.
    EXPECT_EQ(helper.languages("whisperSmall", "C").size(), 101);
}

// Runs of spaces are skipped, letters outside ASCII are capitalised as well ("émile" gives "ÉM"),
// a single word gives its first two letters, and a blank name gives an empty string.
TEST(ModelHelper, initials) {
    kestu::ModelHelper helper;
    EXPECT_EQ(helper.initials("  ada   lovelace "), "AL");
    EXPECT_EQ(helper.initials("émile"), "ÉM");
    EXPECT_EQ(helper.initials(" "), "");
}

#include "ModelHelperTests.moc"
