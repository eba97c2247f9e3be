#include "platform/diarizer/OfflineDiarizer.h"
#include "platform/files/PrivateFiles.h"

#include <algorithm>
#include <exception>
#include <cmath>
#include <optional>
#include <system_error>

#include "platform/hub/HubClient.h"
#include "platform/inference/FreedMemory.h"
#include "platform/inference/StepClock.h"

namespace platform::diarizer {

ModelSource sourceOf(ModelKind kind) {
    switch (kind) {
        case ModelKind::voiceActivity:
            return {"nvidia/Frame_VAD_Multilingual_MarbleNet_v2.0", "frame_vad_multilingual_marblenet_v2.0.nemo"};
        case ModelKind::speakerEmbedding:
            return {"nvidia/speakerverification_en_titanet_large", "speakerverification_en_titanet_large.nemo"};
    }
    throw std::invalid_argument("unknown model");
}

std::filesystem::path modelFile(const ModelStore& store, ModelKind kind) {
    return hub::HubClient::repositoryFolder(store.root, sourceOf(kind).repository) / "model.nemo";
}

namespace {

void fetch(const ModelStore& store, ModelKind kind, std::stop_token stop) {
    const ModelSource source = sourceOf(kind);
    const std::filesystem::path file = modelFile(store, kind);
    try {
        files::createPrivateFolders(file.parent_path());
        hub::HubSettings settings;
        settings.baseAddress = store.hubBaseURL;
        hub::HubClient(settings).downloadFile(source.repository, source.fileName, file, {}, stop);
    } catch (const hub::HubError& e) {
        // The hub's failure stays inside, for callers that tell its kinds apart.
        std::throw_with_nested(
            DiarizerError("Could not download the diarizer model " + source.repository + ": " + e.what()));
    } catch (const std::filesystem::filesystem_error& e) {
        throw DiarizerError("Could not store the diarizer model " + source.repository + ": " + e.what());
    }
}

template <class Network>
std::shared_ptr<const Network> loadOne(const ModelStore& store, ModelKind kind, std::stop_token stop) {
    const std::filesystem::path file = modelFile(store, kind);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) || std::filesystem::file_size(file, ec) == 0) fetch(store, kind, stop);
    try {
        return Network::loadArchive(file);
    } catch (const std::exception&) {
        // A damaged or partial archive: fetch it once more.
    }
    std::filesystem::remove(file, ec);
    fetch(store, kind, stop);
    try {
        return Network::loadArchive(file);
    } catch (const std::exception& e) {
        throw DiarizerError("The diarizer model " + sourceOf(kind).repository + " is damaged: " + e.what());
    }
}

}  // namespace

Models loadModels(const ModelStore& store, std::stop_token stop) {
    Models models;
    models.voiceActivity = loadOne<FrameVadNetwork>(store, ModelKind::voiceActivity, stop);
    models.speakerEmbedding = loadOne<SpeakerEmbeddingNetwork>(store, ModelKind::speakerEmbedding, stop);
    return models;
}

OfflineDiarizer::OfflineDiarizer(Configuration configuration) : configuration_(std::move(configuration)) {
    // NeMo's parse_scale_configs: scales from the longest window and shift to the shortest, each
    // window longer than its shift.
    const std::vector<Scale>& scales = configuration_.windows.scales;
    if (scales.empty()) throw std::invalid_argument("the diarizer needs at least one scale");
    for (size_t i = 0; i < scales.size(); ++i) {
        if (!(scales[i].windowSeconds > scales[i].shiftSeconds) || !(scales[i].shiftSeconds > 0))
            throw std::invalid_argument("each scale's window must be longer than its shift");
        if (i > 0 && (scales[i].windowSeconds > scales[i - 1].windowSeconds ||
                      scales[i].shiftSeconds > scales[i - 1].shiftSeconds))
            throw std::invalid_argument("the scales must run from the longest to the shortest");
    }
}

void OfflineDiarizer::setModels(Models models) { models_ = std::move(models); }

std::vector<SpeakerSegment> OfflineDiarizer::process(inference::AudioSamples samples, std::stop_token stop,
                                                     const std::function<void(double)>& progress) const {
    if (!models_.voiceActivity || !models_.speakerEmbedding) throw DiarizerError("The diarizer has no models");
    const auto cancelled = [&] {
        if (stop.stop_requested()) throw DiarizerError("The diarization was cancelled");
    };
    const double rate = models_.speakerEmbedding->sampleRate();
    const double total = static_cast<double>(samples.size()) / rate;

    std::vector<TimeSpan> regions;
    if (configuration_.treatAllAsSpeech) {
        if (total > 0) regions.push_back({0.0, total});
    } else {
        const inference::EngineStepTimer step(inference::EngineStep::voiceActivity);
        const std::vector<float> p = models_.voiceActivity->probabilities(samples, configuration_.vadChunkFrames);
        VadSettings vad = configuration_.voiceActivity;
        vad.frameSeconds = models_.voiceActivity->frameSeconds();
        regions = speechRegions(p, vad, total);
    }
    cancelled();
    const std::vector<Scale>& scaleSettings = configuration_.windows.scales;
    std::vector<std::vector<EmbeddingWindow>> windows;
    for (const Scale& scale : scaleSettings)
        windows.push_back(embeddingWindows(regions, scale, configuration_.windows.minWindowSeconds));
    if (windows.back().empty()) return {};
    const auto report = [&](double share) {
        if (progress) progress(share);
    };
    report(0);
    size_t windowCount = 0;
    for (const auto& scaleWindows : windows) windowCount += scaleWindows.size();

    // Each window is read as NeMo's audio loader reads it: from sample int(start * rate), int(duration *
    // rate) samples. The embedder runs windows of one length together, whatever their scale.
    const int64_t size = models_.speakerEmbedding->embeddingSize();
    std::vector<ScaleEmbeddings> scales(scaleSettings.size());
    struct Place {
        size_t scale, window;
        int64_t first, length;
    };
    std::vector<Place> places;
    places.reserve(windowCount);
    for (size_t s = 0; s < windows.size(); ++s) {
        scales[s].weight = scaleSettings[s].weight;
        scales[s].embeddings.resize(windows[s].size() * static_cast<size_t>(size));
        for (size_t i = 0; i < windows[s].size(); ++i) {
            const EmbeddingWindow& w = windows[s][i];
            scales[s].starts.push_back(w.stampStart());
            scales[s].ends.push_back(w.stampEnd());
            const auto from = std::min(static_cast<int64_t>(w.span.start * rate), samples.size());
            const auto length = std::min(static_cast<int64_t>(w.span.duration * rate), samples.size() - from);
            places.push_back({s, i, from, length});
        }
    }
    // The longest windows first: the embedder's buffers (and the allocator's) then reach their
    // largest size in the first batch and every later batch fits in them, where growing step by
    // step would leave each smaller generation behind as free memory the process keeps. And the
    // windows of one length follow one another, so that a batch holds few lengths.
    std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.length > b.length; });
    // The embedder keeps its activations' memory from batch to batch; it is given back when the
    // last batch is done or the run stops.
    struct ReleaseScratch {
        const SpeakerEmbeddingNetwork& network;
        ~ReleaseScratch() { network.releaseScratch(); }
    } release{*models_.speakerEmbedding};
    const auto batchSize = static_cast<size_t>(std::max<int64_t>(configuration_.embeddingBatch, 1));
    std::optional<inference::EngineStepTimer> step(std::in_place, inference::EngineStep::speakerEmbeddings);
    for (size_t start = 0; start < places.size(); start += batchSize) {
        cancelled();
        const size_t end = std::min(places.size(), start + batchSize);
        std::vector<inference::AudioSamples> batch;
        for (size_t k = start; k < end; ++k) batch.push_back(samples.slice(places[k].first, places[k].length));
        const std::vector<float> out = models_.speakerEmbedding->embed(batch);
        for (size_t k = start; k < end; ++k)
            std::copy_n(out.data() + (k - start) * static_cast<size_t>(size), size,
                        scales[places[k].scale].embeddings.data() + places[k].window * static_cast<size_t>(size));
        report(static_cast<double>(end) / static_cast<double>(windowCount));
    }
    // The embedder's activations go before the clustering, and with them the pages the allocator
    // would keep for this thread and the compute threads: the clustering's own memory comes on top
    // of whatever is resident then, the speech model's working memory too when it still runs.
    models_.speakerEmbedding->releaseScratch();
    inference::returnFreedMemory();
    cancelled();
    step.emplace(inference::EngineStep::speakerClustering);
    const std::vector<int> labels = clusterScales(scales, size, configuration_.clustering);
    report(1);
    return speakerSegments(windows.back(), labels);
}

}  // namespace platform::diarizer
