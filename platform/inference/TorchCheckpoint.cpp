// A PyTorch checkpoint read without PyTorch: the zip container torch.save writes, a restricted
// unpickler that accepts only the opcodes and globals a state_dict uses (anything else is refused,
// never executed), and the tensors mapped from the file. One file, longer than most, because the
// three steps share the container's entries and the unpickler's object model, which nothing else
// may see; split, those would become headers that invite other callers into the unpickler.
#include "platform/inference/TorchCheckpoint.h"

#include "platform/inference/FileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include "platform/inference/Kernels.h"

namespace platform::inference {

namespace fs = std::filesystem;

// Gives the text form of a stored element type, used in error messages such as the one `getInt64`
// throws; a value outside the four enumerators yields "?".
const char* checkpointTypeName(CheckpointType type) {
    switch (type) {
        case CheckpointType::F32: return "float32";
        case CheckpointType::F16: return "float16";
        case CheckpointType::BF16: return "bfloat16";
        case CheckpointType::I64: return "int64";
    }
    return "?";
}

namespace {

// Bytes per stored element of each type. `read` uses it to check a storage against the size of its
// zip entry, and `get` uses it to step through raw bytes.
size_t elementSize(CheckpointType t) {
    switch (t) {
        case CheckpointType::F32: return 4;
        case CheckpointType::F16:
        case CheckpointType::BF16: return 2;
        case CheckpointType::I64: return 8;
    }
    return 0;
}

// Assembles little-endian values one byte at a time, so the result does not depend on the host's
// byte order or on alignment. For example, the bytes 0x34 0x12 give 0x1234.
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// The low 32 bits come first, then the high 32 bits read four bytes further on.
uint64_t u64(const unsigned char* p) { return static_cast<uint64_t>(u32(p)) | (static_cast<uint64_t>(u32(p + 4)) << 32); }

// ---------------------------------------------------------------------------------------------
// The zip container: only stored (uncompressed) entries, as torch.save writes them; ZIP64 records
// are understood so that files over 4 GiB work.

struct ZipEntry {
    // Points past the local header and that header's own name and extra field, so it addresses the
    // entry's first data byte.
    size_t offset = 0;  // of the data, from the start of the container
    size_t size = 0;
};

// Finds the end-of-central-directory record by scanning backwards, takes the entry count,
// directory size and directory offset from it (or from the ZIP64 record when any of them is
// saturated), then walks every central directory record. Each entry's local header is checked and
// its data range is bounds-checked. `bad` only builds the exception; this function throws it. A
// name that appears twice keeps its last entry.
std::map<std::string, ZipEntry> readZipDirectory(const unsigned char* data, size_t size,
                                                 const std::function<ModelFileError(const std::string&)>& bad) {
    // 22 bytes is the smallest end-of-central-directory record, which has an empty comment.
    if (size < 22) throw bad("not a zip file (too short)");
    // The end-of-central-directory record lies within the last 64 KiB + 22 bytes.
    size_t eocd = std::string::npos;
    // The scan goes back no further than a maximal 65535-byte comment. For example, a 100-byte
    // file gives `lowest` 0, so positions 78 down to 0 are tried.
    const size_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    // `pos` is unsigned. The position `lowest` is tested before the loop breaks, so it is examined
    // and the counter never wraps below zero.
    for (size_t pos = size - 22;; --pos) {
        if (u32(data + pos) == 0x06054b50u) {
            eocd = pos;
            break;
        }
        if (pos == lowest) break;
    }
    if (eocd == std::string::npos) throw bad("not a zip file (no central directory)");
    // Fields of the end-of-central-directory record: total entries at offset 10, directory size at
    // 12, directory offset at 16.
    uint64_t entries = u16(data + eocd + 10);
    uint64_t directorySize = u32(data + eocd + 12);
    uint64_t directoryOffset = u32(data + eocd + 16);
    // An all-ones field means the real value is in the ZIP64 end record. Its locator sits exactly
    // 20 bytes before the EOCD record and holds the record's position at locator offset 8.
    if (entries == 0xFFFF || directorySize == 0xFFFFFFFFu || directoryOffset == 0xFFFFFFFFu) {
        if (eocd < 20 || u32(data + eocd - 20) != 0x07064b50u) throw bad("ZIP64 locator missing");
        const uint64_t record = u64(data + eocd - 20 + 8);
        // The record must lie inside the file with at least 56 bytes available before its offsets
        // 32 to 55 are read.
        if (record > size || size - record < 56 || u32(data + record) != 0x06064b50u) {
            throw bad("ZIP64 directory record damaged");
        }
        entries = u64(data + record + 32);
        directorySize = u64(data + record + 40);
        directoryOffset = u64(data + record + 48);
    }
    // Written as a subtraction so that `offset + size` cannot overflow.
    if (directoryOffset > size || directorySize > size - directoryOffset) throw bad("central directory outside the file");
    std::map<std::string, ZipEntry> out;
    size_t pos = static_cast<size_t>(directoryOffset);
    const size_t end = static_cast<size_t>(directoryOffset + directorySize);
    // The count comes from the file, but each record needs 46 more bytes. An inflated count
    // therefore ends in "central directory damaged" once the directory bytes run out.
    for (uint64_t i = 0; i < entries; ++i) {
        if (end - pos < 46 || u32(data + pos) != 0x02014b50u) throw bad("central directory damaged");
        const uint16_t flags = u16(data + pos + 8);
        const uint16_t method = u16(data + pos + 10);
        uint64_t compressed = u32(data + pos + 20);
        uint64_t uncompressed = u32(data + pos + 24);
        const size_t nameLength = u16(data + pos + 28);
        const size_t extraLength = u16(data + pos + 30);
        const size_t commentLength = u16(data + pos + 32);
        uint64_t localOffset = u32(data + pos + 42);
        // The name, extra field and comment must all fit before the end of the directory.
        if (end - pos - 46 < nameLength + extraLength + commentLength) throw bad("central directory damaged");
        std::string name(reinterpret_cast<const char*>(data + pos + 46), nameLength);
        // ZIP64 extra field: the 64-bit values of exactly the fields saturated above, in this order.
        const unsigned char* extra = data + pos + 46 + nameLength;
        // Extra blocks are id, length and payload. A block whose length overruns the extra area
        // ends the scan quietly instead of failing the entry.
        for (size_t e = 0; e + 4 <= extraLength;) {
            const uint16_t id = u16(extra + e);
            const size_t length = u16(extra + e + 2);
            if (e + 4 + length > extraLength) break;
            if (id == 0x0001) {
                size_t f = e + 4;
                // Only fields saturated at 0xFFFFFFFF are present, each as 8 bytes, in the order
                // uncompressed, compressed, offset. For example, if only the local offset is
                // saturated, it is the block's first 8 bytes.
                auto take = [&](uint64_t& value) {
                    if (value != 0xFFFFFFFFu) return;
                    if (f + 8 > e + 4 + length) throw bad("ZIP64 field of " + name + " damaged");
                    value = u64(extra + f);
                    f += 8;
                };
                take(uncompressed);
                take(compressed);
                take(localOffset);
            }
            e += 4 + length;
        }
        // Bit 0 of the general purpose flags marks encryption.
        if (flags & 1) throw bad("entry " + name + " is encrypted");
        // Only stored entries, with equal sizes, are accepted. That lets each entry's bytes be
        // used directly where they lie in the container.
        if (method != 0 || compressed != uncompressed) {
            throw bad("entry " + name + " is compressed (method " + std::to_string(method) + "), which is not supported");
        }
        // The local header is 30 bytes. Its own name and extra lengths (offsets 26 and 28) can
        // differ from the central record's, so the data offset is computed from the local header.
        if (localOffset > size || size - localOffset < 30 || u32(data + localOffset) != 0x04034b50u) {
            throw bad("local header of " + name + " damaged");
        }
        const uint64_t dataOffset = localOffset + 30 + u16(data + localOffset + 26) + u16(data + localOffset + 28);
        // Checked by subtraction, again to avoid overflow.
        if (dataOffset > size || uncompressed > size - dataOffset) throw bad("entry " + name + " lies outside the file");
        out[name] = ZipEntry{static_cast<size_t>(dataOffset), static_cast<size_t>(uncompressed)};
        // Moves to the next central record, which follows this one's three variable-length fields.
        pos += 46 + nameLength + extraLength + commentLength;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The restricted unpickler.

enum class Global { orderedDict, rebuildTensorV2, floatStorage, longStorage, halfStorage, bfloat16Storage };

struct Object;
using Ref = std::shared_ptr<Object>;

// A tagged value whose `kind` decides which fields mean anything: `i` for boolean and integer, `f`
// for real, `s` for text, `items` for tuple and list, `entries` for dict, `g` for global. For
// storage, `index` is what the storage callback returned; for tensor, it is an index into
// `Unpickler::tensors`.
struct Object {
    enum Kind { none, boolean, integer, real, text, tuple, list, dict, global, storage, tensor } kind = none;
    int64_t i = 0;
    double f = 0;
    std::string s;
    std::vector<Ref> items;                   // tuple, list
    std::vector<std::pair<Ref, Ref>> entries; // dict
    Global g = Global::orderedDict;
    size_t index = 0;                          // storage or tensor
};


// A tensor as `_rebuild_tensor_v2` describes it: a storage index plus an offset, sizes and strides
// all counted in elements. `reduce` has already checked that every element lies inside the
// storage.
struct PendingTensor {
    size_t storage = 0;
    int64_t offset = 0;
    std::vector<int64_t> shape, strides;
};

// A stack machine over pickle opcodes that builds `Object`s and runs nothing. Globals become tags,
// persistent ids go to the `storage` callback, which returns a storage index, and tensor rebuilds
// are recorded in `tensors` after bounds checks that use `storageElements`. `bad` builds every
// error it throws. `run` is called once, and `tensors` is read afterwards.
class Unpickler {
public:
    // The bytes are referenced, not copied, and must stay valid while `run` executes.
    Unpickler(const unsigned char* data, size_t size, std::function<ModelFileError(const std::string&)> bad,
              std::function<size_t(const std::string& key, CheckpointType type, int64_t elements)> storage,
              std::function<int64_t(size_t)> storageElements)
        : p_(data), end_(data + size), bad_(std::move(bad)), storage_(std::move(storage)),
          storageElements_(std::move(storageElements)) {}

    // Every object made is also kept here, so that tearing down is flat: a hostile pickle can nest
    // objects a million deep or make them hold each other, which recursive destruction would not
    // survive.
    ~Unpickler() {
        // Emptying every child list breaks all shared_ptr edges, so `arena_` then releases each
        // object one at a time with no nested destructor chain.
        for (const Ref& o : arena_) {
            o->items.clear();
            o->entries.clear();
        }
    }
    Unpickler(const Unpickler&) = delete;
    Unpickler& operator=(const Unpickler&) = delete;

    // Reads one opcode at a time until STOP and returns the object popped there; anything left on
    // the stack is dropped. Reading past the end or meeting an unlisted opcode throws.
    Ref run() {
        while (true) {
            if (p_ >= end_) throw bad_("pickle ends without STOP");
            const unsigned char op = *p_++;
            switch (op) {
                // PROTO's version and FRAME's length are only skipped, because the whole pickle is
                // already in memory.
                case 0x80: need(1); ++p_; break;                            // PROTO
                case 0x95: need(8); p_ += 8; break;                         // FRAME
                case '}': push(make(Object::dict)); break;                  // EMPTY_DICT
                case ')': push(make(Object::tuple)); break;                 // EMPTY_TUPLE
                case ']': push(make(Object::list)); break;                  // EMPTY_LIST
                case 'N': push(make(Object::none)); break;                  // NONE
                case 0x88: push(boolean(true)); break;                      // NEWTRUE
                case 0x89: push(boolean(false)); break;                     // NEWFALSE
                // BININT1 and BININT2 are unsigned.
                case 'K': need(1); push(integer(*p_)); p_ += 1; break;      // BININT1
                case 'M': need(2); push(integer(u16(p_))); p_ += 2; break;  // BININT2
                case 'J':                                                   // BININT
                    need(4);
                    // BININT is signed 32-bit, so the bytes ff ff ff ff give -1.
                    push(integer(static_cast<int32_t>(u32(p_))));
                    p_ += 4;
                    break;
                case 0x8a: longInteger(); break;                            // LONG1
                case 'G': binaryFloat(); break;                             // BINFLOAT
                case 'X': {                                                 // BINUNICODE
                    need(4);
                    const size_t n = u32(p_);
                    p_ += 4;
                    pushText(n);
                    break;
                }
                case 0x8c: {                                                // SHORT_BINUNICODE
                    need(1);
                    const size_t n = *p_++;
                    pushText(n);
                    break;
                }
                case 'c': globalOp(); break;                                // GLOBAL
                // Memo writes use `top`, not `pop`, so the object stays on the stack.
                case 'q': need(1); memo_[*p_] = top(); p_ += 1; break;      // BINPUT
                case 'r': need(4); memo_[u32(p_)] = top(); p_ += 4; break;  // LONG_BINPUT
                // MEMOIZE's key is the current number of memo entries: after three entries, the
                // next key is 3.
                case 0x94: memo_[static_cast<uint32_t>(memo_.size())] = top(); break;  // MEMOIZE
                // BINGET pushes the same shared object again. Later changes through either
                // reference affect one object, which is how shared and cyclic references arise.
                case 'h': need(1); push(memo(*p_)); p_ += 1; break;         // BINGET
                case 'j': need(4); push(memo(u32(p_))); p_ += 4; break;     // LONG_BINGET
                // Records the stack height, so `popToMark` later takes exactly what was pushed
                // after it.
                case '(': marks_.push_back(stack_.size()); break;           // MARK
                case 't': {                                                 // TUPLE
                    auto t = make(Object::tuple);
                    t->items = popToMark();
                    push(t);
                    break;
                }
                case 0x85: tupleOf(1); break;                               // TUPLE1
                case 0x86: tupleOf(2); break;                               // TUPLE2
                case 0x87: tupleOf(3); break;                               // TUPLE3
                case 'Q': persistentId(); break;                            // BINPERSID
                case 'R': reduce(); break;                                  // REDUCE
                case 's': {                                                 // SETITEM
                    Ref value = pop();
                    Ref key = pop();
                    // The dict stays on the stack. Entries are appended in order and duplicate
                    // keys are kept; `read` rejects duplicate tensor names later.
                    expect(top(), Object::dict, "SETITEM")->entries.emplace_back(key, value);
                    break;
                }
                case 'u': {                                                 // SETITEMS
                    std::vector<Ref> items = popToMark();
                    // SETITEMS takes key and value alternately, so an odd count cannot be paired.
                    if (items.size() % 2) throw bad_("SETITEMS with an odd number of items");
                    Ref d = expect(top(), Object::dict, "SETITEMS");
                    for (size_t k = 0; k < items.size(); k += 2) d->entries.emplace_back(items[k], items[k + 1]);
                    break;
                }
                case 'a': {                                                 // APPEND
                    Ref value = pop();
                    expect(top(), Object::list, "APPEND")->items.push_back(value);
                    break;
                }
                case 'e': {                                                 // APPENDS
                    std::vector<Ref> items = popToMark();
                    Ref l = expect(top(), Object::list, "APPENDS");
                    l->items.insert(l->items.end(), items.begin(), items.end());
                    break;
                }
                case 'b': {                                                 // BUILD
                    // The only state a state_dict carries is the OrderedDict's `_metadata`
                    // attribute (per-module versions), which is not needed.
                    Ref state = pop();
                    // The state is popped and discarded; only the target is checked to be a dict.
                    expect(top(), Object::dict, "BUILD");
                    (void)state;
                    break;
                }
                case '.': {                                                 // STOP
                    Ref result = pop();
                    return result;
                }
                default: {
                    // Eight bytes hold "0x" plus two hex digits and the terminator.
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "0x%02x", op);
                    throw bad_(std::string("pickle opcode ") + hex + " is not allowed in a weight file");
                }
            }
        }
    }

    // Filled by `reduce` in rebuild order and indexed by each tensor object's `index`; the caller
    // reads it after `run`.
    std::vector<PendingTensor> tensors;

private:
    // Every object goes through here and into `arena_`, which the destructor relies on.
    Ref make(Object::Kind k) {
        auto o = std::make_shared<Object>();
        o->kind = k;
        arena_.push_back(o);
        return o;
    }
    // Guards every fixed-size read by comparing against the bytes left.
    void need(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) throw bad_("pickle is truncated");
    }
    void push(Ref r) {
        // Caps the stack so a pickle cannot grow it without bound.
        if (stack_.size() > 10'000'000) throw bad_("pickle stack too deep");
        stack_.push_back(std::move(r));
    }
    Ref pop() {
        // Refuses to pop below the latest MARK, so an opcode inside a marked group cannot consume
        // items of an enclosing one.
        if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) throw bad_("pickle stack underflow");
        Ref r = std::move(stack_.back());
        stack_.pop_back();
        return r;
    }
    Ref top() {
        if (stack_.empty()) throw bad_("pickle stack underflow");
        return stack_.back();
    }
    // A key never stored is an error instead of an empty object.
    Ref memo(uint32_t k) {
        auto it = memo_.find(k);
        if (it == memo_.end()) throw bad_("pickle refers to a memo entry it never stored");
        return it->second;
    }
    // Moves the items above the latest mark out in their pushed order, oldest first, and drops
    // that mark.
    std::vector<Ref> popToMark() {
        if (marks_.empty()) throw bad_("pickle has no MARK where one is needed");
        const size_t m = marks_.back();
        marks_.pop_back();
        std::vector<Ref> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(m)),
                               std::make_move_iterator(stack_.end()));
        stack_.resize(m);
        return items;
    }
    // Pops in reverse so order is kept: a stack ending a, b gives items [a, b].
    void tupleOf(size_t n) {
        auto t = make(Object::tuple);
        t->items.resize(n);
        for (size_t k = n; k-- > 0;) t->items[k] = pop();
        push(t);
    }
    Ref boolean(bool b) {
        auto o = make(Object::boolean);
        o->i = b;
        return o;
    }
    Ref integer(int64_t v) {
        auto o = make(Object::integer);
        o->i = v;
        return o;
    }
    // LONG1: a length byte, then that many little-endian two's-complement bytes, at most 8
    // accepted. With n = 1 and byte 0xff, v = 0xff; the sign bit is set, so the higher bits are
    // filled and the value is -1. With n = 0 the value is 0.
    void longInteger() {
        need(1);
        const size_t n = *p_++;
        need(n);
        if (n > 8) throw bad_("pickle integer too large");
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k) v |= static_cast<uint64_t>(p_[k]) << (8 * k);
        if (n > 0 && n < 8 && (p_[n - 1] & 0x80)) v |= ~uint64_t{0} << (8 * n);  // sign-extend
        p_ += n;
        push(integer(static_cast<int64_t>(v)));
    }
    // BINFLOAT is a big-endian 8-byte double, so the bits are assembled most significant first and
    // then copied into the double.
    void binaryFloat() {
        need(8);
        uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits = (bits << 8) | p_[k];
        p_ += 8;
        auto o = make(Object::real);
        std::memcpy(&o->f, &bits, 8);
        push(o);
    }
    // Bytes are kept as given, with no check that they are valid UTF-8.
    void pushText(size_t n) {
        need(n);
        auto o = make(Object::text);
        o->s.assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        push(o);
    }
    // Returns the text up to the next newline, without it, and moves past it; GLOBAL's two
    // operands use this form.
    std::string line() {
        const unsigned char* nl = static_cast<const unsigned char*>(std::memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
        if (!nl) throw bad_("pickle is truncated");
        std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(nl - p_));
        p_ = nl + 1;
        return s;
    }
    // Module and name are compared against a fixed allowlist, and the result is only a tag in `g`.
    // Any other global throws before anything could use it.
    void globalOp() {
        const std::string module = line();
        const std::string name = line();
        const std::string full = module + "." + name;
        auto o = make(Object::global);
        if (full == "collections.OrderedDict") o->g = Global::orderedDict;
        else if (full == "torch._utils._rebuild_tensor_v2") o->g = Global::rebuildTensorV2;
        else if (full == "torch.FloatStorage") o->g = Global::floatStorage;
        else if (full == "torch.LongStorage") o->g = Global::longStorage;
        else if (full == "torch.HalfStorage") o->g = Global::halfStorage;
        else if (full == "torch.BFloat16Storage") o->g = Global::bfloat16Storage;
        else throw bad_("pickle refers to " + full + ", which a weight file may not use (refused, not run)");
        push(o);
    }
    // True for the four storage classes, the globals that are neither OrderedDict nor the tensor
    // rebuild.
    static bool isStorageClass(const Ref& r) {
        return r->kind == Object::global && r->g != Global::orderedDict && r->g != Global::rebuildTensorV2;
    }
    // Returns `r` so a checked object can be used in the same expression.
    Ref expect(const Ref& r, Object::Kind k, const char* what) {
        if (r->kind != k) throw bad_(std::string("pickle applies ") + what + " to an object of the wrong kind");
        return r;
    }
    int64_t integerOf(const Ref& r, const char* what) {
        if (r->kind != Object::integer) throw bad_(std::string("tensor ") + what + " is not an integer");
        return r->i;
    }
    // Turns a tuple of integers into sizes or strides. An empty tuple gives rank 0.
    std::vector<int64_t> integers(const Ref& r, const char* what) {
        if (r->kind != Object::tuple) throw bad_(std::string("tensor ") + what + " is not a tuple");
        std::vector<int64_t> v;
        for (const Ref& x : r->items) v.push_back(integerOf(x, what));
        return v;
    }
    // Accepts only the tuple ("storage", storage class, key, location, element count). The
    // location must be text and is otherwise unused. The class picks the element type, with
    // FloatStorage falling to the F32 default. The callback's returned index becomes the storage
    // object's `index`.
    void persistentId() {
        Ref id = pop();
        if (id->kind != Object::tuple || id->items.size() != 5 || id->items[0]->kind != Object::text ||
            id->items[0]->s != "storage" || !isStorageClass(id->items[1]) || id->items[2]->kind != Object::text ||
            id->items[3]->kind != Object::text || id->items[4]->kind != Object::integer) {
            throw bad_("pickle has a persistent id that is not a tensor storage");
        }
        CheckpointType type = CheckpointType::F32;
        switch (id->items[1]->g) {
            case Global::longStorage: type = CheckpointType::I64; break;
            case Global::halfStorage: type = CheckpointType::F16; break;
            case Global::bfloat16Storage: type = CheckpointType::BF16; break;
            default: break;
        }
        const int64_t elements = id->items[4]->i;
        if (elements < 0) throw bad_("storage " + id->items[2]->s + " has a negative size");
        auto o = make(Object::storage);
        o->index = storage_(id->items[2]->s, type, elements);
        push(o);
    }
    // REDUCE with only two callables allowed: OrderedDict with no arguments, which yields an empty
    // dict, and `_rebuild_tensor_v2`. Calling a storage class is refused.
    void reduce() {
        Ref args = pop();
        Ref callable = pop();
        if (callable->kind != Object::global || args->kind != Object::tuple) {
            throw bad_("pickle calls something that is not an allowed global");
        }
        if (callable->g == Global::orderedDict) {
            if (!args->items.empty()) throw bad_("OrderedDict is built with arguments");
            push(make(Object::dict));
            return;
        }
        if (callable->g != Global::rebuildTensorV2) throw bad_("pickle calls a storage class");
        const auto& a = args->items;
        // Arguments 4 and 5 are not examined. An optional seventh must be None or an empty dict.
        if (a.size() != 6 && a.size() != 7) throw bad_("tensor is rebuilt with " + std::to_string(a.size()) + " arguments");
        if (a[0]->kind != Object::storage) throw bad_("tensor is rebuilt from something that is not a storage");
        if (a.size() == 7 && !(a[6]->kind == Object::none || (a[6]->kind == Object::dict && a[6]->entries.empty()))) {
            throw bad_("tensor carries metadata, which is not supported");
        }
        PendingTensor t;
        t.storage = a[0]->index;
        t.offset = integerOf(a[1], "offset");
        t.shape = integers(a[2], "size");
        t.strides = integers(a[3], "stride");
        if (t.shape.size() != t.strides.size()) throw bad_("tensor has sizes and strides of different ranks");
        // Every element the tensor addresses must lie inside its storage.
        int64_t last = t.offset;
        bool empty = false;
        if (t.offset < 0) throw bad_("tensor has a negative offset");
        int64_t elements = 1;
        for (size_t d = 0; d < t.shape.size(); ++d) {
            if (t.shape[d] < 0 || t.strides[d] < 0) throw bad_("tensor has a negative size or stride");
            if (t.shape[d] == 0) empty = true;
            // The product of sizes is capped at 2^40, with zero sizes counted as 1. A tensor with
            // any zero size addresses nothing, so its bounds check is skipped.
            if (t.shape[d] > 0 && elements > (int64_t{1} << 40) / t.shape[d]) throw bad_("tensor is too large");
            elements *= std::max<int64_t>(t.shape[d], 1);
        }
        if (!empty) {
            for (size_t d = 0; d < t.shape.size(); ++d) {
                const int64_t step = t.shape[d] - 1;
                // Checks that adding step * stride cannot overflow before doing it.
                if (t.strides[d] != 0 && step > (std::numeric_limits<int64_t>::max() - last) / t.strides[d]) {
                    throw bad_("tensor addresses memory outside its storage");
                }
                last += step * t.strides[d];
            }
            // `last` is an element index, so it must be below the storage's element count: 13
            // against 14 passes.
            if (last >= storageElements_(t.storage)) throw bad_("tensor addresses memory outside its storage");
        }
        auto o = make(Object::tensor);
        o->index = tensors.size();
        tensors.push_back(std::move(t));
        push(o);
    }

    // Read cursor, advanced by each opcode.
    const unsigned char* p_;
    const unsigned char* end_;
    std::function<ModelFileError(const std::string&)> bad_;
    std::function<size_t(const std::string&, CheckpointType, int64_t)> storage_;
    std::function<int64_t(size_t)> storageElements_;
    // Owns every object made, for the flat teardown.
    std::vector<Ref> arena_;
    std::vector<Ref> stack_;
    // Stack heights saved by MARK, innermost last.
    std::vector<size_t> marks_;
    // Memo keyed by the 32-bit index the pickle gives.
    std::map<uint32_t, Ref> memo_;
};

// True when the strides are those of a dense row-major layout. Size-1 dimensions are skipped
// because their stride never matters. Sizes [2, 3] with strides [3, 1] pass (1 == 1, then 3 == 3);
// the transposed strides [1, 2] fail.
bool rowMajor(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
    int64_t expected = 1;
    for (size_t d = shape.size(); d-- > 0;) {
        if (shape[d] != 1 && strides[d] != expected) return false;
        expected *= shape[d];
    }
    return true;
}

// Converts one element from raw bytes. `memcpy` allows unaligned input. bfloat16 is the upper half
// of a float32, so a 16-bit shift rebuilds it. int64 values beyond float precision are rounded.
float toFloat(CheckpointType type, const unsigned char* p) {
    switch (type) {
        case CheckpointType::F32: {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        case CheckpointType::F16: {
            uint16_t h;
            std::memcpy(&h, p, 2);
            float f;
            halfToFloat(&h, &f, 1);
            return f;
        }
        case CheckpointType::BF16: {
            uint16_t h;
            std::memcpy(&h, p, 2);
            const uint32_t bits = static_cast<uint32_t>(h) << 16;
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
        case CheckpointType::I64: {
            int64_t v;
            std::memcpy(&v, p, 8);
            return static_cast<float>(v);
        }
    }
    return 0;
}

}  // namespace

// Reads the zip directory, finds the single data.pkl and the folder it sits in, and accepts a
// byteorder record only if it says "little". It then unpickles, binding each storage key to the
// entry "<prefix>data/<key>", and keeps the root dict's text-keyed tensor entries in pickle order.
// `owner` keeps `data` alive. `mapping`, when given, is used for page release and for damage
// checks.
TorchCheckpoint TorchCheckpoint::read(const unsigned char* data, size_t size, std::shared_ptr<const void> owner,
                                      const std::string& where, std::shared_ptr<const FileMapping> mapping) {
    // Builds rather than throws, so every error, including those thrown inside the zip reader and
    // unpickler, carries the "Invalid checkpoint <where>" prefix.
    const auto bad = [where](const std::string& why) { return ModelFileError("Invalid checkpoint " + where + ": " + why); };
    TorchCheckpoint cp;
    cp.where_ = where;
    cp.owner_ = std::move(owner);
    cp.mapping_ = std::move(mapping);
    const std::map<std::string, ZipEntry> entries = readZipDirectory(data, size, bad);

    // One "<prefix>/data.pkl" names the folder that holds everything else.
    std::string prefix;
    const ZipEntry* pickle = nullptr;
    // The suffix must be a whole path component: "archive/data.pkl" matches, "mydata.pkl" does
    // not.
    for (const auto& [name, entry] : entries) {
        const std::string suffix = "data.pkl";
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            (name.size() == suffix.size() || name[name.size() - suffix.size() - 1] == '/')) {
            if (pickle) throw bad("more than one data.pkl");
            pickle = &entry;
            prefix = name.substr(0, name.size() - suffix.size());
        }
    }
    if (!pickle) throw bad("no data.pkl (not a torch.save zip)");
    // A missing byteorder record is accepted without a check.
    if (auto it = entries.find(prefix + "byteorder"); it != entries.end()) {
        const std::string order(reinterpret_cast<const char*>(data + it->second.offset), it->second.size);
        if (order != "little") throw bad("byte order " + order + " is not supported");
    }

    std::map<std::string, size_t> storageByKey;
    // Storages are deduplicated by key. A key seen again with the same type and count returns its
    // first index, and a differing description is refused. Comparing `elements` with size / es
    // avoids overflowing elements * es. The unpickler has already rejected negative counts before
    // calling here.
    auto storage = [&](const std::string& key, CheckpointType type, int64_t elements) -> size_t {
        if (auto it = storageByKey.find(key); it != storageByKey.end()) {
            const Storage& s = cp.storages_[it->second];
            if (s.type != type || s.elements != elements) throw bad("storage " + key + " is described twice differently");
            return it->second;
        }
        auto e = entries.find(prefix + "data/" + key);
        if (e == entries.end()) throw bad("storage " + key + " is missing");
        const size_t es = elementSize(type);
        if (static_cast<uint64_t>(elements) > e->second.size / es) throw bad("storage " + key + " is shorter than its size");
        cp.storages_.push_back(Storage{key, type, elements, data + e->second.offset});
        storageByKey[key] = cp.storages_.size() - 1;
        return cp.storages_.size() - 1;
    };
    // Supplies the element counts the unpickler's bounds check compares against.
    auto storageElements = [&](size_t index) { return cp.storages_[index].elements; };

    Unpickler unpickler(data + pickle->offset, pickle->size, bad, storage, storageElements);
    Ref root = unpickler.run();
    // The root must be a dict, whether an OrderedDict built by REDUCE or a plain EMPTY_DICT.
    if (root->kind != Object::dict) throw bad("the pickle does not hold a state_dict");
    for (const auto& [key, value] : root->entries) {
        // Entries that are not name-to-tensor pairs are skipped without error.
        if (key->kind != Object::text || value->kind != Object::tensor) continue;
        const PendingTensor& p = unpickler.tensors[value->index];
        CheckpointTensor t;
        t.name = key->s;
        t.type = cp.storages_[p.storage].type;
        t.shape = p.shape;
        t.strides = p.strides;
        t.storageOffset = p.offset;
        t.storage = p.storage;
        // Decides whether `get` can take its contiguous fast path.
        t.contiguous = rowMajor(p.shape, p.strides);
        // `order_` keeps first-seen order, and a repeated name fails here.
        if (cp.tensors_.count(t.name)) throw bad("tensor " + t.name + " appears twice");
        cp.order_.push_back(t.name);
        cp.tensors_[t.name] = std::move(t);
    }
    // A state_dict with no tensors at all is treated as an error.
    if (cp.tensors_.empty()) throw bad("the state_dict holds no tensors");
    return cp;
}

// From only the first `size` bytes of a file, bounds the whole file's size. It returns nullopt
// when more bytes are needed and throws once the head shows the file cannot be read. It requires
// data.pkl to be the first entry, unpickles it to learn the declared storages, then adds their
// bytes and a per-entry overhead to the pickle's end.
std::optional<uint64_t> TorchCheckpoint::sizeBound(const unsigned char* head, size_t size, const std::string& where) {
    const auto bad = [where](const std::string& why) { return ModelFileError("Invalid checkpoint " + where + ": " + why); };
    // Fewer than 4 bytes cannot show even the first signature yet.
    if (size < 4) return std::nullopt;
    if (u32(head) != 0x04034b50u) throw bad("it does not begin with a zip entry (not a torch.save zip)");
    if (size < 30) return std::nullopt;
    // Local header fields: flags at 6, method at 8, sizes at 18 and 22, name and extra lengths at
    // 26 and 28.
    const uint16_t flags = u16(head + 6);
    const uint16_t method = u16(head + 8);
    const uint64_t compressed = u32(head + 18);
    const uint64_t uncompressed = u32(head + 22);
    const size_t nameLength = u16(head + 26);
    const size_t extraLength = u16(head + 28);
    if (size < 30 + nameLength) return std::nullopt;
    const std::string name(reinterpret_cast<const char*>(head + 30), nameLength);
    const std::string suffix = "data.pkl";
    const bool pickleFirst = name.size() >= suffix.size() &&
                             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                             (name.size() == suffix.size() || name[name.size() - suffix.size() - 1] == '/');
    if (!pickleFirst) throw bad("its first entry is " + name + ", not data.pkl (not a torch.save zip)");
    if (method != 0) throw bad("its data.pkl is compressed (method " + std::to_string(method) + "), which is not supported");
    const auto tooLarge = [&] { return bad("its data.pkl is larger than " + std::to_string(maximumPickleSize) + " bytes"); };
    const uint64_t dataStart = 30 + nameLength + extraLength;
    uint64_t pickleSize = 0;
    // Flag bit 3 means the header's sizes are not final and a data descriptor follows the data.
    if (!(flags & 8)) {
        if (compressed != uncompressed) throw bad("its data.pkl gives two sizes");
        if (uncompressed > maximumPickleSize) throw tooLarge();
        pickleSize = uncompressed;
        if (size < dataStart + pickleSize) return std::nullopt;
    } else {
        // torch.save streams its entries: their sizes follow the data, in a descriptor (with its
        // signature) whose sizes are its own distance from the data's start, in 32 or 64 bits.
        std::optional<uint64_t> found;
        // Tries every position after the data start for a descriptor whose two sizes both equal
        // its distance from the start, in the 32-bit form (16 bytes) or the 64-bit form (24
        // bytes). A 100-byte pickle puts it at dataStart + 100 with sizes 100. At most
        // `maximumPickleSize` distances are tried.
        for (uint64_t at = dataStart; at <= dataStart + maximumPickleSize && at + 16 <= size && !found; ++at) {
            if (u32(head + at) != 0x08074b50u) continue;
            const uint64_t distance = at - dataStart;
            if (u32(head + at + 8) == distance && u32(head + at + 12) == distance) found = distance;
            if (at + 24 <= size && u64(head + at + 8) == distance && u64(head + at + 16) == distance) found = distance;
        }
        if (!found) {
            // If the head already reaches past where a descriptor would have to be, the pickle is
            // too large. Otherwise, more bytes may still reveal it.
            if (size >= dataStart + maximumPickleSize + 24) throw tooLarge();
            return std::nullopt;
        }
        pickleSize = *found;
    }
    const uint64_t pickleEnd = dataStart + pickleSize;

    // The storages the pickle names, each counted once at its declared size.
    std::map<std::string, std::pair<CheckpointType, int64_t>> storages;
    // Element counts per returned index, for the unpickler's bounds check.
    std::vector<int64_t> elements;
    uint64_t storageBytes = 0;
    // Each key's bytes are counted once, but every call gets a new index, so `elements` is
    // parallel to the calls. The guards keep each count under 2^60 / es and the running total
    // under half of the uint64 range.
    const auto storage = [&](const std::string& key, CheckpointType type, int64_t count) -> size_t {
        const auto [it, added] = storages.try_emplace(key, type, count);
        if (!added && it->second != std::pair(type, count)) throw bad("storage " + key + " is described twice differently");
        if (added) {
            const uint64_t bytes = static_cast<uint64_t>(count) * elementSize(type);
            if (static_cast<uint64_t>(count) > (uint64_t{1} << 60) / elementSize(type) ||
                bytes > std::numeric_limits<uint64_t>::max() / 2 - storageBytes) {
                throw bad("storage " + key + " is too large");
            }
            storageBytes += bytes;
        }
        elements.push_back(count);
        return elements.size() - 1;
    };
    Unpickler unpickler(head + dataStart, static_cast<size_t>(pickleSize), bad, storage,
                        [&](size_t index) { return elements[index]; });
    // The result is unused. What matters is that every storage was counted and every tensor was
    // bounds-checked.
    unpickler.run();
    // The records torch.save adds (byteorder, version, format and alignment notes, serialisation
    // id) and the end of the zip are allowed for as a few more entries.
    const uint64_t entries = storages.size() + 16;
    // The data.pkl end, plus every storage's bytes, plus `entryOverhead` per counted entry.
    return pickleEnd + storageBytes + entries * entryOverhead;
}

// Opens the file, reads its size and maps it whole, closing the descriptor on every path once
// mapping is done. An empty file is not mapped, so `read` gets a null pointer with size 0 and
// fails as too short. The checkpoint is checked intact before it is returned.
TorchCheckpoint TorchCheckpoint::openFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ModelFileError("Cannot open " + file.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        throw ModelFileError("Cannot read " + file.string() + ": " + std::strerror(e));
    }
    const size_t size = static_cast<size_t>(st.st_size);
    std::shared_ptr<const FileMapping> mapping;
    if (size > 0) {
        try {
            mapping = FileMapping::map(fd, size);
        } catch (const std::system_error& e) {
            ::close(fd);
            throw ModelFileError("Cannot map " + file.string() + ": " + std::strerror(e.code().value()));
        }
    }
    ::close(fd);
    // The mapping is passed twice: as the owner that keeps the bytes alive, and as the mapping
    // used for page release and damage checks.
    TorchCheckpoint checkpoint = read(mapping ? mapping->data() : nullptr, size, mapping, file.string(), mapping);
    checkpoint.checkIntact();
    return checkpoint;
}

// Throws when the mapping reports damage; a checkpoint read from caller-supplied bytes has no
// mapping and never throws here.
void TorchCheckpoint::checkIntact() const {
    if (mapping_ && mapping_->damaged()) throw ModelFileError("The checkpoint " + where_ + " changed while it was read");
}

// Throws, naming the checkpoint, for an unknown tensor name.
const CheckpointTensor& TorchCheckpoint::info(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) throw ModelFileError("The checkpoint " + where_ + " has no tensor " + name);
    return it->second;
}

// Returns a float32 copy of a tensor in row-major order, converting from any stored type. An empty
// `shape` skips the shape check. Contiguous tensors use bulk copies or conversions; others are
// walked element by element.
Tensor TorchCheckpoint::get(const std::string& name, const std::vector<int64_t>& shape) const {
    const CheckpointTensor& t = info(name);
    if (!shape.empty() && shape != t.shape) {
        // Views over null memory, used here only to format the two shapes.
        throw ModelFileError("Tensor " + name + " has shape " + Tensor::view(t.shape, nullptr, nullptr).shapeText() +
                             ", expected " + Tensor::view(shape, nullptr, nullptr).shapeText());
    }
    const Storage& s = storages_[t.storage];
    const size_t es = elementSize(t.type);
    // The storage start plus the tensor's offset, counted in elements of the stored type.
    const unsigned char* base = s.data + static_cast<size_t>(t.storageOffset) * es;
    const int64_t n = elementCount(t.shape);
    // Every element is written below, in either layout. Always a copy, never a view of the bytes:
    // a mapped file cut or written while the model is in use would otherwise change its weights
    // underneath (or end the process), long after the check below.
    Tensor out = Tensor::uninitialized(t.shape);
    // A tensor with no elements never touches its storage.
    if (n == 0) return out;
    if (t.contiguous) {
        if (t.type == CheckpointType::F32) {
            copyWeights(out.data(), base, static_cast<size_t>(n) * 4);
            // The mapped pages of a tensor copied whole are not needed again (when the checkpoint
            // lies in the mapping, not in a copy of its bytes).
            if (mapping_ && base >= mapping_->data() && base < mapping_->data() + mapping_->size()) {
                mapping_->release(static_cast<size_t>(base - mapping_->data()), static_cast<size_t>(n) * 4);
            }
        } else if ((t.type == CheckpointType::F16 || t.type == CheckpointType::BF16) &&
                   reinterpret_cast<uintptr_t>(base) % alignof(uint16_t) == 0) {
            const auto* bits = reinterpret_cast<const uint16_t*>(base);
            if (t.type == CheckpointType::F16) halfToFloat(bits, out.data(), n);
            else bfloat16ToFloat(bits, out.data(), n);
        } else {
            for (int64_t i = 0; i < n; ++i) out[i] = toFloat(t.type, base + static_cast<size_t>(i) * es);
        }
        // Checked after copying, so damage that happened during the copy is reported.
        checkIntact();
        return out;
    }
    // Walk the strided layout in row-major order.
    const size_t rank = t.shape.size();
    // An odometer over the indices, with the last dimension fastest. Sizes [2, 3] with strides [1,
    // 2] read element offsets 0, 2, 4, 1, 3, 5; `at` starts at 0 because `base` already includes
    // the offset.
    std::vector<int64_t> index(rank, 0);
    for (int64_t i = 0; i < n; ++i) {
        int64_t at = 0;
        for (size_t d = 0; d < rank; ++d) at += index[d] * t.strides[d];
        out[i] = toFloat(t.type, base + static_cast<size_t>(at) * es);
        for (size_t d = rank; d-- > 0;) {
            if (++index[d] < t.shape[d]) break;
            index[d] = 0;
        }
    }
    checkIntact();
    return out;
}

// Returns int64 tensors exactly, by the strided walk in row-major order and without a shape check.
// `at` starts at the tensor's offset because `s.data` is the storage's start.
std::vector<int64_t> TorchCheckpoint::getInt64(const std::string& name) const {
    const CheckpointTensor& t = info(name);
    if (t.type != CheckpointType::I64) {
        throw ModelFileError("Tensor " + name + " is " + checkpointTypeName(t.type) + ", not int64");
    }
    const Storage& s = storages_[t.storage];
    const int64_t n = elementCount(t.shape);
    std::vector<int64_t> out(static_cast<size_t>(n));
    const size_t rank = t.shape.size();
    std::vector<int64_t> index(rank, 0);
    for (int64_t i = 0; i < n; ++i) {
        int64_t at = t.storageOffset;
        for (size_t d = 0; d < rank; ++d) at += index[d] * t.strides[d];
        std::memcpy(&out[static_cast<size_t>(i)], s.data + static_cast<size_t>(at) * 8, 8);
        for (size_t d = rank; d-- > 0;) {
            if (++index[d] < t.shape[d]) break;
            index[d] = 0;
        }
    }
    return out;
}

// Sums the bytes every tensor takes once `get` returns it as float32, whatever its stored type: an
// F16 tensor of 1000 elements counts 4000.
size_t TorchCheckpoint::float32Bytes() const {
    size_t total = 0;
    for (const auto& [n, t] : tensors_) total += static_cast<size_t>(elementCount(t.shape)) * 4;
    return total;
}

}  // namespace platform::inference
