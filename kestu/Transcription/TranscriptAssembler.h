// Joins the timed words of a speech engine and the speaker intervals of the diarizer into speaker
// turns: every word gets the speakers heard during it, ranked by overlap, and consecutive words
// with the same leading speaker form one turn.
#pragma once

#include <vector>

#include "kestu/Model/Transcript.h"

namespace kestu {

struct TranscriptAssembler {
    // Pure apart from the fresh turn ids; never fails.
    Transcript assemble(const std::vector<TimedWord>& words, const std::vector<SpeakerInterval>& intervals) const;
};

}  // namespace kestu
