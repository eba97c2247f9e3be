// A `.nemo` archive's tokenizer.model as SentencePieceTokenizer loads it, then used as the
// recognizer uses it: pieces of every id, decoding and encoding.
#include "fuzz/FuzzSupport.h"
#include "platform/nemo/NemoArchive.h"
#include "platform/nemo/SentencePieceTokenizer.h"

using namespace platform::nemo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const SentencePieceTokenizer tokenizer = SentencePieceTokenizer::fromBytes(kestu::fuzz::text(data, size));
        std::vector<int> ids;
        for (int id = 0; id < std::min(tokenizer.size(), 2048); ++id) {
            (void)tokenizer.piece(id);
            (void)tokenizer.isSpecial(id);
            ids.push_back(id);
        }
        (void)tokenizer.decode(ids);
        (void)tokenizer.encode("hello world");
    } catch (const NemoError&) {
    }
    return 0;
}
