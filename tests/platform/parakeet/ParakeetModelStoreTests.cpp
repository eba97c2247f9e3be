// The recognizer's model store: locations, presence, validity without reading weights, and
// downloads from a fake model hub on 127.0.0.1.

#include <gtest/gtest.h>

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

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}


// The members of a fixture model, with `edit` applied to its configuration text.
std::vector<std::pair<std::string, std::string>> fixtureMembers(const std::string& model,
                                                                const std::function<void(std::string&)>& edit = {}) {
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
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

}  // namespace

TEST(ParakeetModelStore, KeepsEachModelAsModelNemoInItsRepositoryFolder) {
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
        EXPECT_EQ(modelFile(store, c.model), fs::path("/data/ParakeetEngine/models") / c.repository / "model.nemo");
    }
}

TEST(ParakeetModelStore, PresenceMeansANonEmptyArchive) {
    TemporaryDirectory dir;
    const ModelStore store{dir.path(), "", ""};
    EXPECT_FALSE(isModelPresent(store, Model::tdtV3));
    writeFile(modelFile(store, Model::tdtV3), "");
    EXPECT_FALSE(isModelPresent(store, Model::tdtV3));
    writeFile(modelFile(store, Model::tdtV3), "x");
    EXPECT_TRUE(isModelPresent(store, Model::tdtV3));
    EXPECT_FALSE(isModelPresent(store, Model::tdtV2));
    fs::create_directories(modelFile(store, Model::tdtV2));  // a folder in its place is not a model
    EXPECT_FALSE(isModelPresent(store, Model::tdtV2));
}

TEST(ParakeetModelStore, ADamagedArchiveIsInvalidAndAnUnreadableOneThrows) {
    TemporaryDirectory dir;
    const ModelStore store{dir.path(), "", ""};
    // Not a tar at all; a NeMo archive of another kind of model (no encoder or decoder).
    writeFile(modelFile(store, Model::tdtV3), std::string(4096, 'x'));
    EXPECT_FALSE(isModelValid(store, Model::tdtV3));
    writeFile(modelFile(store, Model::tdtV2),
              readAll(fs::path(KESTU_SOURCE_DIR) / "tests/platform/nemo/fixtures/plain.nemo"));
    EXPECT_FALSE(isModelValid(store, Model::tdtV2));
    EXPECT_THROW(isModelValid(store, Model::tdt110M), RecognizerError);  // absent
    fs::create_directories(modelFile(store, Model::tdtJapanese));
    EXPECT_THROW(isModelValid(store, Model::tdtJapanese), RecognizerError);
}

TEST(ParakeetModelStore, AModelIsValidWhenConfigurationTokenizerAndTensorShapesAgree) {
    TemporaryDirectory dir;
    const ModelStore store{dir.path(), "", ""};
    const fs::path file = modelFile(store, Model::tdt110M);
    for (const char* model : {"tiny-80", "tiny-128", "tiny-blank"}) {  // plain and gzip archives
        writeFile(file, readAll(fs::path(KESTU_SOURCE_DIR) / "tests/platform/parakeet/fixtures" / (std::string(model) + ".nemo")));
        EXPECT_TRUE(isModelValid(store, Model::tdt110M)) << model;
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
        EXPECT_EQ(isModelValid(store, Model::tdt110M), c.valid) << c.what;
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
    downloadModel(store, Model::tdtV3, false, [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(readAll(modelFile(store, Model::tdtV3)), std::string(300000, 'a'));
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));

    // Present and not forced: nothing is fetched.
    hub.addFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", std::string(1000, 'b'), true);
    const auto before = hub.server().requests().size();
    downloadModel(store, Model::tdtV3, false, {});
    EXPECT_EQ(hub.server().requests().size(), before);
    EXPECT_EQ(fs::file_size(modelFile(store, Model::tdtV3)), 300000u);
    downloadModel(store, Model::tdtV3, true, {});
    EXPECT_EQ(readAll(modelFile(store, Model::tdtV3)), std::string(1000, 'b'));

    downloadModel(store, Model::tdtJapanese, false, {});
    EXPECT_EQ(readAll(modelFile(store, Model::tdtJapanese)), "japanese");

    EXPECT_THROW(downloadModel(store, Model::tdtV2, false, {}), RecognizerError);       // no archive
    EXPECT_THROW(downloadModel(store, Model::tdt110M, false, {}), RecognizerError);     // no repository
    EXPECT_FALSE(isModelPresent(store, Model::tdtV2));
    EXPECT_FALSE(isModelPresent(store, Model::tdt110M));

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(downloadModel(store, Model::tdtJapanese, true, {}, stopped.get_token()), CancelledError);
    EXPECT_EQ(readAll(modelFile(store, Model::tdtJapanese)), "japanese");  // the present archive stays
}
