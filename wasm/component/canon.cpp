// The canonical ABI's value lifting and lowering, driven by the type.
//
// Every read and write of guest memory is bounds-checked against the
// memory's current size, re-read after each realloc call (which may grow
// memory). Strings and lists are limited to 2^28-1 bytes, as the canonical
// ABI says, so a guest cannot make the host allocate without bound.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/text/utf8.h"
#include "wasm/component/internal/runtime.h"

namespace zelm::wasm::component::internal {

// Freed indexes are used again before the table grows, last freed first: after 3 and then 5 are
// removed, the next add answers 5. The size limit bears on growth alone, so a table at its limit
// still takes a handle while it has a free slot.
std::optional<std::uint32_t> HandleTable::add(Handle h) {
  if (!free_.empty()) {
    std::uint32_t i = free_.back();
    free_.pop_back();
    slots_[i] = std::move(h);
    return i;
  }
  if (slots_.size() > kMaxLength) return std::nullopt;
  slots_.push_back(std::move(h));
  return static_cast<std::uint32_t>(slots_.size() - 1);
}
// Index 0, an index past the end and an emptied slot all answer null, so a guest's number can be
// passed in unchecked. The pointer leads into the table itself; do not keep it across add, which
// may move the slots.
Handle* HandleTable::get(std::uint32_t i) {
  if (i == 0 || i >= slots_.size() || !slots_[i]) return nullptr;
  return &*slots_[i];
}
// The slot is emptied before its index joins the free list, so add finds it vacant. A second
// remove of the same index gets null from get and pushes nothing, which keeps an index from being
// on the free list twice.
std::optional<Handle> HandleTable::remove(std::uint32_t i) {
  Handle* h = get(i);
  if (!h) return std::nullopt;
  Handle out = std::move(*h);
  slots_[i].reset();
  free_.push_back(i);
  return out;
}

// Ends one scope's borrows in a single pass. The scope is the address of the counter that
// lower_borrow stored in the handle, so it is compared by identity and not by the count it holds.
// Own handles and borrows of other scopes stay.
void HandleTable::remove_borrows(const std::uint32_t* scope) {
  for (std::size_t i = 1; i < slots_.size(); ++i)
    if (slots_[i] && !slots_[i]->own && slots_[i]->borrow_scope == scope) {
      slots_[i].reset();
      free_.push_back(static_cast<std::uint32_t>(i));
    }
}

// A host resource is carried by the type node itself; otherwise the node's address is the key into
// the frame's environment. The caller has to pass the very node that was entered there, since an
// equal copy would not be found. Null means unresolved.
std::shared_ptr<ResourceType> resolve_resource(const Frame& frame, const CType& node) {
  if (node.host_resource) return node.host_resource;
  auto it = frame.env.find(&node);
  return it == frame.env.end() ? nullptr : it->second;
}

namespace {

constexpr std::uint64_t kMaxByteLength = (1u << 28) - 1;

// Rounds up to a multiple of `a`, which must not be 0: for n = 5 and a = 4, (5 + 3) / 4 * 4 is 8.
std::uint32_t align_to(std::uint32_t n, std::uint32_t a) { return (n + a - 1) / a * a; }

// The sum is formed in 64 bits, so a 32-bit pointer near the top cannot wrap round to a small
// address: 0xffffffff plus 8 is 0x100000007. Use the host pointer at once, as load_int and
// store_int do, because a guest call can grow the memory and move it.
std::uint8_t* mem(Cx& cx, std::uint64_t ptr, std::uint64_t len) {
  if (!cx.memory) {
    cx.fail("canonical options lack a memory");
    return nullptr;
  }
  if (ptr + len > cx.memory->size_bytes()) {
    cx.fail(std::string(kTrapMemoryOutOfBounds));
    return nullptr;
  }
  return cx.memory->data() + ptr;
}

// Reads `n` bytes, at most 8, into the low end of a zeroed word, so short values are
// zero-extended: bytes 34 12 with n = 2 give 0x1234. Signed callers cast to their own width to get
// the sign back. A failed read also gives 0, so a caller that acts on the number must look at
// cx.trapped first.
std::uint64_t load_int(Cx& cx, std::uint32_t ptr, std::uint32_t n) {
  std::uint8_t* p = mem(cx, ptr, n);
  if (!p) return 0;
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);  // little-endian host
  return v;
}
void store_int(Cx& cx, std::uint32_t ptr, std::uint64_t v, std::uint32_t n) {
  std::uint8_t* p = mem(cx, ptr, n);
  if (p) std::memcpy(p, &v, n);
}

// Calls the guest's realloc; checks the answer's alignment and bounds.
std::uint32_t reallocate(Cx& cx, std::uint32_t old_ptr, std::uint32_t old_size, std::uint32_t align,
                         std::uint32_t size) {
  // Once a trap is recorded the guest is not called again. The 0 answered on failure can also be a
  // real address, so callers test cx.trapped and not the pointer.
  if (cx.trapped) return 0;
  if (!cx.realloc) {
    cx.fail("canonical options lack a realloc function");
    return 0;
  }
  Value args[4] = {Value::i32(static_cast<std::int32_t>(old_ptr)), Value::i32(static_cast<std::int32_t>(old_size)),
                   Value::i32(static_cast<std::int32_t>(align)), Value::i32(static_cast<std::int32_t>(size))};
  auto r = invoke(*cx.store, *cx.realloc, args);
  if (!r) {
    cx.fail(r.error());
    return 0;
  }
  std::uint32_t ptr = (*r)[0].as_u32();
  if (ptr % align != 0) {
    cx.fail(fmt::format("realloc returned a misaligned pointer {:#x} for alignment {}", ptr, align));
    return 0;
  }
  if (!cx.memory || static_cast<std::uint64_t>(ptr) + size > cx.memory->size_bytes()) {
    cx.fail(fmt::format("realloc returned an out-of-bounds pointer {:#x} for {} bytes", ptr, size));
    return 0;
  }
  return ptr;
}

// ---- strings ---------------------------------------------------------------

constexpr std::uint32_t kUtf16Tag = 1u << 31;

// Splits the code point into 6-bit groups under a lead byte: 0x20ac becomes e2 82 ac. The range is
// not tested, so callers must keep surrogates and values above 0x10ffff out.
bool append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return true;
}

// Decodes valid UTF-8 (checked beforehand) into code points.
std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<std::uint8_t>(s[i]);
    std::uint32_t cp;
    int n;
    // The lead byte alone gives the length, which relies on the text being valid: a stray
    // continuation byte would be taken for a two-byte lead, and a cut-off sequence would be read
    // past its end.
    if (c < 0x80) { cp = c; n = 1; }
    else if (c < 0xe0) { cp = c & 0x1f; n = 2; }
    else if (c < 0xf0) { cp = c & 0x0f; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// `tagged` counts code units, not characters. Length, alignment and bounds are checked in that
// order before a byte is read, and the result is UTF-8 whatever the guest's encoding.
Val load_string_from_range(Cx& cx, std::uint32_t ptr, std::uint32_t tagged) {
  std::uint64_t bytes;
  std::uint32_t align = 1;
  bool utf16 = false;
  switch (cx.encoding) {
    case StringEncoding::Utf8: bytes = tagged; break;
    case StringEncoding::Utf16: bytes = 2ull * tagged; align = 2; utf16 = true; break;
    case StringEncoding::Latin1Utf16:
      align = 2;
      // The top bit picks UTF-16 for this one string, and the XOR clears it: 0x80000003 is 3
      // units, thus 6 bytes, while a plain 3 is 3 Latin-1 bytes.
      if (tagged & kUtf16Tag) { bytes = 2ull * (tagged ^ kUtf16Tag); utf16 = true; }
      else bytes = tagged;
      break;
  }
  if (bytes > kMaxByteLength) {
    cx.fail(fmt::format("string of {} bytes exceeds the limit", bytes));
    return {};
  }
  if (ptr % align) {
    cx.fail(fmt::format("misaligned string pointer {:#x}", ptr));
    return {};
  }
  if (!cx.memory || ptr + bytes > cx.memory->size_bytes()) {
    cx.fail(fmt::format("string of {} bytes at {:#x} runs past the end of memory", bytes, ptr));
    return {};
  }
  const std::uint8_t* p = cx.memory->data() + ptr;
  if (cx.encoding == StringEncoding::Utf8) {
    std::string s(reinterpret_cast<const char*>(p), bytes);
    if (!text::is_valid_utf8(s)) {
      cx.fail("string is not valid UTF-8");
      return {};
    }
    return Val::string(std::move(s));
  }
  std::string out;
  if (!utf16) {
    // A Latin-1 byte is its own code point, so e9 comes out as the two bytes c3 a9.
    for (std::uint64_t i = 0; i < bytes; ++i) append_utf8(out, p[i]);
    return Val::string(std::move(out));
  }
  std::uint64_t units = bytes / 2;
  for (std::uint64_t i = 0; i < units; ++i) {
    std::uint32_t u = p[2 * i] | (p[2 * i + 1] << 8);
    // A high surrogate takes the next unit with it if that is a low one: d83d de00 gives 0x10000 +
    // (0x3d << 10) + 0x200 = 0x1f600. The test on i + 1 keeps the look-ahead inside the string. A
    // high surrogate without its partner drops through to the check below and traps.
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < units) {
      std::uint32_t l = p[2 * i + 2] | (p[2 * i + 3] << 8);
      if (l >= 0xdc00 && l < 0xe000) {
        append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (l - 0xdc00));
        ++i;
        continue;
      }
    }
    if (u >= 0xd800 && u < 0xe000) {
      cx.fail("string is not valid UTF-16");
      return {};
    }
    append_utf8(out, u);
  }
  return Val::string(std::move(out));
}

// Copies `s` (UTF-8) into guest memory in the options' encoding; answers
// the pointer and the (tagged) code unit count.
std::pair<std::uint32_t, std::uint32_t> store_string_into_range(Cx& cx, const std::string& s) {
  if (!text::is_valid_utf8(s)) {
    cx.fail("string is not valid UTF-8");
    return {0, 0};
  }
  // The limit is on the UTF-8 size. UTF-16 needs at most one unit per UTF-8 byte, so 2 * n further
  // down stays below 2^29 and fits in 32 bits.
  if (s.size() > kMaxByteLength) {
    cx.fail(fmt::format("string of {} bytes exceeds the limit", s.size()));
    return {0, 0};
  }
  if (cx.encoding == StringEncoding::Utf8) {
    auto n = static_cast<std::uint32_t>(s.size());
    std::uint32_t ptr = reallocate(cx, 0, 0, 1, n);
    if (cx.trapped) return {0, 0};
    if (n) std::memcpy(cx.memory->data() + ptr, s.data(), n);
    return {ptr, n};
  }
  std::vector<std::uint32_t> cps = code_points(s);
  bool latin1 = cx.encoding == StringEncoding::Latin1Utf16;
  // Starts true for the mixed encoding alone and falls to false at the first code point of 0x100
  // or more, so one such character sends the whole string to UTF-16. An empty string stays
  // Latin-1.
  for (std::uint32_t cp : cps) latin1 = latin1 && cp < 0x100;
  if (latin1) {
    auto n = static_cast<std::uint32_t>(cps.size());
    std::uint32_t ptr = reallocate(cx, 0, 0, 2, n);
    if (cx.trapped) return {0, 0};
    for (std::uint32_t i = 0; i < n; ++i) cx.memory->data()[ptr + i] = static_cast<std::uint8_t>(cps[i]);
    return {ptr, n};
  }
  std::vector<std::uint16_t> units;
  for (std::uint32_t cp : cps) {
    if (cp >= 0x10000) {
      // The reverse of the pairing done on load: 0x1f600 less 0x10000 is 0xf600, whose upper bits
      // 0x3d give d83d and whose low ten bits 0x200 give de00.
      units.push_back(static_cast<std::uint16_t>(0xd800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  auto n = static_cast<std::uint32_t>(units.size());
  std::uint32_t ptr = reallocate(cx, 0, 0, 2, 2 * n);
  if (cx.trapped) return {0, 0};
  for (std::uint32_t i = 0; i < n; ++i) {
    cx.memory->data()[ptr + 2 * i] = static_cast<std::uint8_t>(units[i]);
    cx.memory->data()[ptr + 2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
  }
  // The count is in units, not bytes; in the mixed encoding the tag marks them as 16 bits wide, so
  // 3 units go out as 0x80000003.
  return {ptr, cx.encoding == StringEncoding::Latin1Utf16 ? n | kUtf16Tag : n};
}

// ---- load / store ------------------------------------------------------------

Val load(Cx& cx, std::uint32_t ptr, const CType& t);
// Declared early because lists and their elements call each other: a list of lists goes from load
// to load_list_from_range and back, and storing does the same.
void store(Cx& cx, const Val& v, const CType& t, std::uint32_t ptr);

bool is_byte(const CType& t) { return t.kind == Kind::U8 || t.kind == Kind::S8; }

Val load_list_from_range(Cx& cx, std::uint32_t ptr, std::uint32_t length, const CType& elem) {
  // The product is formed in 64 bits: 0x20000000 elements of 8 bytes make 0x100000000 and trap,
  // where a 32-bit product would be 0 and pass.
  std::uint64_t bytes = static_cast<std::uint64_t>(length) * elem.size;
  if (bytes > 0xffffffffull) {
    cx.fail("list byte length overflows 32 bits");
    return {};
  }
  if (bytes > kMaxByteLength) {
    cx.fail(fmt::format("list of {} bytes exceeds the limit", bytes));
    return {};
  }
  if (ptr % elem.align) {
    cx.fail(fmt::format("misaligned list pointer {:#x} for alignment {}", ptr, elem.align));
    return {};
  }
  if (!cx.memory || ptr + bytes > cx.memory->size_bytes()) {
    cx.fail(fmt::format("list of {} bytes at {:#x} runs past the end of memory", bytes, ptr));
    return {};
  }
  if (is_byte(elem)) return Val::bytes(std::string(reinterpret_cast<const char*>(cx.memory->data() + ptr), length));
  std::vector<Val> items;
  items.reserve(length);
  // The loop stops at the first element that traps. The bounds check above covers the whole list,
  // so the 32-bit element address does not wrap.
  for (std::uint32_t i = 0; i < length && !cx.trapped; ++i) items.push_back(load(cx, ptr + i * elem.size, elem));
  return Val::list(std::move(items));
}

// The live handle `i` of the handle type `t`'s resource, or null (trapped).
Handle* checked_handle(Cx& cx, std::uint32_t i, const CType& t) {
  // Resource types match by identity, not by name; the names serve the message alone.
  auto rt = resolve_resource(*cx.frame, *t.a);
  Handle* h = cx.frame->handles.get(i);
  if (!h) {
    cx.fail(fmt::format("unknown handle index {}", i));
    return nullptr;
  }
  if (h->rt != rt) {
    cx.fail(fmt::format("handle index {} is of resource type `{}`, expected `{}`", i, h->rt->name(), rt ? rt->name() : "?"));
    return nullptr;
  }
  return h;
}

// Moves ownership out of the guest: the handle leaves the table and its index can be handed out
// again. A handle with lends outstanding is refused, since moving it would leave those borrows
// without their owner. `h` points into the table, so it must not be used after remove.
Val lift_own(Cx& cx, std::uint32_t i, const CType& t) {
  Handle* h = checked_handle(cx, i, t);
  if (!h) return {};
  if (!h->own) {
    cx.fail(fmt::format("handle index {} is a borrow, expected an own handle", i));
    return {};
  }
  if (h->lends != 0) {
    cx.fail(fmt::format("handle index {} is borrowed and cannot be moved", i));
    return {};
  }
  Handle out = *cx.frame->handles.remove(i);
  return Val::own(std::move(out.rt), out.rep);
}

// The handle stays in the table. When the context keeps a list of lenders, the raised count and
// the recorded index go together, one entry per lend, so a handle passed twice gains 2 lends and
// two entries. While the count is above 0, lift_own refuses to move it.
Val lift_borrow(Cx& cx, std::uint32_t i, const CType& t) {
  Handle* h = checked_handle(cx, i, t);
  if (!h) return {};
  if (cx.lenders) {
    h->lends++;
    cx.lenders->push_back(i);
  }
  return Val::borrow(h->rt, h->rep);
}

// The value must be an own of the very type that `t` resolves to in this frame. The new handle
// starts with no lends and no borrow scope. On failure the answer is 0, which HandleTable::get
// treats as no handle.
std::uint32_t lower_own(Cx& cx, const Val& v, const CType& t) {
  auto rt = resolve_resource(*cx.frame, *t.a);
  if (v.kind() != Kind::Own || v.resource_type() != rt) {
    cx.fail(fmt::format("value `{}` does not match type `{}`", v.to_string(), to_string(t)));
    return 0;
  }
  auto i = cx.frame->handles.add(Handle{rt, v.rep(), true, 0, nullptr});
  if (!i) cx.fail("handle table is full");
  return i.value_or(0);
}

std::uint32_t lower_borrow(Cx& cx, const Val& v, const CType& t) {
  auto rt = resolve_resource(*cx.frame, *t.a);
  if ((v.kind() != Kind::Borrow && v.kind() != Kind::Own) || v.resource_type() != rt) {
    cx.fail(fmt::format("value `{}` does not match type `{}`", v.to_string(), to_string(t)));
    return 0;
  }
  // The frame that implements the resource gets the representation itself and no handle, so
  // neither the table nor the borrow count changes. This comes before the test of borrow_count, so
  // it works where a borrow handle would be refused.
  if (ResourceAccess::impl(*rt) == cx.frame) return v.rep();
  if (!cx.borrow_count) {
    cx.fail("a borrow handle cannot be returned");
    return 0;
  }
  // The counter's address doubles as the scope that remove_borrows looks for. The count goes up
  // after the handle is in the table, so a full table leaves it unchanged.
  auto i = cx.frame->handles.add(Handle{rt, v.rep(), false, 0, cx.borrow_count});
  if (!i) {
    cx.fail("handle table is full");
    return 0;
  }
  ++*cx.borrow_count;
  return *i;
}

// Accepts Unicode scalar values: 0xd7ff and 0xe000 pass, while the surrogates between them and
// anything from 0x110000 up trap.
Val lift_char(Cx& cx, std::uint64_t i) {
  if (i >= 0x110000 || (i >= 0xd800 && i <= 0xdfff)) {
    cx.fail(fmt::format("invalid char code point {:#x}", i));
    return {};
  }
  return Val::char_(static_cast<char32_t>(i));
}

// Each NaN becomes one quiet NaN pattern, so payload bits chosen by the guest do not get into
// values: 0x7f800001 gives 0x7fc00000. Other numbers, infinities and -0 among them, keep their
// bits.
std::uint32_t canon_f32(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return std::isnan(f) ? 0x7fc00000u : b;
}
std::uint64_t canon_f64(std::uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return std::isnan(d) ? 0x7ff8000000000000ull : b;
}

// The payload types of a variant-like type, one per case.
std::vector<const CType*> case_types(const CType& t) {
  // The position in the list is the discriminant and null means no payload: option has none at 0
  // and some at 1, result has ok at 0 and error at 1. The pointers belong to `t` and must not
  // outlive it.
  switch (t.kind) {
    case Kind::Option: return {nullptr, t.a.get()};
    case Kind::Result: return {t.a.get(), t.b.get()};
    case Kind::Enum: return std::vector<const CType*>(t.labels.size(), nullptr);
    default: {
      std::vector<const CType*> v;
      for (const auto& f : t.fields) v.push_back(f.type.get());
      return v;
    }
  }
}
// The number of cases decides, not the largest index: 256 cases end at index 255 and fit one byte,
// 257 need two.
std::uint32_t disc_size(std::size_t cases) { return cases <= 256 ? 1 : cases <= 65536 ? 2 : 4; }
std::uint32_t max_case_align(const std::vector<const CType*>& cs) {
  std::uint32_t a = 1;
  for (const CType* c : cs)
    if (c) a = std::max(a, c->align);
  return a;
}

constexpr const char* kAsyncValue = "streams, futures and error contexts need the asynchronous ABI, which is not supported";

// Reads one value at `ptr`, recursing through compound types. A trap is kept in `cx`, and the Val
// that comes back then means nothing, so callers must look at cx.trapped.
Val load(Cx& cx, std::uint32_t ptr, const CType& t) {
  if (cx.trapped) return {};
  if (ptr % t.align) {
    cx.fail(fmt::format("misaligned pointer {:#x} for `{}`", ptr, to_string(t)));
    return {};
  }
  switch (t.kind) {
    case Kind::Bool: return Val::bool_(load_int(cx, ptr, 1) != 0);
    case Kind::U8: return Val::u8(static_cast<std::uint8_t>(load_int(cx, ptr, 1)));
    case Kind::S8: return Val::s8(static_cast<std::int8_t>(load_int(cx, ptr, 1)));
    case Kind::U16: return Val::u16(static_cast<std::uint16_t>(load_int(cx, ptr, 2)));
    case Kind::S16: return Val::s16(static_cast<std::int16_t>(load_int(cx, ptr, 2)));
    case Kind::U32: return Val::u32(static_cast<std::uint32_t>(load_int(cx, ptr, 4)));
    case Kind::S32: return Val::s32(static_cast<std::int32_t>(load_int(cx, ptr, 4)));
    case Kind::U64: return Val::u64(load_int(cx, ptr, 8));
    case Kind::S64: return Val::s64(static_cast<std::int64_t>(load_int(cx, ptr, 8)));
    case Kind::F32: return Val::num(Kind::F32, canon_f32(static_cast<std::uint32_t>(load_int(cx, ptr, 4))));
    case Kind::F64: return Val::num(Kind::F64, canon_f64(load_int(cx, ptr, 8)));
    case Kind::Char: {
      std::uint64_t c = load_int(cx, ptr, 4);
      return cx.trapped ? Val{} : lift_char(cx, c);
    }
    case Kind::String: {
      auto b = static_cast<std::uint32_t>(load_int(cx, ptr, 4));
      auto n = static_cast<std::uint32_t>(load_int(cx, ptr + 4, 4));
      return cx.trapped ? Val{} : load_string_from_range(cx, b, n);
    }
    case Kind::List: {
      auto b = static_cast<std::uint32_t>(load_int(cx, ptr, 4));
      auto n = static_cast<std::uint32_t>(load_int(cx, ptr + 4, 4));
      return cx.trapped ? Val{} : load_list_from_range(cx, b, n, *t.a);
    }
    case Kind::Record: case Kind::Tuple: {
      std::vector<Val> fs;
      for (const auto& f : t.fields) {
        // `ptr` is this call's own copy and walks over the fields: with a u8 and then a u32 at
        // 0x100, the second is read at align_to(0x101, 4) = 0x104.
        ptr = align_to(ptr, f.type->align);
        fs.push_back(load(cx, ptr, *f.type));
        ptr += f.type->size;
      }
      return t.kind == Kind::Record ? Val::record(std::move(fs)) : Val::tuple(std::move(fs));
    }
    case Kind::Variant: case Kind::Enum: case Kind::Option: case Kind::Result: {
      auto cs = case_types(t);
      std::uint32_t ds = disc_size(cs.size());
      auto idx = static_cast<std::uint32_t>(load_int(cx, ptr, ds));
      // Without this a failed read would pass for case 0.
      if (cx.trapped) return {};
      if (idx >= cs.size()) {
        cx.fail(fmt::format("variant discriminant {} out of range", idx));
        return {};
      }
      if (!cs[idx]) return Val::with_case(t.kind, idx, nullptr);
      // The discriminant is padded to the widest alignment among all cases: one byte at 0x100 with
      // a u64 case puts the payload at 0x108, even that of a u8 case.
      Val p = load(cx, align_to(ptr + ds, max_case_align(cs)), *cs[idx]);
      return Val::with_case(t.kind, idx, &p);
    }
    case Kind::Flags: {
      // A type of size 0 has nothing to read. Bits beyond the labels are dropped, not trapped: 3
      // labels give the mask 7, so 0xf loads as 7.
      std::uint64_t bits = t.size ? load_int(cx, ptr, t.size) : 0;
      std::uint64_t mask = t.labels.size() >= 32 ? 0xffffffffull : (1ull << t.labels.size()) - 1;
      return Val::flags(static_cast<std::uint32_t>(bits & mask));
    }
    case Kind::Own: {
      auto i = static_cast<std::uint32_t>(load_int(cx, ptr, 4));
      return cx.trapped ? Val{} : lift_own(cx, i, t);
    }
    case Kind::Borrow: {
      auto i = static_cast<std::uint32_t>(load_int(cx, ptr, 4));
      return cx.trapped ? Val{} : lift_borrow(cx, i, t);
    }
    default: cx.fail(kAsyncValue); return {};
  }
}

// Lets an own value stand for a borrow, which lower_borrow accepts. Deeper checks, such as the
// number of fields or the resource type, are left to the branch for that kind.
bool kind_fits(Cx& cx, const Val& v, const CType& t) {
  bool ok = v.kind() == t.kind || (t.kind == Kind::Borrow && v.kind() == Kind::Own);
  if (!ok) cx.fail(fmt::format("value `{}` does not match type `{}`", v.to_string(), to_string(t)));
  return ok;
}

bool members_fit(Cx& cx, const Val& v, const CType& t) {
  if (v.items().size() != t.fields.size()) {
    cx.fail(fmt::format("value `{}` does not match type `{}`", v.to_string(), to_string(t)));
    return false;
  }
  return true;
}

// The case of a variant-like value, checked against the type.
const CType* checked_case(Cx& cx, const Val& v, const CType& t, const std::vector<const CType*>& cs) {
  // A payload must be there exactly when the case has one. Null comes back both for a failure and
  // for a case without payload, so callers look at cx.trapped to tell them apart.
  if (v.case_index() >= cs.size() || (!cs[v.case_index()]) != (v.payload() == nullptr)) {
    cx.fail(fmt::format("value `{}` does not match type `{}`", v.to_string(), to_string(t)));
    return nullptr;
  }
  return cs[v.case_index()];
}

// The list's own area is allocated first and filled after. Storing an element such as a string
// calls realloc again, but `ptr` is a guest offset and stays right if the memory moves. A packed
// byte list is copied in one go; byte elements held as separate items take the loop.
std::pair<std::uint32_t, std::uint32_t> store_list_into_range(Cx& cx, const Val& v, const CType& elem) {
  std::uint64_t n = v.list_size();
  std::uint64_t bytes = n * elem.size;
  if (bytes > kMaxByteLength) {
    cx.fail(fmt::format("list of {} bytes exceeds the limit", bytes));
    return {0, 0};
  }
  if (v.is_bytes() && !is_byte(elem)) {
    cx.fail(fmt::format("a byte list does not match type `list<{}>`", to_string(elem)));
    return {0, 0};
  }
  std::uint32_t ptr = reallocate(cx, 0, 0, elem.align, static_cast<std::uint32_t>(bytes));
  if (cx.trapped) return {0, 0};
  if (v.is_bytes()) {
    if (n) std::memcpy(cx.memory->data() + ptr, v.str().data(), n);
  } else {
    for (std::uint64_t i = 0; i < n && !cx.trapped; ++i)
      store(cx, v.items()[i], elem, ptr + static_cast<std::uint32_t>(i) * elem.size);
  }
  return {ptr, static_cast<std::uint32_t>(n)};
}

// The counterpart of load: the kind is checked before anything is written. A trap part way leaves
// the bytes already written in guest memory, so the area must not be taken as filled.
void store(Cx& cx, const Val& v, const CType& t, std::uint32_t ptr) {
  if (cx.trapped || !kind_fits(cx, v, t)) return;
  if (ptr % t.align) {
    cx.fail(fmt::format("misaligned pointer {:#x} for `{}`", ptr, to_string(t)));
    return;
  }
  switch (t.kind) {
    case Kind::Bool: store_int(cx, ptr, v.as_bool() ? 1 : 0, 1); return;
    case Kind::U8: case Kind::S8: store_int(cx, ptr, v.as_u64(), 1); return;
    case Kind::U16: case Kind::S16: store_int(cx, ptr, v.as_u64(), 2); return;
    case Kind::U32: case Kind::S32: case Kind::F32: store_int(cx, ptr, v.as_u64(), 4); return;
    case Kind::U64: case Kind::S64: case Kind::F64: store_int(cx, ptr, v.as_u64(), 8); return;
    case Kind::Char: {
      std::uint64_t c = v.as_u64();
      if (c >= 0x110000 || (c >= 0xd800 && c <= 0xdfff)) {
        cx.fail(fmt::format("invalid char code point {:#x}", c));
        return;
      }
      store_int(cx, ptr, c, 4);
      return;
    }
    case Kind::String: {
      // The text goes to its own allocation, and its pointer and count land in this slot.
      // store_int looks the address up anew, since that allocation may have moved the memory.
      auto [b, n] = store_string_into_range(cx, v.str());
      store_int(cx, ptr, b, 4);
      store_int(cx, ptr + 4, n, 4);
      return;
    }
    case Kind::List: {
      auto [b, n] = store_list_into_range(cx, v, *t.a);
      store_int(cx, ptr, b, 4);
      store_int(cx, ptr + 4, n, 4);
      return;
    }
    case Kind::Record: case Kind::Tuple: {
      if (!members_fit(cx, v, t)) return;
      for (std::size_t i = 0; i < t.fields.size(); ++i) {
        const CType& ft = *t.fields[i].type;
        ptr = align_to(ptr, ft.align);
        store(cx, v.items()[i], ft, ptr);
        ptr += ft.size;
      }
      return;
    }
    case Kind::Variant: case Kind::Enum: case Kind::Option: case Kind::Result: {
      auto cs = case_types(t);
      const CType* c = checked_case(cx, v, t, cs);
      if (cx.trapped) return;
      std::uint32_t ds = disc_size(cs.size());
      store_int(cx, ptr, v.case_index(), ds);
      if (c) store(cx, *v.payload(), *c, align_to(ptr + ds, max_case_align(cs)));
      return;
    }
    case Kind::Flags:
      if (t.size) store_int(cx, ptr, v.flag_bits(), t.size);
      return;
    case Kind::Own: store_int(cx, ptr, lower_own(cx, v, t), 4); return;
    case Kind::Borrow: store_int(cx, ptr, lower_borrow(cx, v, t), 4); return;
    default: cx.fail(kAsyncValue); return;
  }
}

// ---- flat ------------------------------------------------------------------

struct FlatIter {
  // A view, not a copy: the values must outlive the iterator, as `own` does for the nested one in
  // lift_flat.
  std::span<const Value> vals;
  std::size_t pos = 0;
  // Running out traps and gives 0, so callers can pull several values and test once.
  std::uint64_t next(Cx& cx) {
    if (pos >= vals.size()) {
      cx.fail("too few flat values");
      return 0;
    }
    return vals[pos++].bits;
  }
};

std::uint64_t width_mask(ValType t) {
  return t == ValType::I32 || t == ValType::F32 ? 0xffffffffull : ~0ull;
}

// Takes values from `it` in order, so the next type starts where this one ends. Small integers
// come in 32-bit slots and are cut to width: 0x1ff as a u8 is 0xff. Strings and lists bring a
// pointer and a count and are then read with the same helpers as in load.
Val lift_flat(Cx& cx, FlatIter& it, const CType& t) {
  if (cx.trapped) return {};
  switch (t.kind) {
    case Kind::Bool: return Val::bool_(static_cast<std::uint32_t>(it.next(cx)) != 0);
    case Kind::U8: return Val::u8(static_cast<std::uint8_t>(it.next(cx)));
    case Kind::S8: return Val::s8(static_cast<std::int8_t>(it.next(cx)));
    case Kind::U16: return Val::u16(static_cast<std::uint16_t>(it.next(cx)));
    case Kind::S16: return Val::s16(static_cast<std::int16_t>(it.next(cx)));
    case Kind::U32: return Val::u32(static_cast<std::uint32_t>(it.next(cx)));
    case Kind::S32: return Val::s32(static_cast<std::int32_t>(it.next(cx)));
    case Kind::U64: return Val::u64(it.next(cx));
    case Kind::S64: return Val::s64(static_cast<std::int64_t>(it.next(cx)));
    case Kind::F32: return Val::num(Kind::F32, canon_f32(static_cast<std::uint32_t>(it.next(cx))));
    case Kind::F64: return Val::num(Kind::F64, canon_f64(it.next(cx)));
    case Kind::Char: {
      std::uint64_t c = static_cast<std::uint32_t>(it.next(cx));
      return cx.trapped ? Val{} : lift_char(cx, c);
    }
    case Kind::String: {
      auto b = static_cast<std::uint32_t>(it.next(cx));
      auto n = static_cast<std::uint32_t>(it.next(cx));
      return cx.trapped ? Val{} : load_string_from_range(cx, b, n);
    }
    case Kind::List: {
      auto b = static_cast<std::uint32_t>(it.next(cx));
      auto n = static_cast<std::uint32_t>(it.next(cx));
      return cx.trapped ? Val{} : load_list_from_range(cx, b, n, *t.a);
    }
    case Kind::Record: case Kind::Tuple: {
      std::vector<Val> fs;
      for (const auto& f : t.fields) fs.push_back(lift_flat(cx, it, *f.type));
      return t.kind == Kind::Record ? Val::record(std::move(fs)) : Val::tuple(std::move(fs));
    }
    case Kind::Variant: case Kind::Enum: case Kind::Option: case Kind::Result: {
      auto cs = case_types(t);
      auto idx = static_cast<std::uint32_t>(it.next(cx));
      // One flat value is the discriminant; the rest are slots that the cases share.
      std::size_t joined = t.flat.size() - 1;
      if (cx.trapped) return {};
      if (idx >= cs.size()) {
        cx.fail(fmt::format("variant discriminant {} out of range", idx));
        return {};
      }
      if (it.pos + joined > it.vals.size()) {
        cx.fail("too few flat values");
        return {};
      }
      std::span<const Value> slots = it.vals.subspan(it.pos, joined);
      // The shared slots are used up even if this case needs fewer or none; otherwise the next
      // field would read what is left of this one.
      it.pos += joined;
      if (!cs[idx]) return Val::with_case(t.kind, idx, nullptr);
      // The payload reads the joined slots as its own flat types.
      std::vector<Value> own;
      // In a result<u32, u64> the shared slot is an i64, so the u32 case takes its low 32 bits and
      // drops the rest.
      for (std::size_t k = 0; k < cs[idx]->flat.size(); ++k)
        own.push_back(Value{cs[idx]->flat[k], slots[k].bits & width_mask(cs[idx]->flat[k])});
      FlatIter sub{own, 0};
      Val p = lift_flat(cx, sub, *cs[idx]);
      return Val::with_case(t.kind, idx, &p);
    }
    case Kind::Flags: {
      std::uint64_t bits = it.next(cx);
      std::uint64_t mask = t.labels.size() >= 32 ? 0xffffffffull : (1ull << t.labels.size()) - 1;
      return Val::flags(static_cast<std::uint32_t>(bits & mask));
    }
    case Kind::Own: {
      auto i = static_cast<std::uint32_t>(it.next(cx));
      return cx.trapped ? Val{} : lift_own(cx, i, t);
    }
    case Kind::Borrow: {
      auto i = static_cast<std::uint32_t>(it.next(cx));
      return cx.trapped ? Val{} : lift_borrow(cx, i, t);
    }
    default: cx.fail(kAsyncValue); return {};
  }
}

// Appends the flat values of `v` to `out`; strings and lists are copied into guest memory on the
// way. After a trap `out` may be short or partly filled.
void lower_flat(Cx& cx, const Val& v, const CType& t, std::vector<Value>& out) {
  if (cx.trapped || !kind_fits(cx, v, t)) return;
  auto i32 = [&](std::uint64_t b) { out.push_back(Value{ValType::I32, b & 0xffffffffull}); };
  switch (t.kind) {
    case Kind::Bool: i32(v.as_bool() ? 1 : 0); return;
    case Kind::U8: i32(v.as_u64() & 0xff); return;
    // Sign-extended to 32 bits, where u8 is zero-extended: -1 becomes 0xffffffff, and a u8 of 255
    // stays 0xff.
    case Kind::S8: i32(static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v.as_u64())))); return;
    case Kind::U16: i32(v.as_u64() & 0xffff); return;
    case Kind::S16: i32(static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v.as_u64())))); return;
    case Kind::U32: case Kind::S32: i32(v.as_u64()); return;
    case Kind::U64: case Kind::S64: out.push_back(Value{ValType::I64, v.as_u64()}); return;
    case Kind::F32: out.push_back(Value{ValType::F32, v.as_u64() & 0xffffffffull}); return;
    case Kind::F64: out.push_back(Value{ValType::F64, v.as_u64()}); return;
    case Kind::Char: {
      std::uint64_t c = v.as_u64();
      if (c >= 0x110000 || (c >= 0xd800 && c <= 0xdfff)) {
        cx.fail(fmt::format("invalid char code point {:#x}", c));
        return;
      }
      i32(c);
      return;
    }
    case Kind::String: {
      auto [b, n] = store_string_into_range(cx, v.str());
      i32(b);
      i32(n);
      return;
    }
    case Kind::List: {
      auto [b, n] = store_list_into_range(cx, v, *t.a);
      i32(b);
      i32(n);
      return;
    }
    case Kind::Record: case Kind::Tuple:
      if (!members_fit(cx, v, t)) return;
      for (std::size_t i = 0; i < t.fields.size(); ++i) lower_flat(cx, v.items()[i], *t.fields[i].type, out);
      return;
    case Kind::Variant: case Kind::Enum: case Kind::Option: case Kind::Result: {
      auto cs = case_types(t);
      const CType* c = checked_case(cx, v, t, cs);
      if (cx.trapped) return;
      i32(v.case_index());
      std::vector<Value> payload;
      if (c) lower_flat(cx, *v.payload(), *c, payload);
      // Slot 0 is the discriminant, so the payload starts at 1. Its bits are laid under the joined
      // types and the rest is filled with zeros: none of an option<u64> gives i32 0 and i64 0. The
      // number of values is thus the same for each case.
      for (std::size_t k = 1; k < t.flat.size(); ++k) {
        ValType want = t.flat[k];
        std::uint64_t bits = k - 1 < payload.size() ? payload[k - 1].bits : 0;
        out.push_back(Value{want, bits});
      }
      return;
    }
    case Kind::Flags: i32(v.flag_bits()); return;
    case Kind::Own: i32(lower_own(cx, v, t)); return;
    case Kind::Borrow: i32(lower_borrow(cx, v, t)); return;
    default: cx.fail(kAsyncValue); return;
  }
}

// Layout of a tuple of `types` (the spill area of parameters or results).
std::pair<std::uint32_t, std::uint32_t> tuple_layout(const std::vector<const CType*>& types) {
  // Sizes and alignments of 1, 4 and 1 run s through 1, 8 and 9; rounding up to the widest
  // alignment, 4, makes the size 12.
  std::uint32_t s = 0, a = 1;
  for (const CType* t : types) {
    s = align_to(s, t->align) + t->size;
    a = std::max(a, t->align);
  }
  return {align_to(s, a), a};
}

// Tests the whole spill area at once, so one that runs past the end traps before a part of it is
// read or written.
bool check_area(Cx& cx, std::uint32_t ptr, std::uint32_t size, std::uint32_t align) {
  if (ptr % align) {
    cx.fail(fmt::format("misaligned pointer {:#x} for alignment {}", ptr, align));
    return false;
  }
  if (!cx.memory || static_cast<std::uint64_t>(ptr) + size > cx.memory->size_bytes()) {
    cx.fail(std::string(kTrapMemoryOutOfBounds));
    return false;
  }
  return true;
}

}  // namespace

// If the types need more than max_flat core values in all, flat[0] is the address of a tuple in
// memory; with a limit of 16, 17 u32 values go that way and 16 do not. After a trap the vector may
// be short or hold empty values, so callers check cx.trapped first.
std::vector<Val> lift_flat_values(Cx& cx, std::size_t max_flat, std::span<const Value> flat,
                                  const std::vector<const CType*>& types) {
  std::size_t count = 0;
  for (const CType* t : types) count += t->flat.size();
  std::vector<Val> out;
  if (count > max_flat) {
    if (flat.empty()) {
      cx.fail("too few flat values");
      return out;
    }
    std::uint32_t ptr = flat[0].as_u32();
    auto [size, align] = tuple_layout(types);
    if (!check_area(cx, ptr, size, align)) return out;
    for (const CType* t : types) {
      ptr = align_to(ptr, t->align);
      out.push_back(load(cx, ptr, *t));
      ptr += t->size;
    }
    return out;
  }
  FlatIter it{flat, 0};
  for (const CType* t : types) out.push_back(lift_flat(cx, it, *t));
  return out;
}

// Past max_flat the values are written to memory as a tuple: at out_ptr if the caller gave one,
// and the answer is then empty, otherwise in an area from realloc, whose address is the one value
// answered. If they fit, out_ptr is not used.
std::vector<Value> lower_flat_values(Cx& cx, std::size_t max_flat, std::span<const Val> vals,
                                     const std::vector<const CType*>& types, std::optional<std::uint32_t> out_ptr) {
  std::vector<Value> out;
  if (vals.size() != types.size()) {
    cx.fail(fmt::format("expected {} values, got {}", types.size(), vals.size()));
    return out;
  }
  std::size_t count = 0;
  for (const CType* t : types) count += t->flat.size();
  if (count > max_flat) {
    auto [size, align] = tuple_layout(types);
    std::uint32_t ptr;
    if (out_ptr) {
      ptr = *out_ptr;
      if (!check_area(cx, ptr, size, align)) return out;
    } else {
      ptr = reallocate(cx, 0, 0, align, size);
      if (cx.trapped) return out;
      out.push_back(Value::i32(static_cast<std::int32_t>(ptr)));
    }
    for (std::size_t i = 0; i < types.size() && !cx.trapped; ++i) {
      // Steps through the area as tuple_layout measured it, so each value falls inside it.
      ptr = align_to(ptr, types[i]->align);
      store(cx, vals[i], *types[i], ptr);
      ptr += types[i]->size;
    }
    return out;
  }
  for (std::size_t i = 0; i < types.size(); ++i) lower_flat(cx, vals[i], *types[i], out);
  return out;
}

}  // namespace zelm::wasm::component::internal
