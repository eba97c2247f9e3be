/*
 * Reads a Whisper tokenizer.json into a table indexed by token id that holds each token's raw
 * bytes, and turns token sequences back into text. parse undoes the byte-to-code-point map on
 * every vocabulary key, then lets each added token overwrite its slot with its literal text, mark
 * it as added and register it for lookup by that text. decode (in the header) concatenates the
 * stored bytes and hands them to repairUtf8. repairUtf8 walks the string with validSequence and,
 * at each invalid spot, emits one U+FFFD and skips the span that invalidSpan reports.
 */
#include "platform/whisper/WhisperTokenizer.h"

#include <nlohmann/json.hpp>

#include "platform/whisper/WhisperConfig.h"

namespace platform::whisper {

using nlohmann::json;

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t validSequence(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // The lead byte fixes the length and supplies its payload bits; 0x80–0xC1 (stray continuation
    // bytes and the overlong two-byte leads) and 0xF5 and above are refused at once.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid, so a character split across tokens
    // is caught here.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and anything past U+10FFFF;
    // e.g. C3 A9 builds cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, and returns 2, while E0 80 80
    // builds 0 and returns 0.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    return n;
}

// Number of bytes that an invalid sequence starting at s[i] spans before the next possible start
// (the maximal prefix of a valid sequence, at least one byte), so that each becomes one U+FFFD.
size_t invalidSpan(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t need = 0;
    // lo and hi narrow the range allowed for the first continuation byte only, matching the limits
    // validSequence checks after decoding.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else return 1;
    size_t k = 1;
    // Counts the lead plus each continuation byte that still fits, stopping at the first misfit or
    // at the end; e.g. E2 82 at the end of the string gives 2, so both bytes become one U+FFFD,
    // while E0 80 gives 1 because 0x80 is below 0xA0.
    while (k <= need && i + k < s.size()) {
        const unsigned char x = b(i + k);
        const bool ok = k == 1 ? (x >= lo && x <= hi) : ((x & 0xC0) == 0x80);
        if (!ok) break;
        ++k;
    }
    return k;
}

// GPT-2's reversible map from bytes to printable code points.
std::vector<uint32_t> byteToCodePoint() {
    std::vector<uint32_t> map(256, 0);
    std::vector<bool> direct(256, false);
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    int n = 0;
    // Printable bytes keep their own value; the other 68 get 256, 257 and so on in byte order, so
    // byte 0 maps to 256 and the space (32) maps to 288.
    for (int b = 0; b < 256; ++b) map[b] = direct[b] ? static_cast<uint32_t>(b) : static_cast<uint32_t>(256 + n++);
    return map;
}

}  // namespace

std::string WhisperTokenizer::repairUtf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t n = validSequence(s, i);
        if (n) {
            out.append(s, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // invalidSpan returns at least 1 on every path, so the loop always advances.
            i += invalidSpan(s, i);
        }
    }
    return out;
}

WhisperTokenizer WhisperTokenizer::parse(const std::string& text) {
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        throw WhisperModelError(std::string("tokenizer.json is not valid JSON: ") + e.what());
    }
    if (!j.is_object() || !j.contains("model") || !j["model"].is_object() || !j["model"].contains("vocab") ||
        !j["model"]["vocab"].is_object()) {
        throw WhisperModelError("tokenizer.json has no BPE vocabulary");
    }
    WhisperTokenizer t;
    const auto map = byteToCodePoint();
    std::unordered_map<uint32_t, unsigned char> reverse;
    // Inverse of the byte map, used to turn each code point of a vocabulary key back into its
    // byte; the forward map is one-to-one, so no entry overwrites another.
    for (int b = 0; b < 256; ++b) reverse[map[b]] = static_cast<unsigned char>(b);
    // Token ids are dense: one entry per id, the added tokens following the vocabulary (or repeating
    // some of its entries). An id beyond the number of entries is refused rather than allowed to
    // size the table: a tiny damaged file must not claim hundreds of megabytes.
    const json& added = j.contains("added_tokens") && j["added_tokens"].is_array() ? j["added_tokens"] : json::array();
    const size_t entries = j["model"]["vocab"].size() + added.size();
    // Accepts only ids in [0, entries) and enlarges bytes_ and added_ together so they stay the
    // same length; ids that no entry names keep an empty string. Example: 3 vocabulary entries and
    // 2 added tokens accept ids 0 to 4 only.
    const auto grow = [&](int id) {
        if (id < 0 || static_cast<size_t>(id) >= entries) throw WhisperModelError("tokenizer.json: token id out of range");
        if (static_cast<size_t>(id) >= t.bytes_.size()) {
            t.bytes_.resize(static_cast<size_t>(id) + 1);
            t.added_.resize(static_cast<size_t>(id) + 1, false);
        }
    };
    const json& vocab = j["model"]["vocab"];
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        if (!it.value().is_number_integer()) throw WhisperModelError("tokenizer.json: invalid vocabulary entry");
        const int id = it.value().get<int>();
        grow(id);
        const std::string& symbols = it.key();
        std::string raw;
        // Each UTF-8 code point of the symbol string stands for one byte.
        for (size_t i = 0; i < symbols.size();) {
            size_t n = validSequence(symbols, i);
            if (!n) throw WhisperModelError("tokenizer.json: invalid token text");
            uint32_t cp = 0;
            const auto c0 = static_cast<unsigned char>(symbols[i]);
            // Rebuilds the code point from the lead byte's payload bits and the six low bits of
            // each continuation byte, as validSequence does.
            cp = n == 1 ? c0 : n == 2 ? c0 & 0x1F : n == 3 ? c0 & 0x0F : c0 & 0x07;
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(symbols[i + k]) & 0x3F);
            auto r = reverse.find(cp);
            if (r == reverse.end()) throw WhisperModelError("tokenizer.json: token text outside the byte alphabet");
            raw += static_cast<char>(r->second);
            i += n;
        }
        // When two keys share an id, the later one's bytes are kept.
        t.bytes_[static_cast<size_t>(id)] = raw;
    }
    if (j.contains("added_tokens") && j["added_tokens"].is_array()) {
        for (const auto& a : j["added_tokens"]) {
            if (!a.is_object() || !a.contains("id") || !a.contains("content") || !a["id"].is_number_integer() ||
                !a["content"].is_string()) {
                // Malformed added entries are skipped silently, although they were still counted
                // in entries above.
                continue;
            }
            const int id = a["id"].get<int>();
            grow(id);
            // An added token's bytes are its content text as written, not passed through the byte
            // map, and they replace any vocabulary bytes under the same id; when two added tokens
            // share content, addedIds_ keeps the later id.
            t.bytes_[static_cast<size_t>(id)] = a["content"].get<std::string>();
            t.added_[static_cast<size_t>(id)] = true;
            t.addedIds_[a["content"].get<std::string>()] = id;
        }
    }
    return t;
}

WhisperTokenizer WhisperTokenizer::load(const std::filesystem::path& file) { return parse(readTextFile(file)); }

const std::string& WhisperTokenizer::tokenBytes(int id) const {
    // A function-local static, so an out-of-range id still gets a reference to a string that
    // outlives the call.
    static const std::string empty;
    if (id < 0 || static_cast<size_t>(id) >= bytes_.size()) return empty;
    return bytes_[static_cast<size_t>(id)];
}

std::optional<int> WhisperTokenizer::addedTokenId(const std::string& content) const {
    auto it = addedIds_.find(content);
    if (it == addedIds_.end()) return std::nullopt;
    return it->second;
}

bool WhisperTokenizer::isAdded(int id) const {
    return id >= 0 && static_cast<size_t>(id) < added_.size() && added_[static_cast<size_t>(id)];
}

std::string WhisperTokenizer::decode(const std::vector<int>& tokens) const {
    // Skips no token.
    return decode(tokens, [](int) { return false; });
}

}  // namespace platform::whisper
