#include "platform/parakeet/ParakeetTensorLayout.h"

#include "platform/parakeet/ParakeetConfig.h"

namespace platform::parakeet {

// The same reading of the configuration as loading uses, so that a model that checks out here is
// one the network can be built for.
TensorShapes expectedTensorShapes(const std::string& modelConfigYaml) {
    const ParakeetConfig c = parseParakeetConfig(modelConfigYaml);
    TensorShapes shapes;
    shapes["preprocessor.featurizer.fb"] = {1, c.mel.melBins, c.mel.nFFT / 2 + 1};
    shapes["preprocessor.featurizer.window"] = {c.mel.windowLength};

    // Subsampling: a 3x3 stride-2 convolution, then per further stage a depthwise 3x3 stride-2 and
    // a pointwise 1x1 convolution, then a linear over channels x remaining mel bins.
    const int64_t C = c.subsamplingChannels, d = c.dModel;
    const std::string pre = "encoder.pre_encode.";
    shapes[pre + "conv.0.weight"] = {C, 1, 3, 3};
    shapes[pre + "conv.0.bias"] = {C};
    for (int s = 1; s < c.subsamplingStages(); ++s) {
        const std::string dw = pre + "conv." + std::to_string(3 * s - 1) + ".";
        const std::string pw = pre + "conv." + std::to_string(3 * s) + ".";
        shapes[dw + "weight"] = {C, 1, 3, 3};
        shapes[dw + "bias"] = {C};
        shapes[pw + "weight"] = {C, C, 1, 1};
        shapes[pw + "bias"] = {C};
    }
    shapes[pre + "out.weight"] = {d, C * c.subsampledFeatures()};
    shapes[pre + "out.bias"] = {d};

    const int64_t ff = d * c.ffExpansion, heads = c.heads, K = c.convKernel;
    for (int i = 0; i < c.layers; ++i) {
        const std::string l = "encoder.layers." + std::to_string(i) + ".";
        auto linear = [&](const std::string& name, std::vector<int64_t> shape, bool bias) {
            const int64_t out = shape[0];
            shapes[l + name + ".weight"] = std::move(shape);
            if (bias) shapes[l + name + ".bias"] = {out};
        };
        auto norm = [&](const std::string& name) {
            shapes[l + name + ".weight"] = {d};
            shapes[l + name + ".bias"] = {d};
        };
        for (const std::string block : {"feed_forward1", "feed_forward2"}) {
            norm("norm_" + block);
            linear(block + ".linear1", {ff, d}, c.useBias);
            linear(block + ".linear2", {d, ff}, c.useBias);
        }
        norm("norm_self_att");
        for (const std::string name : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            linear("self_attn." + name, {d, d}, c.useBias);
        }
        linear("self_attn.linear_pos", {d, d}, false);
        shapes[l + "self_attn.pos_bias_u"] = {heads, d / heads};
        shapes[l + "self_attn.pos_bias_v"] = {heads, d / heads};
        norm("norm_conv");
        linear("conv.pointwise_conv1", {2 * d, d, 1}, c.useBias);
        linear("conv.depthwise_conv", {d, 1, K}, c.useBias);
        for (const std::string name : {"weight", "bias", "running_mean", "running_var"}) {
            shapes[l + "conv.batch_norm." + name] = {d};
        }
        linear("conv.pointwise_conv2", {d, d, 1}, c.useBias);
        norm("norm_out");
    }

    // Prediction network: the embedding has a row for the blank, then the LSTM layers.
    const int64_t H = c.predHidden, J = c.jointHidden;
    shapes["decoder.prediction.embed.weight"] = {c.vocabSize + 1, H};
    for (int n = 0; n < c.predLayers; ++n) {
        const std::string lstm = "decoder.prediction.dec_rnn.lstm.", suffix = "_l" + std::to_string(n);
        shapes[lstm + "weight_ih" + suffix] = {4 * H, H};
        shapes[lstm + "weight_hh" + suffix] = {4 * H, H};
        shapes[lstm + "bias_ih" + suffix] = {4 * H};
        shapes[lstm + "bias_hh" + suffix] = {4 * H};
    }

    // Joint: the token outputs, the blank, then one output per duration.
    shapes["joint.pred.weight"] = {J, H};
    shapes["joint.pred.bias"] = {J};
    shapes["joint.enc.weight"] = {J, d};
    shapes["joint.enc.bias"] = {J};
    const std::string output = std::string("joint.joint_net.") + (c.jointDropout ? "2" : "1") + ".";
    shapes[output + "weight"] = {c.jointOutputs(), J};
    shapes[output + "bias"] = {c.jointOutputs()};
    return shapes;
}

}  // namespace platform::parakeet
