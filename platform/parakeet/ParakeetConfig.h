#pragma once
// The sizes and settings of a Parakeet TDT model, read from the archive's model_config.yaml. Every
// size of the network comes from here: the 110M model is 512 wide with biases and one LSTM layer,
// the 0.6B models 1024 wide without biases and two LSTM layers.

#include <string>
#include <vector>

#include "platform/nemo/MelFrontEnd.h"
#include "platform/nemo/NemoConfig.h"

namespace platform::parakeet {

struct ParakeetConfig {
    int sampleRate = 16000;

    // Front end.
    nemo::MelSettings mel;
    int melBins = 80;
    int hopLength = 160;         // samples
    double windowStride = 0.01;  // seconds, as the configuration gives it

    // FastConformer encoder.
    int featIn = 80;
    int dModel = 512;
    int layers = 17;
    int heads = 8;
    int ffExpansion = 4;
    int convKernel = 9;
    int subsamplingFactor = 8;
    int subsamplingChannels = 256;
    bool xscaling = true;
    bool useBias = true;

    // Prediction network and joint.
    int vocabSize = 1024;  // pieces; the blank is the next id
    int predHidden = 640;
    int predLayers = 1;
    int jointHidden = 640;
    std::string jointActivation = "relu";
    bool jointDropout = false;  // a dropout layer shifts the joint's output linear to index 2
    std::vector<int> durations = {0, 1, 2, 3, 4};
    int maxSymbols = 10;

    std::string tokenizerMember;  // the tokenizer model's file name in the archive

    int blank() const { return vocabSize; }
    int jointOutputs() const { return vocabSize + 1 + static_cast<int>(durations.size()); }
    int subsamplingStages() const;
    // Mel bins left after the subsampling's stride-2 stages.
    int subsampledFeatures() const;
    // Encoder frames for `melFrames` input frames.
    int encoderFrames(int melFrames) const;
    int samplesPerEncoderFrame() const { return hopLength * subsamplingFactor; }
    double secondsPerEncoderFrame() const { return windowStride * subsamplingFactor; }
};

// Reads the settings from model_config.yaml. Throws RecognizerError when a key is missing, has the
// wrong type or describes a network this engine does not run.
ParakeetConfig parakeetConfigFrom(const nemo::NemoConfig& config);
ParakeetConfig parseParakeetConfig(const std::string& yamlText);

}  // namespace platform::parakeet
