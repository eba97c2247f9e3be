// A Whisper model's tokenizer.json, then decoding every token as the recognizer does.
#include "fuzz/FuzzSupport.h"
#include "platform/whisper/WhisperConfig.h"
#include "platform/whisper/WhisperTokenizer.h"

using platform::whisper::WhisperTokenizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const WhisperTokenizer tokenizer = WhisperTokenizer::parse(std::string(kestu::fuzz::text(data, size)));
        std::vector<int> tokens;
        // Ids run from -1 up to and including min(size(), 4096), so decode is also fed a negative
        // id and, for a small vocabulary, the id equal to size(); the cap keeps the work for each
        // input bounded when the vocabulary is large.
        for (int id = -1; id <= std::min(tokenizer.size(), 4096); ++id) tokens.push_back(id);
        (void)tokenizer.decode(tokens);
        (void)tokenizer.decode(tokens, [&](int t) { return tokenizer.isAdded(t); });
        (void)tokenizer.addedTokenId("<|endoftext|>");
    } catch (const platform::whisper::WhisperModelError&) {
    }
    return 0;
}
