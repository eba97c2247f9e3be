// The JSON columns of a meeting row read directly: the first byte picks the column's type, the rest
// is the column's bytes. Whatever decodes must encode again.
#include "fuzz/FuzzSupport.h"
#include "kestu/Model/AIValues.h"
#include "kestu/Model/DiscussionSummary.h"
#include "kestu/Model/JSONCoder.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Model/Transcript.h"

using namespace kestu;

namespace {

template <class T>
void roundTrip(std::string_view text) {
    try {
        const T value = decodeJSON<T>(text);
        (void)decodeJSON<T>(encodeJSON(value));
    } catch (const JSONDecodingError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view text = kestu::fuzz::text(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: roundTrip<Transcript>(text); break;
        case 1: roundTrip<DiscussionSummary>(text); break;
        case 2: roundTrip<std::vector<SpeakerAssignment>>(text); break;
        default: roundTrip<AIModelSelection>(text); break;
    }
    return 0;
}
