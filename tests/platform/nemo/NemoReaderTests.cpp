// The .nemo readers against archives laid out as NeMo writes them (generate_fixtures.py): the
// archive, its configuration, its tokenizer, and the mel front end against PyTorch.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/nemo/MelFrontEnd.h"
#include "platform/nemo/NemoArchive.h"
#include "platform/nemo/NemoConfig.h"
#include "platform/nemo/SentencePieceTokenizer.h"
#include "support/TemporaryDirectory.h"

using namespace platform::nemo;
using kestu::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

fs::path fixture(const std::string& name) { return fs::path(KESTU_SOURCE_DIR) / "tests/platform/nemo/fixtures" / name; }

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> readFloats(const fs::path& p) {
    const std::string bytes = readAll(p);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(NemoArchive, FindsTheMembersOfPlainAndGzipArchives) {
    for (const char* name : {"plain.nemo", "gzip.nemo"}) {
        SCOPED_TRACE(name);
        const NemoArchive archive = NemoArchive::open(fixture(name));
        const bool gzip = std::string(name) == "gzip.nemo";
        EXPECT_EQ(archive.compressed(), gzip);
        EXPECT_EQ(archive.memberNames().size(), 4u);
        EXPECT_EQ(archive.findMember("model_config.yaml"), "./model_config.yaml");
        EXPECT_EQ(archive.findMember("model_weights.ckpt"), "./model_weights.ckpt");
        const NemoConfig config = NemoConfig::parse(archive.configText());
        const std::string tokenizerMember = archive.resolveArtifact(config.text("tokenizer.model_path"));
        EXPECT_EQ(tokenizerMember, "./" + config.text("tokenizer.model_path").substr(5));
        EXPECT_EQ(archive.findMember("tokenizer.model"), tokenizerMember);

        const MemberData weights = archive.read("./model_weights.ckpt");
        EXPECT_EQ(weights.inPlace, !gzip);
        const auto checkpoint = archive.checkpoint();
        const auto fb = checkpoint.get("preprocessor.featurizer.fb");
        EXPECT_EQ(fb.dim(0), 1);
        EXPECT_EQ(fb.dim(2), 257);
        // The member is read where it lies in the mapped archive, but the tensor is a copy of its own:
        // the archive may change once the model is loaded.
        const auto* p = reinterpret_cast<const unsigned char*>(fb.data());
        EXPECT_FALSE(p >= weights.data && p < weights.data + weights.size);
        EXPECT_NE(errorOf([&] { archive.resolveArtifact("nemo:0000_absent.model"); }).find("has no file"),
                  std::string::npos);
        EXPECT_NE(errorOf([&] { archive.findMember(".vocab"); }).find("has no .vocab"), std::string::npos);
    }
}

TEST(NemoArchive, RefusesDamagedArchivesWithAClearErrorAndReportsUnreadableFiles) {
    TemporaryDirectory dir;
    const std::string plain = readAll(fixture("plain.nemo"));
    const std::string gzip = readAll(fixture("gzip.nemo"));
    std::string corrupt = gzip;
    for (size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 64; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    const struct {
        std::string file;
        std::string bytes;
        std::string reason = "";
    } damaged[] = {
        {"truncated.nemo", plain.substr(0, 30000)},
        {"truncated-gzip.nemo", gzip.substr(0, gzip.size() / 2)},
        {"corrupt-gzip.nemo", corrupt},
        {"text.nemo", std::string(2000, 'x')},
        {"empty.nemo", ""},
        // Found by fuzzing: the refusal of a file that is no archive at all leaked libarchive's reader.
        {"short-text.nemo", "262144", "is damaged or not a .nemo archive: "},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.file);
        std::ofstream(dir / d.file, std::ios::binary) << d.bytes;
        try {
            const NemoArchive archive = NemoArchive::open(dir / d.file);
            // A damage that the listing cannot see shows when the member is read.
            archive.checkpoint();
            ADD_FAILURE() << "accepted";
        } catch (const NemoFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(d.file), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(d.reason), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(NemoArchive::open(dir / "absent.nemo"), NemoIOError);
    EXPECT_THROW(NemoArchive::open(dir.path()), NemoIOError);
}

namespace {

// A tar written by libarchive: gzip-compressed or not, its members' declared sizes free to differ
// from the bytes given (a sparse member holds its bytes at the start, the rest a hole).
struct CraftedMember {
    std::string name;
    std::string bytes;
    int64_t declaredSize = -1;  // the length of `bytes` when negative
};

void writeArchive(const fs::path& file, bool gzip, const std::vector<CraftedMember>& members) {
    archive* a = archive_write_new();
    archive_write_set_format_pax(a);
    if (gzip) archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const CraftedMember& m : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, m.name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        const bool sparse = m.declaredSize >= 0;
        archive_entry_set_size(entry, sparse ? m.declaredSize : static_cast<int64_t>(m.bytes.size()));
        if (sparse) archive_entry_sparse_add_entry(entry, 0, static_cast<int64_t>(m.bytes.size()));
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
        ASSERT_EQ(archive_write_data(a, m.bytes.data(), m.bytes.size()), static_cast<la_ssize_t>(m.bytes.size()));
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace

// Members that declare more than a reader may hold, or more than their archive can hold, are refused
// before anything is allocated for them (or decompressed: a member that unpacks to gigabytes would
// take a minute to skip).
TEST(NemoArchive, RefusesMembersTooLargeToReadBeforeAllocatingThem) {
    TemporaryDirectory dir;
    const std::string config = "encoder: {}\n";
    const int64_t fortyGiB = int64_t(40) << 30;
    const std::string cannotHold = " bytes, more than the archive can hold";
    // 32 MiB of configuration compress to a few dozen kilobytes.
    const std::string hugeConfig = config + std::string(32u << 20, ' ');
    const struct {
        const char* file;
        bool gzip;
        std::vector<CraftedMember> members;
        std::function<void(const NemoArchive&)> read;
        const char* refused;
    } cases[] = {
        {"config-bomb.nemo", true, {{"./model_config.yaml", hugeConfig}, {"./model_weights.ckpt", "x"}},
         [](const NemoArchive& a) { a.configText(); }, "./model_config.yaml is larger than 16777216 bytes"},
        {"sparse-config.nemo", false, {{"./model_config.yaml", config, fortyGiB}, {"./model_weights.ckpt", "x"}},
         [](const NemoArchive& a) { a.configText(); }, "./model_config.yaml declares 42949672960"},
        {"sparse-tokenizer.nemo", true, {{"./model_config.yaml", config}, {"./0a1b_tokenizer.model", "x", fortyGiB}},
         [](const NemoArchive& a) { a.read(a.resolveArtifact("nemo:0a1b_tokenizer.model")); },
         "./0a1b_tokenizer.model declares 42949672960"},
        {"sparse-weights.nemo", false, {{"./model_config.yaml", config}, {"./model_weights.ckpt", "PK", fortyGiB}},
         [](const NemoArchive& a) { a.checkpoint(); }, "./model_weights.ckpt declares 42949672960"},
        // 3 GiB of zero weights: a tar compressed twice into 8 KB, and a sparse one of 10 KB.
        {"gzip-twice-3gib.nemo", true, {}, [](const NemoArchive& a) { a.checkpoint(); },
         "model_weights.ckpt declares 3221225472"},
        {"sparse-3gib.nemo", false, {}, [](const NemoArchive& a) { a.checkpoint(); }, "model_weights.ckpt declares 3221225472"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = c.members.empty() ? fixture(c.file) : dir / c.file;
        if (!c.members.empty()) writeArchive(file, c.gzip, c.members);
        ASSERT_LT(fs::file_size(file), 1u << 20);
        const std::string refused = std::string(c.refused).find(" declares ") != std::string::npos
                                        ? c.refused + cannotHold
                                        : std::string(c.refused);
        try {
            c.read(NemoArchive::open(file));
            ADD_FAILURE() << "read";
        } catch (const NemoFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(refused), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "failed otherwise: " << e.what();
        }
    }
}

// Weights that must be decompressed are bounded by what their tensors can need, told by the
// tensor list that torch.save writes first: 16 MiB of weights in a gzip archive of some 40 KB (within
// what such an archive can honestly hold) are refused after their first megabyte when they are no
// checkpoint at all, or begin with another entry, or when their tensors need some 130 KB. The same
// checkpoint unpadded still loads.
TEST(NemoArchive, RefusesCompressedWeightsLargerThanTheirTensorsNeed) {
    TemporaryDirectory dir;
    const NemoArchive real = NemoArchive::open(fixture("gzip.nemo"));
    const std::string config(real.read(real.findMember("model_config.yaml")).text());
    const std::string checkpoint(real.read(real.findMember("model_weights.ckpt")).text());
    const std::string zeros(16u << 20, '\0');
    const struct {
        const char* file;
        std::string weights;
        const char* refused;  // nothing: it loads
    } cases[] = {
        {"zero-weights.nemo", zeros, "it does not begin with a zip entry"},
        {"padded-weights.nemo", checkpoint + zeros,
         "model_weights.ckpt declares 16911937 bytes, more than its tensors can need"},
        {"not-pickle-first.nemo", checkpoint.substr(checkpoint.find("PK\x03\x04", 4)) + zeros,
         "its first entry is model_weights/data/0, not data.pkl"},
        {"honest.nemo", checkpoint, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir / c.file;
        writeArchive(file, true, {{"./model_config.yaml", config}, {"./model_weights.ckpt", c.weights}});
        ASSERT_LT(fs::file_size(file), 100u << 10);
        const NemoArchive archive = NemoArchive::open(file);
        const std::string error = errorOf([&] { archive.checkpoint(); });
        if (!c.refused) {
            EXPECT_EQ(error, "no error");
            EXPECT_EQ(archive.checkpoint().names(), real.checkpoint().names());
            continue;
        }
        EXPECT_NE(error.find(c.refused), std::string::npos) << error;
    }
}

TEST(NemoConfig, GivesTypedValuesAndNamesTheKeyInErrors) {
    const NemoConfig config = NemoConfig::parse(
        "sample_rate: 16000\n"
        "preprocessor:\n  window_size: 0.025\n  n_fft: 512\n  normalize: per_feature\n  pad_to: 0\n  dither: null\n"
        "encoder:\n  use_bias: false\n  att_context_size: [-1, -1]\n"
        "labels: ['a', 'b', '▁c']\n");
    EXPECT_EQ(config.integer("sample_rate"), 16000);
    EXPECT_DOUBLE_EQ(config.number("preprocessor.window_size"), 0.025);
    EXPECT_DOUBLE_EQ(config.number("preprocessor.n_fft"), 512.0);
    EXPECT_EQ(config.text("preprocessor.normalize"), "per_feature");
    EXPECT_FALSE(config.boolean("encoder.use_bias"));
    EXPECT_EQ(config.integers("encoder.att_context_size"), (std::vector<int64_t>{-1, -1}));
    EXPECT_EQ(config.texts("labels"), (std::vector<std::string>{"a", "b", "▁c"}));
    EXPECT_FALSE(config.has("preprocessor.dither"));
    EXPECT_TRUE(config.isNull("preprocessor.dither"));
    EXPECT_FALSE(config.isNull("preprocessor.absent"));
    EXPECT_EQ(config.integer("preprocessor.features", 64), 64);
    EXPECT_EQ(config.integer("preprocessor.pad_to", 16), 0);
    EXPECT_EQ(config.section("encoder").integers("att_context_size").size(), 2u);

    const struct {
        std::function<void()> read;
        std::string message;
    } errors[] = {
        {[&] { config.integer("preprocessor.window_size"); }, "preprocessor.window_size is not an integer"},
        {[&] { config.boolean("preprocessor.normalize"); }, "preprocessor.normalize is not true or false"},
        {[&] { config.integer("encoder.d_model"); }, "no value for encoder.d_model"},
        {[&] { config.integer("encoder.d_model.x"); }, "no value for encoder.d_model.x"},
        {[&] { config.integers("labels"); }, "labels is not a list of integers"},
        {[&] { config.number("encoder"); }, "encoder is not a number"},
        {[&] { config.integer("preprocessor.normalize", 3); }, "preprocessor.normalize is not an integer"},
        {[&] { config.section("encoder").integer("n_layers"); }, "no value for encoder.n_layers"},
        {[&] { NemoConfig::parse("a: [1, 2\n"); }, "not valid YAML"},
        {[&] { NemoConfig::parse("- 1\n- 2\n"); }, "does not hold a mapping"},
    };
    for (const auto& e : errors) {
        try {
            e.read();
            ADD_FAILURE() << "no error for " << e.message;
        } catch (const NemoFormatError& error) {
            EXPECT_NE(std::string(error.what()).find(e.message), std::string::npos) << error.what();
        }
    }
}

TEST(MelFrontEnd, MatchesNeMoFeaturesComputedByPyTorch) {
    const std::vector<float> audio = readFloats(fixture("audio.f32"));
    const struct {
        const char* name;
        int melBins, windowLength, nFFT;
        FeatureNormalization normalization;
        double logGuard;
    } variants[] = {
        {"plain", 80, 400, 512, FeatureNormalization::perFeature, 1.0 / (1 << 24)},
        {"gzip", 128, 320, 512, FeatureNormalization::none, 1e-6},
        {"odd-fft", 64, 400, 400, FeatureNormalization::perFeature, 1.0 / (1 << 24)},  // not a power of two
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        const NemoArchive archive = NemoArchive::open(fixture(std::string(v.name) + ".nemo"));
        const MelSettings settings = MelSettings::fromConfig(NemoConfig::parse(archive.configText()));
        EXPECT_EQ(settings.melBins, v.melBins);
        EXPECT_EQ(settings.windowLength, v.windowLength);
        EXPECT_EQ(settings.hopLength, 160);
        EXPECT_EQ(settings.nFFT, v.nFFT);
        EXPECT_EQ(settings.normalization, v.normalization);
        EXPECT_DOUBLE_EQ(settings.logGuard, v.logGuard);
        EXPECT_EQ(settings.padTo, 0);
        const MelFrontEnd frontEnd = MelFrontEnd::fromCheckpoint(settings, archive.checkpoint());

        const auto logMel = frontEnd.logMel(audio);
        const auto features = frontEnd.features(audio);
        const std::vector<float> refLogMel = readFloats(fixture(std::string(v.name) + ".logmel.f32"));
        const std::vector<float> refFeatures = readFloats(fixture(std::string(v.name) + ".features.f32"));
        const int64_t frames = static_cast<int64_t>(audio.size()) / 160;
        ASSERT_EQ(logMel.shape(), (std::vector<int64_t>{v.melBins, frames}));
        ASSERT_EQ(static_cast<size_t>(logMel.size()), refLogMel.size());
        ASSERT_EQ(static_cast<size_t>(features.size()), refFeatures.size());
        double worstRaw = 0, worstNormalised = 0;
        for (size_t i = 0; i < refLogMel.size(); ++i) {
            worstRaw = std::max(worstRaw, std::abs(double(logMel[int64_t(i)]) - refLogMel[i]));
            worstNormalised = std::max(worstNormalised, std::abs(double(features[int64_t(i)]) - refFeatures[i]));
        }
        RecordProperty(std::string(v.name) + "_worst_raw", std::to_string(worstRaw));
        std::printf("%s: worst raw %.3g, normalised %.3g\n", v.name, worstRaw, worstNormalised);
        EXPECT_LE(worstRaw, 2e-4);
        // Normalising divides by each bin's spread, which magnifies float32 rounding.
        EXPECT_LE(worstNormalised, 1e-3);
    }
}

// The transform takes its first stages apart for short and long groups (and, on AVX-512, the first
// three in registers): at every power of two, with a plain window and an identity filterbank, each
// frame's power is that of a direct transform of its samples.
TEST(MelFrontEnd, ThePowerIsThatOfADirectTransformAtEverySize) {
    for (int nfft : {2, 4, 8, 16, 32, 64, 512}) {
        SCOPED_TRACE("n_fft " + std::to_string(nfft));
        MelSettings s;
        s.nFFT = nfft;
        s.windowLength = nfft;
        s.hopLength = std::max(1, nfft / 2);
        s.melBins = nfft / 2 + 1;
        s.log = false;
        s.preemphasis = 0;
        s.normalization = FeatureNormalization::none;
        const int bins = nfft / 2 + 1;
        platform::inference::Tensor filterbank({bins, bins});
        for (int i = 0; i < bins * bins; ++i) filterbank.data()[i] = i % (bins + 1) == 0 ? 1.0f : 0.0f;
        platform::inference::Tensor window({nfft});
        for (int i = 0; i < nfft; ++i) window.data()[i] = 1.0f;
        const MelFrontEnd frontEnd(s, filterbank, window);
        std::vector<float> x(static_cast<size_t>(nfft * 6));
        for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i * i % 101)) - 0.2f;
        const auto power = frontEnd.logMel(x);
        const int64_t frames = power.dim(1);
        ASSERT_GT(frames, 2);
        for (int64_t r = 0; r < frames; ++r) {
            for (int k = 0; k < bins; ++k) {
                std::complex<double> sum = 0;
                for (int j = 0; j < nfft; ++j) {
                    const int64_t at = r * s.hopLength - nfft / 2 + j;  // centred, zeros outside
                    const double v = at >= 0 && at < static_cast<int64_t>(x.size()) ? x[static_cast<size_t>(at)] : 0.0;
                    sum += v * std::polar(1.0, -2.0 * M_PI * k * j / nfft);
                }
                const double want = std::norm(sum);
                ASSERT_NEAR(power[k * frames + r], want, 1e-6 * std::max(1.0, want)) << "frame " << r << ", bin " << k;
            }
        }
    }
}

// A recording held in 16 bits is read a block of frames at a time: its log-mel is that of the
// floats it stands for, to the bit, across the blocks and at both ends, with the FFT (a power of two)
// and with the transform as a product.
TEST(MelFrontEnd, SixteenBitSamplesGiveTheLogMelOfTheirFloatValues) {
    std::vector<std::int16_t> pcm(16000 * 25 + 77);
    uint32_t state = 5;
    for (size_t i = 0; i < pcm.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000;
        pcm[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 0.7 * t) +
                                           static_cast<double>(state >> 20) - 2048);
    }
    std::vector<float> floats;
    platform::inference::AudioSamples(pcm).floats(floats);
    for (const char* variant : {"plain", "odd-fft"}) {
        SCOPED_TRACE(variant);
        const NemoArchive archive = NemoArchive::open(fixture(std::string(variant) + ".nemo"));
        const MelSettings settings = MelSettings::fromConfig(NemoConfig::parse(archive.configText()));
        const MelFrontEnd frontEnd = MelFrontEnd::fromCheckpoint(settings, archive.checkpoint());
        const auto fromFloats = frontEnd.logMel(floats);
        const auto fromPcm = frontEnd.logMel(pcm);
        ASSERT_EQ(fromPcm.shape(), fromFloats.shape());
        ASSERT_GT(fromPcm.dim(1), 2048);  // three blocks
        for (int64_t i = 0; i < fromPcm.size(); ++i) ASSERT_EQ(fromPcm[i], fromFloats[i]) << i;
    }
}

TEST(MelFrontEnd, CountsOnlyValidFramesAndPadsWithThePadValue) {
    const NemoArchive archive = NemoArchive::open(fixture("plain.nemo"));
    MelSettings settings = MelSettings::fromConfig(NemoConfig::parse(archive.configText()));
    settings.padValue = -7.0f;
    const MelFrontEnd frontEnd = MelFrontEnd::fromCheckpoint(settings, archive.checkpoint());
    for (const auto& [samples, frames] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {159, 0}, {160, 1}, {16000, 100}, {16159, 100}}) {
        EXPECT_EQ(frontEnd.frameCount(samples), frames) << samples;
        EXPECT_EQ(frontEnd.logMel(std::vector<float>(static_cast<size_t>(samples), 0.1f)).dim(1), frames) << samples;
    }
    // One frame has no spread: NeMo leaves it at zero after normalising.
    auto one = frontEnd.features(std::vector<float>(200, 0.3f));
    ASSERT_EQ(one.dim(1), 1);
    for (int64_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], 0.0f);
    const auto padded = frontEnd.padded(one, 4);
    EXPECT_EQ(padded.shape(), (std::vector<int64_t>{80, 4}));
    EXPECT_EQ(padded[0], 0.0f);
    EXPECT_EQ(padded[3], -7.0f);
    // Shapes that do not fit the settings are refused.
    settings.melBins = 64;
    EXPECT_THROW(MelFrontEnd::fromCheckpoint(settings, archive.checkpoint()), NemoFormatError);
    EXPECT_THROW(MelSettings::fromConfig(NemoConfig::parse("preprocessor:\n  frame_splicing: 3\n")), NemoFormatError);
    EXPECT_THROW(MelSettings::fromConfig(NemoConfig::parse("preprocessor:\n  normalize: all_features\n")), NemoFormatError);
    EXPECT_EQ(MelSettings::fromConfig(NemoConfig::parse("preprocessor:\n  normalize: null\n  preemph: null\n")).normalization,
              FeatureNormalization::none);
    EXPECT_EQ(MelSettings::fromConfig(NemoConfig::parse("preprocessor:\n  preemph: null\n")).preemphasis, 0.0);
}

// Sizes beyond an int were truncated (2^32 + 512 read as 512) or, for the window products,
// converted with undefined behaviour; a large n_fft that is not a power of two sized a basis of
// n_fft^2 doubles.
TEST(MelFrontEnd, RefusesSizesOutOfRangeWithTheirReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"window_size: 1.0e+300", "preprocessor.window_size and window_stride are out of range"},
        {"window_stride: -1.0e+300", "preprocessor.window_size and window_stride are out of range"},
        {"window_size: .inf", "preprocessor.window_size and window_stride are out of range"},
        {"n_fft: 4294967808", "preprocessor.n_fft is out of range"},
        {"features: 4294967376", "preprocessor.features is out of range"},
        {"sample_rate: 4294983296", "preprocessor.sample_rate is out of range"},
        {"pad_to: -4294967296", "preprocessor.pad_to is out of range"},
        // An 18-KB archive with this size and a 1x4096 filterbank made the front end take 537 MB.
        {"n_fft: 8191", "preprocessor.n_fft above 2048 must be a power of two"},
        {"window_size: 0.00001", "preprocessor.window_size and window_stride must be positive"},
        // A window of 2^31 - 1 samples without n_fft doubled the derived size past an int.
        {"window_size: 134217.7279", "preprocessor.n_fft does not fit the window"},
    };
    for (const auto& [line, reason] : cases) {
        try {
            MelSettings::fromConfig(NemoConfig::parse("preprocessor:\n  " + line + "\n"));
            ADD_FAILURE() << line << " was accepted";
        } catch (const NemoFormatError& e) {
            EXPECT_EQ(std::string(e.what()), "model_config.yaml: " + reason) << line;
        }
    }
}

TEST(SentencePieceTokenizer, LoadsTheArchivesTokenizerFromMemory) {
    const NemoArchive archive = NemoArchive::open(fixture("gzip.nemo"));
    const NemoConfig config = NemoConfig::parse(archive.configText());
    const MemberData bytes = archive.read(archive.resolveArtifact(config.text("tokenizer.model_path")));
    const SentencePieceTokenizer tokenizer = SentencePieceTokenizer::fromBytes(bytes.text());
    EXPECT_EQ(tokenizer.size(), 48);
    EXPECT_TRUE(tokenizer.isSpecial(0));  // <unk>
    const std::vector<int> ids = tokenizer.encode("hello world");
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(tokenizer.decode(ids), "hello world");
    EXPECT_EQ(tokenizer.piece(ids[0]).rfind("\xE2\x96\x81", 0), 0u);  // "▁" starts a word
    EXPECT_EQ(tokenizer.id(tokenizer.piece(ids[0])), ids[0]);
    EXPECT_EQ(tokenizer.id("no such piece"), -1);
    EXPECT_THROW(tokenizer.piece(48), std::out_of_range);
    EXPECT_THROW(SentencePieceTokenizer::fromBytes("not a model"), NemoFormatError);
}

// Found by fuzzing: a model with a piece holding a NUL character ended the process inside
// libsentencepiece (an exception escaping its trie builder); it is refused before.
TEST(SentencePieceTokenizer, RefusesDamagedModelsWithTheirReason) {
    const struct {
        std::string bytes;
        std::string message;
    } damaged[] = {
        {std::string("\x0a\x0e\x0a\x05\xc4\x80\x6e\x6b\x3e\x15\x00\x00\x00\x00\x18\x02\x0a\x0b\x0a\x04\xf2\x96\x81"
                     "\x77\x15\x00\x00\x00\x6a\x0a\x09\x0a\x02\x00\x6e\x15\x69\x00\x80\xbf\x0a\x09\x0a\x02\x6f"
                     "\x64\x15\x00\x79\x12\x00",
                     51),
         "The tokenizer could not be loaded: a piece holds a NUL character"},
    };
    for (const auto& d : damaged) {
        try {
            SentencePieceTokenizer::fromBytes(d.bytes);
            ADD_FAILURE() << "accepted: " << d.message;
        } catch (const NemoFormatError& error) {
            EXPECT_EQ(error.what(), d.message);
        }
    }
}
