/*
 * Provides the Unicode text operations the model relies on, built on ICU. These cover NFC
 * normalization and the canonical equality, ordering and hashing derived from it, white-space
 * trimming and splitting, user-perceived characters, upper-casing and locale-aware comparison.
 * Most functions take a pure-ASCII shortcut, since ASCII is already in NFC and its characters are
 * single bytes apart from CR LF. Grapheme work goes through GraphemeCursor, which gives the
 * thread's one break iterator a UTF-8 text, so two cursors on one thread must not be in use at
 * once. Returned string_views point into the caller's text.
 */
#include "kestu/Model/UnicodeText.h"

#include "kestu/Model/Locale.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace kestu {

namespace {

bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    // getNFCInstance returns an ICU-owned singleton, so a reference is handed out and nothing is
    // freed.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) {
        throw std::runtime_error("The Unicode normalization data is not available");
    }
    return *normalizer;
}

bool isNFC(std::string_view text) {
    if (isASCII(text)) return true;
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized =
        nfcNormalizer().isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
    // An ICU error, such as one caused by ill-formed UTF-8, counts as not normalized, so callers
    // go on to toNFC.
    return U_SUCCESS(status) && normalized;
}

// The NFC form of `text`, either `text` itself or a normalised copy kept in `storage`.
std::string_view nfcView(std::string_view text, std::string& storage) {
    // The returned view may point into storage, so storage must outlive every use of the view;
    // callers declare it beside the call.
    if (isNFC(text)) return text;
    storage = toNFC(text);
    return storage;
}

// Decodes the scalar at `pos` and advances past it; a negative value for ill-formed UTF-8.
UChar32 nextScalar(std::string_view text, std::size_t& pos) {
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    // U8_NEXT steps over one scalar and leaves i past it even on ill-formed bytes, so the scanning
    // loops always advance.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    pos = static_cast<std::size_t>(i);
    return c;
}

UChar32 previousScalar(std::string_view text, std::size_t& pos) {
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
    pos = static_cast<std::size_t>(i);
    return c;
}

bool isWhitespaceOrNewline(UChar32 c) {
    // Ill-formed bytes count as non-space, so trimming stops at them.
    if (c < 0) return false;
    // Tab through carriage return, and NEL, are listed by hand because Unicode classes them as
    // control characters, not separators.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Grapheme boundaries over UTF-8 text. The iterator is costly to make, so each thread keeps one.
class GraphemeCursor {
public:
    explicit GraphemeCursor(std::string_view text) : iterator_(threadIterator()) {
        UErrorCode status = U_ZERO_ERROR;
        // utext_openUTF8 reads the caller's bytes in place, so the text must outlive the cursor;
        // the break positions it yields are byte offsets into those bytes.
        text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_FAILURE(status)) throw std::runtime_error("Could not examine the characters of a text");
        iterator_.setText(text_, status);
        if (U_FAILURE(status)) {
            utext_close(text_);
            throw std::runtime_error("Could not examine the characters of a text");
        }
    }
    // The thread's iterator keeps a reference to the text, but never reads it again before
    // the next cursor gives it new text.
    ~GraphemeCursor() { utext_close(text_); }
    // Copying would close the same UText twice.
    GraphemeCursor(const GraphemeCursor&) = delete;
    GraphemeCursor& operator=(const GraphemeCursor&) = delete;

    icu::BreakIterator& iterator() { return iterator_; }

private:
    static icu::BreakIterator& threadIterator() {
        // Made on first use in each thread and kept until the thread ends; missing break data
        // throws.
        thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::BreakIterator> made(
                icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status) || !made) throw std::runtime_error("The Unicode break data is not available");
            return made;
        }();
        return *iterator;
    }

    icu::BreakIterator& iterator_;
    UText* text_ = nullptr;
};

bool isASCIIByte(char c) { return static_cast<unsigned char>(c) < 0x80; }

} // namespace

std::string toNFC(std::string_view text) {
    // ASCII text is already in NFC, so it is copied without calling ICU.
    if (isASCII(text)) return std::string(text);
    std::string result;
    icu::StringByteSink<std::string> sink(&result, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    nfcNormalizer().normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                                  nullptr, status);
    // On a normalization error the input is returned unchanged.
    if (U_FAILURE(status)) return std::string(text);
    return result;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Byte-equal strings skip normalization. Example: "é" as one precomposed scalar and as e plus
    // a combining acute accent differ in bytes but are equal after NFC.
    if (a == b) return true;
    std::string storageA, storageB;
    return nfcView(a, storageA) == nfcView(b, storageB);
}

std::weak_ordering canonicalCompare(std::string_view a, std::string_view b) {
    if (a == b) return std::weak_ordering::equivalent;
    std::string storageA, storageB;
    const int order = nfcView(a, storageA).compare(nfcView(b, storageB));
    if (order < 0) return std::weak_ordering::less;
    if (order > 0) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

std::size_t canonicalHash(std::string_view text) {
    std::string storage;
    // Hashes the NFC form, so strings that canonicallyEqual matches hash alike, as unordered sets
    // of TranscriptionLanguageID require.
    return std::hash<std::string_view>{}(nfcView(text, storage));
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isWhitespaceOrNewline(nextScalar(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    // The back scan stops at begin, so all-white-space text gives an empty view; " \tword\n" gives
    // "word".
    while (end > begin) {
        std::size_t previous = end;
        if (!isWhitespaceOrNewline(previousScalar(text, previous))) break;
        end = previous;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string> splitOnWhitespace(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::string_view character : characters(text)) {
        std::size_t pos = 0;
        const UChar32 first = nextScalar(character, pos);
        // Each character is judged by its first scalar's White_Space property. Runs of white space
        // produce no empty pieces, so "a  b " gives "a" and "b".
        if (first >= 0 && u_hasBinaryProperty(first, UCHAR_WHITE_SPACE)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.append(character);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> result;
    if (text.empty()) return result;
    if (isASCII(text)) {
        // Between two ASCII characters there is always a boundary, except inside CR LF.
        result.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Example: "a\r\nb" gives "a", "\r\n" and "b".
            const std::size_t length = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            result.push_back(text.substr(i, length));
            i += length - 1;
        }
        return result;
    }
    GraphemeCursor cursor(text);
    icu::BreakIterator& it = cursor.iterator();
    int32_t start = it.first();
    // Each pair of consecutive boundaries, from first() up to DONE, bounds one character.
    for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next()) {
        result.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    return result;
}

std::string_view firstCharacter(std::string_view text) {
    if (text.empty()) return text;
    // The shortcut also needs the second byte, because a following non-ASCII byte may start a
    // combining mark that joins the first character, as e followed by U+0301 does.
    if (isASCIIByte(text[0]) && (text.size() == 1 || (isASCIIByte(text[1]) && !(text[0] == '\r' && text[1] == '\n')))) {
        return text.substr(0, 1);
    }
    GraphemeCursor cursor(text);
    icu::BreakIterator& it = cursor.iterator();
    it.first();
    const int32_t end = it.next();
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view lastCharacter(std::string_view text) {
    if (text.empty()) return text;
    const std::size_t n = text.size();
    // The same test from the end: the last byte alone is a character only when the byte before it
    // is ASCII and the pair is not CR LF.
    if (isASCIIByte(text[n - 1]) && (n == 1 || (isASCIIByte(text[n - 2]) && !(text[n - 2] == '\r' && text[n - 1] == '\n')))) {
        return text.substr(n - 1);
    }
    GraphemeCursor cursor(text);
    icu::BreakIterator& it = cursor.iterator();
    it.last();
    // previous() from the end boundary gives the start of the last character.
    const int32_t start = it.previous();
    return text.substr(static_cast<std::size_t>(start));
}

std::string_view prefixCharacters(std::string_view text, std::size_t count) {
    if (count == 0) return text.substr(0, 0);
    if (isASCII(text)) {
        std::size_t end = 0;
        // Stops early when the text runs out, so a count larger than the number of characters
        // gives the whole text.
        for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) {
            end += text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1;
        }
        return text.substr(0, end);
    }
    GraphemeCursor cursor(text);
    icu::BreakIterator& it = cursor.iterator();
    it.first();
    int32_t end = 0;
    for (std::size_t taken = 0; taken < count; ++taken) {
        const int32_t next = it.next();
        // DONE means no characters remain; end keeps the last boundary reached.
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale applies no language-specific casing rules.
    unicode.toUpper(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b) {
    struct CachedCollator {
        std::string localeName;
        std::unique_ptr<icu::Collator> collator;
    };
    // One collator per thread, rebuilt only when the default locale's name has changed since the
    // last call.
    thread_local CachedCollator cache;
    const icu::Locale& locale = icu::Locale::getDefault();
    if (!cache.collator || cache.localeName != locale.getName()) {
        UErrorCode status = U_ZERO_ERROR;
        // The C and POSIX locales map to en_US_POSIX, whose collation sorts every capital before
        // every small letter even at secondary strength; the root collation ignores case as meant.
        const bool posix = std::string_view(locale.getVariant()) == "POSIX";
        std::unique_ptr<icu::Collator> collator(
            icu::Collator::createInstance(posix ? icu::Locale::getRoot() : locale, status));
        if (U_FAILURE(status) || !collator) {
            status = U_ZERO_ERROR;
            // If the locale gives no usable collator, the root collation is used instead.
            collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (!collator) throw std::runtime_error("The Unicode collation data is not available");
        status = U_ZERO_ERROR;
        // Secondary strength ignores case but not accents, and numeric collation makes "file2"
        // sort before "file10".
        collator->setStrength(icu::Collator::SECONDARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        cache.collator = std::move(collator);
        cache.localeName = locale.getName();
    }
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        cache.collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                    icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (result == UCOL_LESS) return std::weak_ordering::less;
    if (result == UCOL_GREATER) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// Wraps the name of ICU's default locale, the same locale localizedStandardCompare collates by.
Locale Locale::current() { return Locale(icu::Locale::getDefault().getName()); }

} // namespace kestu
