// The diarizer's two networks on the shared inference kernels, each in a file of its own: the frame
// voice-activity detector and the speaker embedder, both on the Jasper encoder. Both read NeMo
// `.nemo` archives; the block list comes from the configuration, so tensor names follow it.
#pragma once

#include "platform/diarizer/FrameVadNetwork.h"
#include "platform/diarizer/JasperEncoder.h"
#include "platform/diarizer/SpeakerEmbeddingNetwork.h"
