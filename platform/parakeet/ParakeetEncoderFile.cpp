/*
 * Makes and checks the 8-bit encoder file of a .nemo archive. writeEncoderFile stamps the archive
 * by size and nanosecond modification time, checksums it, then gives a QuantisedWeightWriter one
 * callback per encoder tensor that reads, quantises or copies it and frees the archive's pages.
 * After writing, it stamps the archive again and deletes the output if the archive changed.
 * openEncoderFile compares the recorded format, stamp or checksum and the exact tensor set with
 * the configuration. encoderFileWeights opens the file, rebuilds it once on any failure, and
 * serves it through a WeightLookup whose lambdas share ownership of the file.
 */
#include "platform/parakeet/ParakeetEncoderFile.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/inference/QuantisedProduct.h"
#include "platform/inference/TorchCheckpoint.h"
#include "platform/nemo/NemoArchive.h"
#include "platform/parakeet/ParakeetRecognizer.h"
#include "platform/parakeet/ParakeetTensorLayout.h"

namespace platform::parakeet {

namespace fs = std::filesystem;
namespace inf = platform::inference;

namespace {

// What identifies the archive cheaply: its size and modification time (nanoseconds).
struct FileStamp {
    // Kept as decimal strings because they are compared with the file's string metadata.
    std::string size, modified;
};

FileStamp stampOf(const fs::path& file) {
    struct stat st {};
    // An archive that cannot be stat'ed is an IO error carrying the errno text, not a stale file.
    if (::stat(file.c_str(), &st) != 0) {
        throw inf::QuantisedWeightFileIOError("Cannot read " + file.string() + ": " + std::strerror(errno));
    }
    // Seconds and nanoseconds folded into one count: 1 s and 5 ns give "1000000005".
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return {std::to_string(static_cast<unsigned long long>(st.st_size)), std::to_string(ns)};
}

// The encoder's tensors of the configuration, with their shapes.
TensorShapes encoderShapes(const std::string& configText) {
    TensorShapes shapes;
    // Only names under "encoder." are kept; the prediction network and joint are not stored in
    // this file.
    for (auto& [name, shape] : expectedTensorShapes(configText)) {
        if (name.starts_with("encoder.")) shapes.emplace(name, shape);
    }
    return shapes;
}

// Product of every dimension after the first: [4096, 1024] gives 1024, [1024, 1, 9] gives 9, and a
// one-dimensional shape gives 1.
int64_t columnsOf(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (size_t i = 1; i < shape.size(); ++i) n *= shape[i];
    return n;
}

}  // namespace

// Only the subsampling output projection lives outside encoder.layers.; inside, the products are
// matched by name suffix. Biases, norms and other tensors stay float32.
bool isQuantisedEncoderWeight(const std::string& name) {
    if (name == "encoder.pre_encode.out.weight") return true;
    if (!name.starts_with("encoder.layers.")) return false;
    for (const char* product : {".feed_forward1.linear1.weight", ".feed_forward1.linear2.weight",
                                ".feed_forward2.linear1.weight", ".feed_forward2.linear2.weight",
                                ".self_attn.linear_q.weight", ".self_attn.linear_k.weight", ".self_attn.linear_v.weight",
                                ".self_attn.linear_out.weight", ".self_attn.linear_pos.weight",
                                ".conv.pointwise_conv1.weight", ".conv.pointwise_conv2.weight"}) {
        if (name.ends_with(product)) return true;
    }
    return false;
}

void writeEncoderFile(const fs::path& archivePath, const fs::path& encoderFile,
                      const std::function<void(double)>& progress, std::stop_token stop) {
    // The progress callback is optional.
    auto report = [&](double f) {
        if (progress) progress(f);
    };
    try {
        // The archive's stamp before it is read and after the file is written: an archive replaced
        // meanwhile would leave a file whose weights and record belong to different archives.
        const FileStamp stamp = stampOf(archivePath);
        const nemo::NemoArchive archive = nemo::NemoArchive::open(archivePath);
        const std::string configText = archive.configText();
        const TensorShapes shapes = encoderShapes(configText);
        const inf::TorchCheckpoint checkpoint = archive.checkpoint();
        // Reported only after the archive, configuration and checkpoint index have been opened
        // without error.
        report(0.0);
        // Reading the whole archive once takes about a third of the time of converting it.
        const std::string checksum = inf::fileChecksum(archivePath, stop);
        // The checksum pass takes the stop token, so a stop during it lands here as cancellation.
        if (stop.stop_requested()) throw CancelledError("The model preparation was cancelled");
        report(0.3);
        // These four values are what openEncoderFile later compares.
        inf::QuantisedWeightWriter writer({{"format", kEncoderFileFormat},
                                           {"source_size", stamp.size},
                                           {"source_modified", stamp.modified},
                                           {"source_checksum", checksum}});
        for (const auto& entry : shapes) {
            // Copies: lambdas capture them (clang 15, the fuzz builds' compiler, cannot capture bindings).
            const std::string name = entry.first;
            const std::vector<int64_t> shape = entry.second;
            // The archive's pages of each tensor are let go once it is converted, so that converting
            // 2.4 GB of weights does not keep them all resident.
            if (isQuantisedEncoderWeight(name)) {
                // The callbacks run inside writer.write, while archive and checkpoint are still in
                // scope, so capturing them by reference holds. Rows are shape[0] and columns the
                // product of the rest, with one scale per row.
                writer.addQuantised(name, shape, [&archive, &checkpoint, name, shape](int8_t* values, float* scales) {
                    const inf::Tensor w = checkpoint.get(name, shape);
                    inf::quantiseWeightRows(w.data(), shape[0], columnsOf(shape), values, scales);
                    archive.releaseResidentPages();
                });
            } else {
                writer.addFloat(name, shape, [&archive, &checkpoint, name, shape](float* out) {
                    const inf::Tensor t = checkpoint.get(name, shape);
                    // Copies the whole tensor as float32.
                    std::memcpy(out, t.data(), sizeof(float) * static_cast<size_t>(t.size()));
                    archive.releaseResidentPages();
                });
            }
        }
        // The writer's 0..1 maps onto 0.3..1.0: half written reports 0.65.
        writer.write(encoderFile, [&](double f) { report(0.3 + 0.7 * f); }, stop);
        const FileStamp after = stampOf(archivePath);
        // Besides a changed stamp, damage the archive noticed while its tensors were read also
        // discards the file.
        if (after.size != stamp.size || after.modified != stamp.modified || archive.damaged()) {
            std::error_code ignored;
            // The error_code overload keeps a failed removal from replacing the error thrown next.
            fs::remove(encoderFile, ignored);
            throw RecognizerError("The model archive " + archivePath.string() + " changed while its 8-bit encoder was made");
        }
    } catch (const CancelledError&) {
        // Rethrown as it is, so the general handler below does not wrap it.
        throw;
    } catch (const std::exception& e) {
        // Any exception raised once a stop was requested is reported as cancellation, whatever its
        // kind.
        if (stop.stop_requested()) throw CancelledError("The model preparation was cancelled");
        throw RecognizerError("The 8-bit encoder of " + archivePath.filename().string() + " could not be made: " + e.what());
    }
}

inf::QuantisedWeightFile openEncoderFile(const fs::path& encoderFile, const fs::path& archive,
                                         const std::string& configText) {
    // Opening may throw its own errors before any check runs.
    inf::QuantisedWeightFile file = inf::QuantisedWeightFile::open(encoderFile);
    const auto stale = [&](const std::string& why) {
        return inf::QuantisedWeightFileError("The 8-bit encoder " + encoderFile.string() + " is stale: " + why);
    };
    if (file.metadataValue("format") != kEncoderFileFormat) {
        throw stale("it is of the format \"" + file.metadataValue("format") + "\"");
    }
    const FileStamp stamp = stampOf(archive);
    // A different size is decisive, and no checksum is computed.
    if (file.metadataValue("source_size") != stamp.size) throw stale("it was made from another archive");
    // An archive rewritten since (a new download) is compared by its contents.
    if (file.metadataValue("source_modified") != stamp.modified &&
        file.metadataValue("source_checksum") != inf::fileChecksum(archive)) {
        throw stale("it was made from another archive");
    }
    TensorShapes shapes;
    try {
        shapes = encoderShapes(configText);
    } catch (const RecognizerError& e) {
        // A configuration that cannot be laid out is reported as a stale file, keeping the error
        // type promised by openEncoderFile.
        throw stale(e.what());
    }
    for (const auto& [name, shape] : shapes) {
        // Each needed tensor must be present, in its shape, and in the same 8-bit or float32 form
        // that isQuantisedEncoderWeight gives it.
        if (!file.contains(name) || file.shape(name) != shape || file.isQuantised(name) != isQuantisedEncoderWeight(name)) {
            throw stale("it does not hold " + name + " as the model needs it");
        }
    }
    // With every needed name present, an equal count rules out extra tensors.
    if (file.names().size() != shapes.size()) throw stale("it holds tensors the model does not have");
    return file;
}

WeightLookup encoderFileWeights(const fs::path& encoderFile, const fs::path& archive, const std::string& configText) {
    std::shared_ptr<const inf::QuantisedWeightFile> file;
    try {
        // Any failure, an IO error included, leads to one rebuild.
        file = std::make_shared<const inf::QuantisedWeightFile>(openEncoderFile(encoderFile, archive, configText));
    } catch (const std::exception& e) {
        // Never used as it is: made again from the archive.
        std::error_code ec;
        if (fs::exists(encoderFile, ec)) std::fprintf(stderr, "Parakeet: making the 8-bit encoder again (%s)\n", e.what());
        else std::fprintf(stderr, "Parakeet: making the 8-bit encoder of %s\n", archive.string().c_str());
        // Called without progress or stop token, so it cannot be cancelled; its RecognizerError
        // propagates.
        writeEncoderFile(archive, encoderFile);
        try {
            // A second failure is not retried.
            file = std::make_shared<const inf::QuantisedWeightFile>(openEncoderFile(encoderFile, archive, configText));
        } catch (const std::exception& again) {
            throw RecognizerError(std::string("The 8-bit encoder could not be read after it was made: ") + again.what());
        }
    }
    WeightLookup lookup;
    // Each lambda holds the shared pointer, so the file stays open as long as any copy of the
    // lookup.
    lookup.contains = [file](const std::string& name) { return file->contains(name); };
    lookup.get = [file](const std::string& name, const std::vector<int64_t>& shape) { return file->floatTensor(name, shape); };
    lookup.quantised = [file](const std::string& name,
                              const std::vector<int64_t>& shape) -> std::optional<inf::QuantisedMatrix> {
        // Float tensors yield nullopt, which directs the caller to get.
        if (!file->isQuantised(name)) return std::nullopt;
        const inf::QuantisedWeightView w = file->quantised(name, shape);
        inf::QuantisedMatrix matrix(w.values, w.scales, w.rows, w.columns);
        file->release(name);  // packed in the matrix's own memory now
        file->checkIntact();
        return matrix;
    };
    return lookup;
}

}  // namespace platform::parakeet
