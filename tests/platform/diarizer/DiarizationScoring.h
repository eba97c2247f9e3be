// Scoring a diarization against a reference: the diarization error rate with a forgiveness collar
// around the reference's boundaries, the cosine between two embeddings, and readers for the committed meeting (16-bit PCM WAV) and
// its reference (RTTM lines).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace diarizer_test {

struct LabelledSpan {
    double start = 0, end = 0;
    std::string label;
};

struct ErrorRate {
    double missed = 0, falseAlarm = 0, confusion = 0, scored = 0;  // seconds
    double rate() const { return scored > 0 ? (missed + falseAlarm + confusion) / scored : 0.0; }
};

// The diarization error rate on a 1-ms grid. Time within `collar` seconds of a reference segment's
// start or end is not scored. Hypothesis labels map one to one onto reference labels so that the
// mapped overlap is largest (an exhaustive search: meetings have few speakers).
inline ErrorRate diarizationErrorRate(const std::vector<LabelledSpan>& reference,
                                      const std::vector<LabelledSpan>& hypothesis, double collar) {
    constexpr double step = 0.001;
    double last = 0;
    for (const auto* list : {&reference, &hypothesis})
        for (const LabelledSpan& s : *list) last = std::max(last, s.end);
    const auto frames = static_cast<size_t>(std::ceil(last / step)) + 1;
    std::map<std::string, int> refIndex, hypIndex;
    for (const LabelledSpan& s : reference) refIndex.emplace(s.label, static_cast<int>(refIndex.size()));
    for (const LabelledSpan& s : hypothesis) hypIndex.emplace(s.label, static_cast<int>(hypIndex.size()));
    const auto activity = [&](const std::vector<LabelledSpan>& spans, std::map<std::string, int>& index) {
        std::vector<std::vector<char>> active(index.size(), std::vector<char>(frames, 0));
        for (const LabelledSpan& s : spans)
            for (size_t f = 0; f < frames; ++f) {
                const double t = (static_cast<double>(f) + 0.5) * step;
                if (t >= s.start && t < s.end) active[static_cast<size_t>(index[s.label])][f] = 1;
            }
        return active;
    };
    const auto ref = activity(reference, refIndex);
    const auto hyp = activity(hypothesis, hypIndex);
    std::vector<char> scored(frames, 1);
    for (const LabelledSpan& s : reference)
        for (double edge : {s.start, s.end})
            for (size_t f = 0; f < frames; ++f)
                if (std::fabs((static_cast<double>(f) + 0.5) * step - edge) < collar) scored[f] = 0;

    // overlap[r][h]: scored time both are active.
    std::vector<std::vector<double>> overlap(ref.size(), std::vector<double>(hyp.size(), 0.0));
    for (size_t r = 0; r < ref.size(); ++r)
        for (size_t h = 0; h < hyp.size(); ++h)
            for (size_t f = 0; f < frames; ++f) overlap[r][h] += scored[f] && ref[r][f] && hyp[h][f] ? step : 0.0;
    double best = 0;
    std::vector<char> used(hyp.size(), 0);
    std::function<void(size_t, double)> search = [&](size_t r, double sum) {
        if (r == ref.size()) {
            best = std::max(best, sum);
            return;
        }
        search(r + 1, sum);  // this reference speaker maps to no hypothesis label
        for (size_t h = 0; h < hyp.size(); ++h)
            if (!used[h]) {
                used[h] = 1;
                search(r + 1, sum + overlap[r][h]);
                used[h] = 0;
            }
    };
    search(0, 0.0);

    ErrorRate e;
    double bothActive = 0;
    for (size_t f = 0; f < frames; ++f) {
        if (!scored[f]) continue;
        int nRef = 0, nHyp = 0;
        for (const auto& a : ref) nRef += a[f];
        for (const auto& a : hyp) nHyp += a[f];
        e.scored += nRef * step;
        e.missed += std::max(0, nRef - nHyp) * step;
        e.falseAlarm += std::max(0, nHyp - nRef) * step;
        bothActive += std::min(nRef, nHyp) * step;
    }
    e.confusion = std::max(0.0, bothActive - best);
    return e;
}

inline size_t speakerCount(const std::vector<LabelledSpan>& spans) {
    std::set<std::string> labels;
    for (const LabelledSpan& s : spans) labels.insert(s.label);
    return labels.size();
}

// "SPEAKER <file> <channel> <start> <duration> <NA> <NA> <label> ..." lines.
inline std::vector<LabelledSpan> readRttm(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<LabelledSpan> spans;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string type, name, channel, ortho, kind, label;
        double start = 0, duration = 0;
        if (!(fields >> type >> name >> channel >> start >> duration >> ortho >> kind >> label) || type != "SPEAKER")
            continue;
        spans.push_back({start, start + duration, label});
    }
    return spans;
}

// The samples of a mono 16-bit PCM WAV file, scaled to [-1, 1).
inline std::vector<float> readWav16(const std::filesystem::path& file, int& sampleRate) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
        return v;
    };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error(file.string() + " is not a WAV file");
    bool format = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = u32(at + 4);
        if (id == "fmt ") {
            const uint32_t kindAndChannels = u32(at + 8);
            sampleRate = static_cast<int>(u32(at + 12));
            if (kindAndChannels != 0x00010001u || (u32(at + 20) >> 16) != 16)
                throw std::runtime_error(file.string() + " is not mono 16-bit PCM");
            format = true;
        } else if (id == "data" && format) {
            std::vector<float> samples(std::min(size, bytes.size() - at - 8) / 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                int16_t v = 0;
                std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);  // little-endian, as the machine
                samples[i] = static_cast<float>(v) / 32768.0f;
            }
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error(file.string() + " has no samples");
}

// The cosine of the angle between a[0, n) and b[0, n), in double.
inline double cosine(const float* a, const float* b, int64_t n) {
    double dot = 0, na = 0, nb = 0;
    for (int64_t k = 0; k < n; ++k) {
        dot += static_cast<double>(a[k]) * b[k];
        na += static_cast<double>(a[k]) * a[k];
        nb += static_cast<double>(b[k]) * b[k];
    }
    return dot / std::sqrt(na * nb);
}

}  // namespace diarizer_test
