/*
 * Turns the text of KESTU_INSTRUCTION_SET into an InstructionSet no higher than the processor's
 * best. An empty or unset value falls back to the best silently, and an unknown or too-high value
 * falls back to it with a line on standard error.
 */
#include "platform/inference/InstructionSets.h"

#include <cstdio>
#include <string_view>

namespace platform::inference::detail {

namespace {

const char* nameOf(InstructionSet set) {
    switch (set) {
        case InstructionSet::avx512: return "avx512";
        case InstructionSet::avx2: return "avx2";
        case InstructionSet::generic: break;
    }
    // generic is printed as x86-64, the same name the variable accepts for it.
    return "x86-64";
}

}  // namespace

InstructionSet requestedInstructionSet(const char* value, InstructionSet best) {
    if (!value || !*value) return best;
    const std::string_view name(value);
    InstructionSet asked;
    if (name == "avx512") asked = InstructionSet::avx512;
    else if (name == "avx2") asked = InstructionSet::avx2;
    else if (name == "x86-64") asked = InstructionSet::generic;
    else {
        std::fprintf(stderr, "KESTU_INSTRUCTION_SET=%s is not one of avx512, avx2 and x86-64: the loops run as %s\n", value,
                     nameOf(best));
        return best;
    }
    // The order of the enumeration is that of the sets' reach: a processor runs every set below its best.
    if (static_cast<int>(asked) > static_cast<int>(best)) {
        // Example: on a processor whose best is avx2 (1), asking for "avx512" (2) is refused and
        // avx2 is kept.
        std::fprintf(stderr, "KESTU_INSTRUCTION_SET=%s: this processor runs no more than %s, which the loops use\n", value,
                     nameOf(best));
        return best;
    }
    return asked;
}

}  // namespace platform::inference::detail
