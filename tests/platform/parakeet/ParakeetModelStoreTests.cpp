// The recognizer's model store: locations, presence, validity without reading weights, and
// downloads from a fake model hub on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/hub/testing/FakeModelHub.h"
#include "platform/nemo/NemoArchive.h"
#include "platform/parakeet/ParakeetRecognizer.h"
#include "support/TarArchive.h"
#include "support/TemporaryDirectory.h"

using namespace platform::parakeet;
using kestu::testing::TemporaryDirectory;
using kestu::testing::tarOf;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a path that cannot be opened yields an empty string, not an
// error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const std::string& bytes) {
    // Creating the parent folders first lets tests write a model path inside an empty store; an
    // existing file is truncated and replaced.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}


// The members of a fixture model, with `edit` applied to its configuration text.
std::vector<std::pair<std::string, std::string>> fixtureMembers(const std::string& model,
                                                                const std::function<void(std::string&)>& edit = {}) {
    // Opens the fixture from the source tree. Every member keeps its bytes and archive order, so
    // with no edit, tarOf rebuilds an archive that is still valid. Only the configuration member
    // is passed to `edit`.
    const auto archive = platform::nemo::NemoArchive::open(fs::path(KESTU_SOURCE_DIR) /
                                                           "tests/platform/parakeet/fixtures" / (model + ".nemo"));
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string& name : archive.memberNames()) {
        std::string bytes(archive.read(name).text());
        if (name.ends_with("model_config.yaml") && edit) edit(bytes);
        members.emplace_back(name, std::move(bytes));
    }
    return members;
}

void replace(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // An assertion inside a void helper returns from the helper only: the test goes on with the
    // text unedited, but already marked as failed.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

}  // namespace

TEST(ParakeetModelStore, KeepsEachModelAsModelNemoInItsRepositoryFolder) {
    // Only the root path matters for locations here; the two empty fields are not read by
    // modelFile or repositoryOf.
    const ModelStore store{"/data/ParakeetEngine", "", ""};
    const struct {
        Model model;
        std::string repository;
    } cases[] = {
        {Model::tdt110M, "nvidia/parakeet-tdt_ctc-110m"},
        {Model::tdtV2, "nvidia/parakeet-tdt-0.6b-v2"},
        {Model::tdtV3, "nvidia/parakeet-tdt-0.6b-v3"},
        {Model::tdtJapanese, "nvidia/parakeet-tdt_ctc-0.6b-ja"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repositoryOf(c.model), c.repository);
        // The local name is always model.nemo under the repository's path, whatever the archive is
        // called on the hub.
        EXPECT_EQ(modelFile(store, c.model), fs::path("/data/ParakeetEngine/models") / c.repository / "model.nemo");
    }
}

TEST(ParakeetModelStore, PresenceMeansANonEmptyArchive) {
    TemporaryDirectory dir;
    const ModelStore store{dir.path(), "", ""};
    EXPECT_FALSE(isModelPresent(store, Model::tdtV3, EncoderPrecision::float32));
    // Presence looks only for a non-empty regular file, without reading it: an empty file and a
    // folder both count as absent, and "x" counts as present.
    writeFile(modelFile(store, Model::tdtV3), "");
    EXPECT_FALSE(isModelPresent(store, Model::tdtV3, EncoderPrecision::float32));
    writeFile(modelFile(store, Model::tdtV3), "x");
    EXPECT_TRUE(isModelPresent(store, Model::tdtV3, EncoderPrecision::float32));
    EXPECT_FALSE(isModelPresent(store, Model::tdtV2, EncoderPrecision::float32));
    fs::create_directories(modelFile(store, Model::tdtV2));  // a folder in its place is not a model
    EXPECT_FALSE(isModelPresent(store, Model::tdtV2, EncoderPrecision::float32));
}

TEST(ParakeetModelStore, ADamagedArchiveIsInvalidAndAnUnreadableOneThrows) {
    TemporaryDirectory dir;
    const ModelStore store{dir.path(), "", ""};
    // Not a tar at all; a NeMo archive of another kind of model (no encoder or decoder).
    writeFile(modelFile(store, Model::tdtV3), std::string(4096, 'x'));
    // Content that cannot be this kind of model gives false. A missing file or a folder in the
    // archive's place throws instead, so "invalid" and "unreadable" stay apart.
    EXPECT_FALSE(isModelValid(store, Model::tdtV3, EncoderPrecision::float32));
    writeFile(modelFile(store, Model::tdtV2),
              readAll(fs::path(KESTU_SOURCE_DIR) / "tests/platform/nemo/fixtures/plain.nemo"));
    EXPECT_FALSE(isModelValid(store, Model::tdtV2, EncoderPrecision::float32));
    EXPECT_THROW(isModelValid(store, Model::tdt110M, EncoderPrecision::float32), RecognizerError);  // absent
    fs::create_directories(modelFile(store, Model::tdtJapanese));
    EXPECT_THROW(isModelValid(store, Model::tdtJapanese, EncoderPrecision::float32), RecognizerError);
}

TEST(ParakeetModelStore, AModelIsValidWhenConfigurationTokenizerAndTensorShapesAgree) {
    TemporaryDirectory dir;
    const ModelStore store{dir.path(), "", ""};
    const fs::path file = modelFile(store, Model::tdt110M);
    // A file is valid when the configuration, the tokenizer it names and the tensor shapes derived
    // from it agree; the weights' values are not read.
    for (const char* model : {"tiny-80", "tiny-128", "tiny-blank"}) {  // plain and gzip archives
        writeFile(file, readAll(fs::path(KESTU_SOURCE_DIR) / "tests/platform/parakeet/fixtures" / (std::string(model) + ".nemo")));
        EXPECT_TRUE(isModelValid(store, Model::tdt110M, EncoderPrecision::float32)) << model;
    }
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;
        bool valid;
    } cases[] = {
        {"rebuilt unchanged", fixtureMembers("tiny-80"), true},
        {"another width", fixtureMembers("tiny-80", [](std::string& c) { replace(c, "d_model: 16", "d_model: 32"); }), false},
        {"another kernel", fixtureMembers("tiny-80", [](std::string& c) { replace(c, "conv_kernel_size: 5", "conv_kernel_size: 7"); }), false},
        {"a vocabulary the tokenizer does not have", fixtureMembers("tiny-80", [](std::string& c) { replace(c, "vocab_size: 72", "vocab_size: 73"); }), false},
        {"a missing tokenizer", fixtureMembers("tiny-80", [](std::string& c) { replace(c, "_tokenizer.model", "_missing.model"); }), false},
        {"a configuration that is not YAML", fixtureMembers("tiny-80", [](std::string& c) { c = "a: [1,\n"; }), false},
    };
    for (const auto& c : cases) {
        writeFile(file, tarOf(c.members));
        EXPECT_EQ(isModelValid(store, Model::tdt110M, EncoderPrecision::float32), c.valid) << c.what;
    }
}

TEST(ParakeetModelStore, DownloadsTheRepositorysArchiveAndReplacesItOnlyWhenForced) {
    platform::hub::testing::FakeModelHub hub;
    hub.addFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", std::string(300000, 'a'), true);
    hub.addFile("nvidia/parakeet-tdt-0.6b-v3", "README.md", "readme", false);
    hub.addFile("nvidia/parakeet-tdt-0.6b-v3", "sub/other.nemo", "nested", false);
    // A repository whose archive was renamed: its only root .nemo is taken.
    hub.addFile("nvidia/parakeet-tdt_ctc-0.6b-ja", "ja-parakeet-tdt_ctc-0.6b.nemo", "japanese", false);
    hub.addFile("nvidia/parakeet-tdt-0.6b-v2", "README.md", "no model here", false);
    TemporaryDirectory dir;
    const ModelStore store{dir.path(), hub.baseURL(), ""};

    std::vector<double> fractions;
    // Progress fractions must never go down and must end at exactly 1.0.
    downloadModel(store, Model::tdtV3, false, EncoderPrecision::float32, [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(readAll(modelFile(store, Model::tdtV3)), std::string(300000, 'a'));
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));

    // Present and not forced: nothing is fetched.
    hub.addFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", std::string(1000, 'b'), true);
    const auto before = hub.server().requests().size();
    downloadModel(store, Model::tdtV3, false, EncoderPrecision::float32, {});
    EXPECT_EQ(hub.server().requests().size(), before);
    EXPECT_EQ(fs::file_size(modelFile(store, Model::tdtV3)), 300000u);
    downloadModel(store, Model::tdtV3, true, EncoderPrecision::float32, {});
    EXPECT_EQ(readAll(modelFile(store, Model::tdtV3)), std::string(1000, 'b'));

    downloadModel(store, Model::tdtJapanese, false, EncoderPrecision::float32, {});
    EXPECT_EQ(readAll(modelFile(store, Model::tdtJapanese)), "japanese");

    // The tdtV2 repository has no root archive, and tdt110M has no repository on this hub. Both
    // throw and leave no file that would count as present.
    EXPECT_THROW(downloadModel(store, Model::tdtV2, false, EncoderPrecision::float32, {}), RecognizerError);       // no archive
    EXPECT_THROW(downloadModel(store, Model::tdt110M, false, EncoderPrecision::float32, {}), RecognizerError);     // no repository
    EXPECT_FALSE(isModelPresent(store, Model::tdtV2, EncoderPrecision::float32));
    EXPECT_FALSE(isModelPresent(store, Model::tdt110M, EncoderPrecision::float32));

    std::stop_source stopped;
    stopped.request_stop();
    // The stop is requested before the call, so the forced download is cancelled before it
    // replaces anything.
    EXPECT_THROW(downloadModel(store, Model::tdtJapanese, true, EncoderPrecision::float32, {}, stopped.get_token()), CancelledError);
    EXPECT_EQ(readAll(modelFile(store, Model::tdtJapanese)), "japanese");  // the present archive stays
}

// --- The encoder in 8 bits -------------------------------------------------------------------

namespace {

std::string fixtureBytes(const std::string& model) {
    return readAll(fs::path(KESTU_SOURCE_DIR) / "tests/platform/parakeet/fixtures" / (model + ".nemo"));
}

void flipByte(const fs::path& file, size_t at) {
    std::string bytes = readAll(file);
    // XOR with 0x20 always changes the byte and keeps the file's size; `at` throws if the offset
    // lies past the end.
    bytes.at(at) ^= 0x20;
    writeFile(file, bytes);
}

// Each fraction reported, for checking that progress runs once from 0 to 1.
struct Progress {
    std::vector<double> fractions;
    // The handler captures `this`, so the Progress object must outlive the download that calls it.
    std::function<void(double)> handler() {
        return [this](double f) { fractions.push_back(f); };
    }
    void expectOnceFromZeroToOne() const {
        ASSERT_FALSE(fractions.empty());
        EXPECT_GE(fractions.front(), 0.0);
        // The first fraction must be below a half and the list must never go down, so progress
        // that restarts from 0 partway through, or that starts late, fails here.
        EXPECT_LT(fractions.front(), 0.5);
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    }
};

}  // namespace

TEST(ParakeetModelStore, In8BitsPresenceWantsTheArchiveAndItsEncoder) {
    TemporaryDirectory dir;
    const ModelStore store{dir.path(), "", ""};
    const struct {
        const char* archive;
        const char* encoder;
        bool present8, present32;
    } cases[] = {
        {nullptr, nullptr, false, false}, {"x", nullptr, false, true}, {nullptr, "x", false, false},
        {"x", "", false, true},           {"", "x", false, false},      {"x", "x", true, true},
    };
    for (const auto& c : cases) {
        // Removing the whole models folder between cases means each case starts with neither file.
        fs::remove_all(dir.path() / "models");
        if (c.archive) writeFile(modelFile(store, Model::tdtV3), c.archive);
        if (c.encoder) writeFile(encoderFile(store, Model::tdtV3), c.encoder);
        EXPECT_EQ(isModelPresent(store, Model::tdtV3, EncoderPrecision::int8), c.present8) << c.archive << c.encoder;
        EXPECT_EQ(isModelPresent(store, Model::tdtV3, EncoderPrecision::float32), c.present32);
    }
    // The 8-bit encoder sits beside model.nemo in the repository folder, as model.encoder-int8.
    EXPECT_EQ(encoderFile(store, Model::tdtV2), dir.path() / "models/nvidia/parakeet-tdt-0.6b-v2/model.encoder-int8");
}

TEST(ParakeetModelStore, The8BitEncoderIsValidOnlyWholeAndMadeFromThisArchive) {
    TemporaryDirectory dir;
    const ModelStore store{dir.path(), "http://127.0.0.1:1", ""};  // nothing may be fetched
    const Model m = Model::tdtV2;
    const fs::path archive = modelFile(store, m), encoder = encoderFile(store, m);
    const auto prepare = [&](const std::string& model) {
        fs::remove_all(dir.path() / "models");
        writeFile(archive, fixtureBytes(model));
        downloadModel(store, m, false, EncoderPrecision::int8, {});
        ASSERT_TRUE(isModelValid(store, m, EncoderPrecision::int8));
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        bool valid;
    };
    const Case cases[] = {
        {"unchanged", [] {}, true},
        {"a byte of the 8-bit encoder changed", [&] { flipByte(encoder, fs::file_size(encoder) / 2); }, false},
        {"the 8-bit encoder cut", [&] { fs::resize_file(encoder, fs::file_size(encoder) - 100); }, false},
        {"the 8-bit encoder of another archive",
         [&] {
             TemporaryDirectory other;
             const ModelStore otherStore{other.path(), "", ""};
             writeFile(modelFile(otherStore, m), fixtureBytes("tiny-128"));
             downloadModel(otherStore, m, false, EncoderPrecision::int8, {});
             fs::copy_file(encoderFile(otherStore, m), encoder, fs::copy_options::overwrite_existing);
         },
         false},
        {"the archive replaced by another of the same size",
         [&] {
             flipByte(archive, fs::file_size(archive) / 2);  // a weight's byte
             ASSERT_TRUE(isModelValid(store, m, EncoderPrecision::float32));
         },
         false},
        {"the archive written again unchanged",
         [&] {
             const std::string bytes = readAll(archive);
             fs::remove(archive);
             writeFile(archive, bytes);
             fs::last_write_time(archive, fs::last_write_time(archive) + std::chrono::seconds(5));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare("tiny-80");
        c.change();
        EXPECT_EQ(isModelValid(store, m, EncoderPrecision::int8), c.valid);
        // Whatever happens to the 8-bit encoder, the archive alone stays valid for float32.
        EXPECT_TRUE(isModelValid(store, m, EncoderPrecision::float32));
    }
    prepare("tiny-80");
    fs::remove(encoder);
    // With the encoder file gone, the check gives false, so it can be made again; a folder in its
    // place is unreadable and throws.
    EXPECT_FALSE(isModelValid(store, m, EncoderPrecision::int8));  // made again, not unreadable
    fs::create_directories(encoder);
    EXPECT_THROW(isModelValid(store, m, EncoderPrecision::int8), RecognizerError);
}

TEST(ParakeetModelStore, DownloadIn8BitsMakesTheEncoderAndFetchesOnlyWhatIsMissing) {
    platform::hub::testing::FakeModelHub hub;
    hub.addFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", fixtureBytes("tiny-80"), true);
    TemporaryDirectory dir;
    const ModelStore store{dir.path(), hub.baseURL(), ""};
    const Model m = Model::tdtV3;
    const fs::path archive = modelFile(store, m), encoder = encoderFile(store, m);
    const auto requests = [&] { return hub.server().requests().size(); };

    {  // Nothing there: the archive is fetched, then the encoder made.
        Progress progress;
        downloadModel(store, m, false, EncoderPrecision::int8, progress.handler());
        progress.expectOnceFromZeroToOne();
        EXPECT_TRUE(isModelPresent(store, m, EncoderPrecision::int8));
        EXPECT_TRUE(isModelValid(store, m, EncoderPrecision::int8));
        EXPECT_GT(requests(), 0u);
    }
    const std::string madeEncoder = readAll(encoder);
    const auto fetched = requests();
    const struct {
        const char* what;
        std::function<void()> damage;
        // The force flag copies what the manager does: forced when the files are present but not
        // valid, not forced when something is missing.
        bool force;  // as the manager asks: forced when the files are present but not valid
        bool fetches;
    } cases[] = {
        {"the encoder gone", [&] { fs::remove(encoder); }, false, false},
        {"the encoder damaged", [&] { flipByte(encoder, 100); }, true, false},
        {"the encoder present and good, forced", [] {}, true, false},
        {"the archive damaged", [&] { fs::resize_file(archive, fs::file_size(archive) / 2); }, true, true},
        {"the archive damaged and the encoder gone",
         [&] {
             fs::resize_file(archive, fs::file_size(archive) / 2);
             fs::remove(encoder);
         },
         false, true},
    };
    // Made from the same archive, the encoder comes out byte for byte the same.
    const auto sameArchive = [&] { return fs::last_write_time(archive); };
    const auto firstArchive = sameArchive();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        const auto before = requests();
        Progress progress;
        downloadModel(store, m, c.force, EncoderPrecision::int8, progress.handler());
        progress.expectOnceFromZeroToOne();
        EXPECT_EQ(requests() > before, c.fetches);
        EXPECT_TRUE(isModelValid(store, m, EncoderPrecision::int8));
        EXPECT_EQ(readAll(archive), fixtureBytes("tiny-80"));
        if (sameArchive() == firstArchive) EXPECT_EQ(readAll(encoder), madeEncoder);
    }
    // Present and not forced: nothing at all happens.
    const auto before = requests();
    const auto stamp = fs::last_write_time(encoder);
    // With both files present and valid and no force, there must be no request and the encoder
    // must not be rewritten.
    downloadModel(store, m, false, EncoderPrecision::int8, {});
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(fs::last_write_time(encoder), stamp);
    EXPECT_GT(fetched, 0u);

    // Stopped: the present files stay as they are.
    fs::remove(encoder);
    std::stop_source stopped;
    stopped.request_stop();
    // The stop is requested before the call. The missing encoder is not made, the archive is left
    // as it is, and no partial or temporary file remains beside it.
    EXPECT_THROW(downloadModel(store, m, false, EncoderPrecision::int8, {}, stopped.get_token()), CancelledError);
    EXPECT_FALSE(fs::exists(encoder));
    EXPECT_EQ(readAll(archive), fixtureBytes("tiny-80"));
    EXPECT_EQ(std::distance(fs::directory_iterator(archive.parent_path()), {}), 1);
}
