// Decoding, validation and translation of a binary module in one pass.
//
// Validation is the standard WebAssembly algorithm: an
// operand stack of types (with "unknown" below an unreachable point) and a
// stack of control frames. While validating, each function body is written
// out in the internal format of internal/code.h. Code that is unreachable is
// validated but not emitted. Failures are thrown as `Fail` inside this file
// only and turned into a `LoadError` at `load_module`.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/text/utf8.h"
#include "wasm/core/internal/code.h"
#include "wasm/core/internal/module_data.h"
#include "wasm/core/module.h"

namespace zelm::wasm {

std::string_view to_string(ValType t) {
  switch (t) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
    case ValType::FuncRef: return "funcref";
    case ValType::ExternRef: return "externref";
  }
  return "?";
}

std::string to_string(const FuncType& t) {
  std::string s = "(";
  auto list = [&s](const std::vector<ValType>& types) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (i) s.push_back(' ');
      s.append(to_string(types[i]));
    }
  };
  list(t.params);
  s.append(") -> (");
  list(t.results);
  s.push_back(')');
  return s;
}

std::string_view to_string(ExternKind k) {
  switch (k) {
    case ExternKind::Func: return "func";
    case ExternKind::Table: return "table";
    case ExternKind::Memory: return "memory";
    case ExternKind::Global: return "global";
  }
  return "?";
}

Module::Module(std::unique_ptr<internal::ModuleData> data) : data_(std::move(data)) {}
Module::~Module() = default;
const std::vector<ImportDesc>& Module::imports() const { return data_->imports; }
const std::vector<ExportDesc>& Module::exports() const { return data_->exports; }

TierStats Module::tier_stats() const {
  TierStats s;
  auto n = static_cast<std::uint32_t>(data_->bodies.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    auto t = data_->jit ? data_->jit->tier(i) : internal::JitModule::Tier::Unsupported;
    if (data_->jit && data_->jit->entry(i)) {
      ++s.compiled;
      continue;
    }
    ++s.interpreted;
    if (t == internal::JitModule::Tier::ReachesHost) ++s.reaching_host;
    if (t == internal::JitModule::Tier::OverBudget) ++s.over_budget;
  }
  return s;
}
const FuncType& Module::type(std::uint32_t type_index) const { return data_->types[type_index]; }
const FuncType& Module::func_type(std::uint32_t func_index) const {
  return data_->types[data_->func_types[func_index]];
}
std::optional<ExportDesc> Module::find_export(std::string_view name) const {
  for (const auto& e : data_->exports)
    if (e.name == name) return e;
  return std::nullopt;
}

namespace {

using namespace internal;

// Limits that keep a hostile module from exhausting the loader. With them,
// every instruction costs the validator at most a bounded amount of work and
// memory (a call or block moves at most kMaxTypeArity types), so loading is
// linear in the size of the module.
constexpr std::uint64_t kMaxLocals = 50000;
constexpr std::uint64_t kMaxImageBytes = 64u << 20;
constexpr std::uint32_t kMaxTypeArity = 1000;       // parameters, and results, per function type
constexpr std::uint32_t kMaxOperandHeight = 1u << 18;  // validator operand stack, per function
constexpr std::uint32_t kMaxNesting = 1u << 16;     // blocks open at once, per function

struct Fail {
  LoadErrorKind kind;
  std::string message;
  std::size_t offset;
};

class Reader {
 public:
  Reader(const std::uint8_t* begin, const std::uint8_t* end, const std::uint8_t* origin)
      : p_(begin), end_(end), origin_(origin) {}

  [[nodiscard]] std::size_t offset() const { return static_cast<std::size_t>(p_ - origin_); }
  [[nodiscard]] bool at_end() const { return p_ == end_; }
  [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  [[noreturn]] void malformed(std::string m) const { throw Fail{LoadErrorKind::Malformed, std::move(m), offset()}; }
  [[noreturn]] void invalid(std::string m) const { throw Fail{LoadErrorKind::Invalid, std::move(m), offset()}; }

  std::uint8_t byte() {
    if (p_ == end_) malformed("unexpected end");
    return *p_++;
  }
  std::uint8_t peek() const {
    if (p_ == end_) malformed("unexpected end");
    return *p_;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(leb_unsigned(32)); }
  std::int32_t s32() { return static_cast<std::int32_t>(leb_signed(32)); }
  std::int64_t s33() { return leb_signed(33); }
  std::int64_t s64() { return leb_signed(64); }
  std::uint32_t fixed32() {
    auto b = bytes(4);
    std::uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
  }
  std::uint64_t fixed64() {
    auto b = bytes(8);
    std::uint64_t v;
    std::memcpy(&v, b.data(), 8);
    return v;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (n > remaining()) malformed("unexpected end");
    std::span<const std::uint8_t> s(p_, n);
    p_ += n;
    return s;
  }
  std::string name() {
    std::uint32_t n = u32();
    if (n > remaining()) malformed("length out of bounds");
    auto b = bytes(n);
    std::string s(reinterpret_cast<const char*>(b.data()), b.size());
    if (!text::is_valid_utf8(s)) malformed("malformed UTF-8 encoding");
    return s;
  }
  // A reader over the next `n` bytes; this reader skips them.
  Reader sub(std::size_t n, const char* too_long) {
    if (n > remaining()) malformed(too_long);
    Reader r(p_, p_ + n, origin_);
    p_ += n;
    return r;
  }

 private:
  std::uint64_t leb_unsigned(int bits) {
    std::uint64_t result = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = byte();
      if (shift + 7 >= bits) {  // last byte allowed
        if (b & 0x80) malformed("integer representation too long");
        int used = bits - shift;
        if (used < 7 && (b & (0x7f & ~((1u << used) - 1)))) malformed("integer too large");
        return result | (static_cast<std::uint64_t>(b & 0x7f) << shift);
      }
      result |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return result;
    }
  }
  std::int64_t leb_signed(int bits) {
    std::uint64_t result = 0;
    int shift = 0;
    for (;; shift += 7) {
      std::uint8_t b = byte();
      if (shift + 7 >= bits) {
        if (b & 0x80) malformed("integer representation too long");
        int used = bits - shift;  // 1..7 value bits, the top one is the sign
        if (used < 7) {
          std::uint8_t mask = 0x7f & ~((1u << (used - 1)) - 1);
          std::uint8_t top = b & mask;
          if (top != 0 && top != mask) malformed("integer too large");
        }
        result |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        int keep = bits;
        return static_cast<std::int64_t>(result << (64 - keep)) >> (64 - keep);
      }
      result |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        int keep = shift + 7;
        return static_cast<std::int64_t>(result << (64 - keep)) >> (64 - keep);
      }
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* origin_;
};

constexpr ValType kUnknown = static_cast<ValType>(0);

bool is_valtype_byte(std::uint8_t b) {
  return b == 0x7f || b == 0x7e || b == 0x7d || b == 0x7c || b == 0x70 || b == 0x6f;
}

ValType read_valtype(Reader& r) {
  std::uint8_t b = r.byte();
  if (!is_valtype_byte(b)) r.malformed("malformed value type");
  return static_cast<ValType>(b);
}

ValType read_reftype(Reader& r) {
  std::uint8_t b = r.byte();
  if (b != 0x70 && b != 0x6f) r.malformed("malformed reference type");
  return static_cast<ValType>(b);
}

Limits read_limits(Reader& r, bool memory) {
  std::uint8_t flags = r.byte();
  if (flags > 1) r.malformed(memory ? "integer too large" : "integer representation too long");
  Limits l;
  l.min = r.u32();
  if (flags == 1) l.max = r.u32();
  return l;
}

void check_memory_limits(Reader& r, const Limits& l) {
  if (l.min > kMaxPages || (l.max && *l.max > kMaxPages))
    r.invalid("memory size must be at most 65536 pages (4GiB)");
  if (l.max && l.min > *l.max) r.invalid("size minimum must not be greater than maximum");
}

void check_table_limits(Reader& r, const Limits& l) {
  if (l.max && l.min > *l.max) r.invalid("size minimum must not be greater than maximum");
}

TableType read_table_type(Reader& r) {
  TableType t;
  t.elem = read_reftype(r);
  t.limits = read_limits(r, false);
  check_table_limits(r, t.limits);
  return t;
}

GlobalType read_global_type(Reader& r) {
  GlobalType g;
  g.type = read_valtype(r);
  std::uint8_t m = r.byte();
  if (m > 1) r.malformed("malformed mutability");
  g.mut = m == 1;
  return g;
}

// The signature of a block, pointing into stable storage.
struct Sig {
  const ValType* params = nullptr;
  std::uint32_t np = 0;
  const ValType* results = nullptr;
  std::uint32_t nr = 0;
};

constexpr ValType kSingles[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64, ValType::FuncRef,
                                ValType::ExternRef};

const ValType* single(ValType t) {
  for (const auto& s : kSingles)
    if (s == t) return &s;
  return nullptr;
}

class ModuleLoader {
 public:
  ModuleLoader(std::span<const std::uint8_t> bytes, ModuleData& m)
      : r_(bytes.data(), bytes.data() + bytes.size(), bytes.data()), m_(m) {}

  void load();
  // Where each defined function's body lies in the module's bytes.
  [[nodiscard]] const std::vector<std::pair<std::uint32_t, std::uint32_t>>& body_ranges() const { return body_ranges_; }

 private:
  void read_section(std::uint8_t id, Reader& s);
  void type_section(Reader& s);
  void import_section(Reader& s);
  void function_section(Reader& s);
  void table_section(Reader& s);
  void memory_section(Reader& s);
  void global_section(Reader& s);
  void export_section(Reader& s);
  void start_section(Reader& s);
  void elem_section(Reader& s);
  void code_section(Reader& s);
  void data_section(Reader& s);
  ConstExpr const_expr(Reader& s, ValType expected);
  void build_memory_image();

  std::uint32_t count(Reader& s) {
    std::uint32_t n = s.u32();
    // Every entry takes at least one byte: refuse counts the section cannot hold.
    if (n > s.remaining()) s.malformed("unexpected end of section or function");
    return n;
  }
  std::uint32_t num_funcs() const { return static_cast<std::uint32_t>(m_.func_types.size()); }

  Reader r_;
  ModuleData& m_;
  std::vector<bool> declared_refs_;
  std::vector<std::uint32_t> pending_refs_;  // per local, for FunctionCompiler
  std::vector<std::uint32_t> starts_;        // FunctionCompiler's, kept for its capacity
  std::unordered_map<std::string, std::uint32_t> type_index_;  // signature -> first type index
  std::uint32_t function_section_count_ = 0;
  bool saw_code_ = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> body_ranges_;
};

// Translates one function body; see the file comment.
class FunctionCompiler {
 public:
  // `pending_refs` is all zero between functions (see virt_).
  FunctionCompiler(const ModuleData& m, const std::vector<bool>& declared_refs, std::vector<std::uint32_t>& code,
                   std::vector<std::uint32_t>& pending_refs, std::vector<std::uint32_t>& starts)
      : m_(m), declared_refs_(declared_refs), code_(code), pending_refs_(pending_refs), starts_(starts) {
    starts_.clear();
  }

  FuncBody compile(Reader& r, std::uint32_t func_index);
  // Whether the body had an instruction that writes a table (table.set,
  // table.grow, table.fill, table.copy, table.init), reachable or not.
  [[nodiscard]] bool writes_tables() const { return writes_tables_; }

 private:
  enum class Kind : std::uint8_t { Func, Block, Loop, If, Else };
  struct Ctrl {
    Kind kind = Kind::Block;
    Sig sig;
    std::uint32_t height = 0;
    bool unreachable = false;
    bool dead = false;  // inside unreachable code: nothing is emitted
    std::uint32_t loop_pc = 0;
    std::int64_t else_fixup = -1;
    std::vector<std::uint32_t> fixups;
  };

  [[noreturn]] void invalid(const char* m) { r_->invalid(m); }
  bool live() const { return !ctrls_.back().unreachable && !ctrls_.back().dead; }
  void emit(std::uint32_t w) {
    if (emitting_) code_.push_back(w);
  }
  // Instructions that consume or add deferred operands themselves; before
  // any other, deferred operands are materialised.
  static bool keeps_deferred(std::uint8_t op) {
    return op == 0x04 || op == 0x0d || (op >= 0x10 && op <= 0x11) || (op >= 0x1a && op <= 0x1c) ||
           (op >= 0x20 && op <= 0x26) || (op >= 0x28 && op <= 0xc4) || (op >= 0xd0 && op <= 0xd2) || op == 0xfc;
  }
  // True when the previous instruction is `op` taking `words` words, ends
  // here, and no label is bound here: it may then be rewritten in place.
  bool fusable(std::uint32_t op, std::uint32_t words) const {
    return emitting_ && prev_start_ != kNone && prev_start_ + words == here() && label_at_ != here() &&
           code_[prev_start_] == op;
  }
  // When the previous instruction is an i32 compare (in any operand form)
  // whose result a branch consumes at once, rewrites it into the fused
  // compare-and-branch (`for_if`: jump when it fails) and returns true; the
  // caller then emits the target word.
  bool fuse_compare_branch(bool for_if) {
    if (!emitting_ || label_at_ == here()) return false;
    if (prev_start_ != kNone && prev_start_ + 2 == here() && code_[prev_start_] == kEqzL) {
      // (i32.eqz (local.get x)): br_if jumps when x is zero, if when it is not.
      code_[prev_start_] = for_if ? kBrIfL : kIfL;
      fused_ = true;
      return true;
    }
    if (prev_start_ != kNone && prev_start_ + 1 == here() && code_[prev_start_] >= 0x45 &&
        code_[prev_start_] <= 0x4f) {
      code_[prev_start_] = (for_if ? kIfI32Cmp : kBrIfI32Cmp) + (code_[prev_start_] - 0x45);
      fused_ = true;
      return true;
    }
    if (last_bin_end_ != here() || last_bin_op_ < 0x46 || last_bin_op_ > 0x4f || last_bin_form_ > 3) return false;
    code_[last_bin_start_] = (for_if ? kIfCmpForm : kBrIfCmpForm) + 16 * last_bin_form_ + (last_bin_op_ - 0x45);
    last_bin_end_ = kNone;
    fused_ = true;
    return true;
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(code_.size()); }
  void patch(std::uint32_t pos, std::uint32_t target) {
    code_[pos] = static_cast<std::uint32_t>(static_cast<std::int32_t>(target) - static_cast<std::int32_t>(pos));
  }

  void push(ValType t) {
    vals_.push_back(t);
    if (vals_.size() > max_height_) note_height();
  }
  void note_height() {
    if (vals_.size() > kMaxOperandHeight) invalid("operand stack too deep");
    max_height_ = static_cast<std::uint32_t>(vals_.size());
  }
  ValType pop() {
    const Ctrl& c = ctrls_.back();
    if (vals_.size() == c.height) {
      if (c.unreachable) return kUnknown;
      invalid("type mismatch");
    }
    ValType t = vals_.back();
    vals_.pop_back();
    return t;
  }
  ValType pop(ValType expect) {
    ValType t = pop();
    if (t != expect && t != kUnknown && expect != kUnknown) invalid("type mismatch");
    return t == kUnknown ? expect : t;
  }
  // Checks that the top of the operand stack matches ts[0..n) (the last
  // entry on top) and returns how many entries of the current frame that
  // covers: below an unreachable point the missing rest is unknown, which
  // costs nothing, so a signature of any length is checked in time
  // proportional to the entries actually pushed before.
  std::uint32_t check_top(const ValType* ts, std::uint32_t n) {
    const Ctrl& c = ctrls_.back();
    std::uint32_t k = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(vals_.size()) - c.height);
    if (k < n && !c.unreachable) invalid("type mismatch");
    const ValType* top = vals_.data() + vals_.size() - k;
    const ValType* want = ts + (n - k);
    if (k != 0 && std::memcmp(top, want, k) != 0) {
      for (std::uint32_t i = 0; i < k; ++i)
        if (top[i] != want[i] && top[i] != kUnknown) invalid("type mismatch");
    }
    return k;
  }
  void pop_all(const ValType* ts, std::uint32_t n) { vals_.resize(vals_.size() - check_top(ts, n)); }
  void push_all(const ValType* ts, std::uint32_t n) {
    vals_.insert(vals_.end(), ts, ts + n);
    if (vals_.size() > max_height_) note_height();
  }
  void set_unreachable() {
    drop_pending();
    renames_.clear();
    vals_.resize(ctrls_.back().height);
    ctrls_.back().unreachable = true;
  }
  void push_ctrl(Kind kind, Sig sig) {
    if (ctrls_.size() >= kMaxNesting) invalid("blocks nested too deeply");
    Ctrl c;
    c.kind = kind;
    c.sig = sig;
    c.height = static_cast<std::uint32_t>(vals_.size()) - sig.np;
    c.dead = !ctrls_.empty() && !live();
    ctrls_.push_back(std::move(c));
  }
  // Deferred operands (see internal/code.h). virt_ holds the top entries
  // of the operand stack from the lowest deferred one up: deferred entries
  // are not on the runtime stack, real ones are, in order (an instruction
  // only ever consumes the top entries and pushes its result on top, so the
  // runtime stack is always the real entries in order). virt_ is empty when
  // nothing is deferred. Only live code defers; control flow, calls and
  // instructions without operand forms materialise everything first, which
  // inserts a deferred entry under the real ones above it. virt_ is kept to
  // kMaxVirtual entries, so such an insertion moves few slots.
  // pending_refs_[x] counts deferred reads of local x, so that a write to x
  // materialises them before it lands.
  static constexpr std::size_t kMaxVirtual = 16;
  struct Pending {
    std::uint64_t v;  // local index or constant bits
    bool is_const;
    bool wide;          // a 64-bit constant
    bool real = false;  // on the runtime stack (v unused)
  };
  static constexpr Pending kReal{0, false, false, true};
  // The entry `i` below the top (0: the top).
  Pending top(std::size_t i) const { return i < virt_.size() ? virt_[virt_.size() - 1 - i] : kReal; }
  bool top_local() const { return !virt_.empty() && !virt_.back().real && !virt_.back().is_const; }
  void defer(Pending p) {
    if (virt_.size() >= kMaxVirtual) flush();
    if (!p.is_const) {
      if (p.v >= pending_refs_.size()) pending_refs_.resize(p.v + 1, 0);
      ++pending_refs_[p.v];
    }
    ++deferred_;
    virt_.push_back(p);
  }
  // Removes the top `n` entries (their values consumed by an instruction).
  void pop_entries(std::size_t n) {
    for (std::size_t i = 0; i < n && !virt_.empty(); ++i) {
      const Pending& p = virt_.back();
      if (!p.real) {
        --deferred_;
        if (!p.is_const) --pending_refs_[p.v];
      }
      virt_.pop_back();
    }
    if (deferred_ == 0) virt_.clear();
  }
  Pending take_top() {
    Pending p = top(0);
    pop_entries(1);
    return p;
  }
  // An instruction pushed a real value.
  void push_real() {
    if (!virt_.empty()) virt_.push_back(kReal);
  }
  void drop_pending() { pop_entries(virt_.size()); }
  void note_instruction() {
    prev2_start_ = prev_start_;
    prev_start_ = here();
    starts_.push_back(here());
  }
  void fuse_pairs();
  // Puts deferred entry `p` on the runtime stack under its `under` real
  // entries.
  void materialize(const Pending& p, std::uint32_t under) {
    if (!p.is_const) --pending_refs_[p.v];
    if (under != 0) {
      note_instruction();
      emit(p.is_const ? (p.wide ? kInsertConst64 : kInsertConst32) : kInsertLocal);
      emit(under);
      emit(static_cast<std::uint32_t>(p.v));
      if (p.is_const && p.wide) emit(static_cast<std::uint32_t>(p.v >> 32));
      return;
    }
    if (p.is_const) {
      note_instruction();
      emit(p.wide ? kI64Const : kI32Const);
      emit(static_cast<std::uint32_t>(p.v));
      if (p.wide) emit(static_cast<std::uint32_t>(p.v >> 32));
      return;
    }
    auto x = static_cast<std::uint32_t>(p.v);
    if (fusable(kLocalGet, 2)) {
      code_[prev_start_] = kLocalGet2;
    } else if (fusable(kLocalSet, 2)) {
      code_[prev_start_] = kLocalSetGet;
    } else {
      note_instruction();
      emit(kLocalGet);
    }
    emit(x);
  }
  // Materialises every deferred entry, lowest first.
  void flush() {
    if (virt_.empty()) return;
    std::uint32_t under[kMaxVirtual + 1];
    std::uint32_t reals = 0;
    for (std::size_t i = virt_.size(); i-- > 0;) {
      under[i] = reals;
      if (virt_[i].real) ++reals;
    }
    for (std::size_t i = 0; i < virt_.size(); ++i)
      if (!virt_[i].real) materialize(virt_[i], under[i]);
    virt_.clear();
    deferred_ = 0;
    instr_start_ = here();
  }
  // For an instruction that reads its `k` operands from the runtime stack
  // and pushes `m` results: materialises only the top k entries (lowest
  // first); deferred entries further down stay deferred, since such an
  // instruction touches neither the stack below its operands nor locals.
  // When the kept entries and the results would not fit kMaxVirtual,
  // everything is materialised instead.
  void operands(std::uint32_t k, std::uint32_t m) {
    if (!emitting_ || virt_.empty()) return;
    if (virt_.size() < k || virt_.size() - k + m > kMaxVirtual) {
      flush();
      return;
    }
    for (std::size_t i = virt_.size() - k; i < virt_.size(); ++i) {
      if (virt_[i].real) continue;
      std::uint32_t above = 0;
      for (std::size_t j = i + 1; j < virt_.size(); ++j) above += virt_[j].real ? 1 : 0;
      materialize(virt_[i], above);
      virt_[i].real = true;
      --deferred_;
    }
    pop_entries(k);
    for (std::uint32_t i = 0; i < m; ++i) push_real();
    instr_start_ = here();
  }
  void emit_imm(const Pending& p, std::uint32_t words) {
    emit(static_cast<std::uint32_t>(p.v));
    if (words == 2) emit(static_cast<std::uint32_t>(p.v >> 32));
  }
  void local_set(std::uint32_t x, bool tee);
  void emit_binary(std::uint32_t op);

  // Renamed locals. A write to a local whose current value deferred reads
  // still name goes to a scratch slot (a frame slot past the declared
  // locals) instead of materialising those reads, and the local lives in
  // that slot until it is written again or control flow is reached. Every
  // branch, label and loop start sees each local in its own slot:
  // reconcile() copies renamed locals home before them.
  static constexpr std::uint32_t kMaxScratch = 8;
  struct Rename {
    std::uint32_t local;
    std::uint32_t slot;
  };
  std::uint32_t home(std::uint32_t x) const {
    for (const Rename& r : renames_)
      if (r.local == x) return r.slot;
    return x;
  }
  std::uint32_t refs(std::uint32_t slot) const { return slot < pending_refs_.size() ? pending_refs_[slot] : 0; }
  // The slot a write of `p` to local x goes to; kNone when it must go to x
  // after materialising the reads of x.
  std::uint32_t target_slot(std::uint32_t x, const Pending& p);
  void set_home(std::uint32_t x, std::uint32_t slot);
  void reconcile();
  std::vector<Rename> renames_;
  std::uint32_t scratch_base_ = 0;
  std::uint32_t scratch_used_ = 0;

  Ctrl& label(std::uint32_t depth) {
    if (depth >= ctrls_.size()) invalid("unknown label");
    return ctrls_[ctrls_.size() - 1 - depth];
  }
  static std::pair<const ValType*, std::uint32_t> label_types(const Ctrl& c) {
    if (c.kind == Kind::Loop) return {c.sig.params, c.sig.np};
    return {c.sig.results, c.sig.nr};
  }

  Sig block_type();
  std::uint32_t memarg(std::uint32_t natural_align_log2);
  void require_memory() {
    if (m_.memories.empty()) invalid("unknown memory");
  }
  void check_table(std::uint32_t t) {
    if (t >= m_.tables.size()) invalid("unknown table");
  }
  // Emits a branch to `target` with the stack at height `h` before the
  // branch's own operands were popped.
  void emit_branch(const Ctrl& target, std::uint32_t h, bool conditional);
  void emit_target(const Ctrl& target);  // rel word (fixup for forward targets)
  void op_end();
  void op_else();
  void op_br_table();
  void op_prefix_fc();
  void numeric(std::uint8_t op);
  void load(std::uint8_t op);
  void store(std::uint8_t op);

  const ModuleData& m_;
  bool writes_tables_ = false;
  const std::vector<bool>& declared_refs_;
  std::vector<std::uint32_t>& code_;
  Reader* r_ = nullptr;
  // Locals as runs: local i has the type of the first run whose end is
  // above i. Runs keep a body declaring many locals cheap to translate.
  struct LocalRun {
    std::uint64_t end;
    ValType type;
  };
  std::vector<LocalRun> locals_;
  std::uint64_t num_locals_total_ = 0;
  ValType local_type(std::uint32_t x) {
    if (x >= num_locals_total_) invalid("unknown local");
    auto it = std::upper_bound(locals_.begin(), locals_.end(), static_cast<std::uint64_t>(x),
                               [](std::uint64_t v, const LocalRun& r) { return v < r.end; });
    return it->type;
  }
  std::vector<ValType> vals_;
  std::vector<Pending> virt_;
  std::size_t deferred_ = 0;  // deferred entries in virt_
  std::vector<std::uint32_t>& pending_refs_;
  std::vector<Ctrl> ctrls_;
  std::vector<bool> checked_labels_;  // br_table: labels already checked, by depth
  std::uint32_t max_height_ = 0;
  std::uint32_t num_results_ = 0;
  bool emitting_ = true;
  // Peephole fusion: where the previous instruction starts, and the last
  // position a label was bound to (nothing may be fused across a label).
  static constexpr std::uint32_t kNone = 0xffffffffu;
  std::uint32_t prev_start_ = kNone;
  std::uint32_t prev2_start_ = kNone;  // the one before, when known
  std::uint32_t label_at_ = kNone;
  std::uint32_t instr_start_ = 0;  // where the current instruction's own code starts
  bool fused_ = false;
  // The last binary operator emitted in an operand form (0 SL, 1 SI, 2 LL,
  // 3 LI, 4 SS), for folding a following local.set or branch into it.
  std::uint32_t last_bin_start_ = kNone;
  std::uint32_t last_bin_end_ = kNone;
  std::uint32_t last_bin_op_ = 0;
  std::uint32_t last_bin_form_ = 0;
  // The last load emitted from a stack or local address, for folding a
  // following local.set into it (last_load_op_: its form that stores).
  std::uint32_t last_load_start_ = kNone;
  std::uint32_t last_load_end_ = kNone;
  std::uint32_t last_load_op_ = 0;
  // Where each emitted instruction starts, in order (an instruction the
  // translator emits as the second of one input instruction's pair may be
  // missing: fuse_pairs then leaves its neighbours alone).
  std::vector<std::uint32_t>& starts_;
};

// Per opcode, 1 + the index of the first kPairs entry it starts (0: none).
const std::array<std::uint8_t, kOpCount>& pair_index() {
  static const auto table = [] {
    std::array<std::uint8_t, kOpCount> t{};
    for (std::size_t k = std::size(kPairs); k-- > 0;) t[kPairs[k].first] = static_cast<std::uint8_t>(k + 1);
    return t;
  }();
  return table;
}

// Gives each instruction that kPairs pairs with the one right after it the
// pair's opcode (see internal/code.h). The words of both stay, so nothing
// that points into the code moves.
void FunctionCompiler::fuse_pairs() {
  const auto& index = pair_index();
  if (starts_.size() < 2) return;
  // Last to first: the next instruction may already carry a pair's opcode
  // (`second`); `next_own` is the opcode it was translated with.
  std::uint32_t next_own = code_[starts_.back()];
  for (std::size_t i = starts_.size() - 1; i-- > 0;) {
    std::uint32_t s = starts_[i];
    std::uint32_t first = code_[s];
    std::uint32_t second = code_[starts_[i + 1]];
    std::uint32_t second_own = next_own;
    next_own = first;
    if (first >= kOpCount || index[first] == 0) continue;
    std::size_t found = std::size(kPairs);
    for (std::size_t k = index[first] - 1u; k < std::size(kPairs); ++k) {
      const PairDef& d = kPairs[k];
      if (d.first != first || s + d.words != starts_[i + 1]) continue;
      if (d.second == second) {
        found = k;
        break;
      }
      if (d.second == second_own && found == std::size(kPairs)) found = k;
    }
    if (found != std::size(kPairs)) code_[s] = kPair + static_cast<std::uint32_t>(found);
  }
}

Sig FunctionCompiler::block_type() {
  std::uint8_t b = r_->peek();
  if (b == 0x40) {
    r_->byte();
    return {};
  }
  if (is_valtype_byte(b)) {
    r_->byte();
    return Sig{nullptr, 0, single(static_cast<ValType>(b)), 1};
  }
  std::int64_t idx = r_->s33();
  if (idx < 0) r_->malformed("malformed value type");
  if (static_cast<std::uint64_t>(idx) >= m_.types.size()) invalid("unknown type");
  const FuncType& t = m_.types[static_cast<std::size_t>(idx)];
  return Sig{t.params.data(), static_cast<std::uint32_t>(t.params.size()), t.results.data(),
             static_cast<std::uint32_t>(t.results.size())};
}

std::uint32_t FunctionCompiler::memarg(std::uint32_t natural) {
  std::uint32_t align = r_->u32();
  std::uint32_t offset = r_->u32();
  require_memory();
  if (align > natural) invalid("alignment must not be larger than natural");
  return offset;
}

void FunctionCompiler::emit_target(const Ctrl& t) {
  if (!emitting_) return;
  if (t.kind == Kind::Loop) {
    emit(0);
    patch(here() - 1, t.loop_pc);
  } else {
    const_cast<Ctrl&>(t).fixups.push_back(here());
    emit(0);
  }
}

void FunctionCompiler::emit_branch(const Ctrl& t, std::uint32_t h, bool conditional) {
  if (!emitting_) return;
  auto [types, keep] = label_types(t);
  (void)types;
  if (t.kind == Kind::Func) {
    if (conditional) {
      emit(kIfZ);
      std::uint32_t skip = here();
      emit(0);
      emit(kReturn);
      emit(num_results_);
      patch(skip, here());
    } else {
      emit(kReturn);
      emit(num_results_);
    }
    return;
  }
  std::uint32_t drop = h - keep - t.height;
  if (drop == 0) {
    if (!conditional || !fuse_compare_branch(false)) emit(conditional ? kBrIf : kBr);
  } else {
    emit(conditional ? kBrIfKD : kBrKD);
    emit(keep);
    emit(drop);
  }
  emit_target(t);
}

void FunctionCompiler::op_end() {
  Ctrl& c = ctrls_.back();
  pop_all(c.sig.results, c.sig.nr);
  if (vals_.size() != c.height) invalid("type mismatch");
  if (c.kind == Kind::If) {
    if (c.sig.np != c.sig.nr || !std::equal(c.sig.params, c.sig.params + c.sig.np, c.sig.results))
      invalid("type mismatch");
  }
  if (c.kind == Kind::Func) {
    emit(kReturn);
    emit(num_results_);
    ctrls_.pop_back();
    return;
  }
  if (!c.dead) {
    for (auto pos : c.fixups) patch(pos, here());
    if (c.else_fixup >= 0) patch(static_cast<std::uint32_t>(c.else_fixup), here());
  }
  label_at_ = here();
  Sig sig = c.sig;
  ctrls_.pop_back();
  push_all(sig.results, sig.nr);
}

void FunctionCompiler::op_else() {
  Ctrl& c = ctrls_.back();
  if (c.kind != Kind::If) invalid("else without if");
  pop_all(c.sig.results, c.sig.nr);
  if (vals_.size() != c.height) invalid("type mismatch");
  if (emitting_) {
    emit(kBr);
    c.fixups.push_back(here());
    emit(0);
  }
  // The else arm starts here.
  if (!c.dead && c.else_fixup >= 0) patch(static_cast<std::uint32_t>(c.else_fixup), here());
  label_at_ = here();
  c.else_fixup = -1;
  c.kind = Kind::Else;
  c.unreachable = false;
  push_all(c.sig.params, c.sig.np);
}

void FunctionCompiler::op_br_table() {
  std::uint32_t n = r_->u32();
  if (n > r_->remaining()) r_->malformed("unexpected end");
  std::vector<std::uint32_t> depths(n + 1);
  for (auto& d : depths) d = r_->u32();
  pop(ValType::I32);
  std::uint32_t h = static_cast<std::uint32_t>(vals_.size());
  std::uint32_t arity = label_types(label(depths[n])).second;
  // Each distinct label is checked once: a long table naming the same
  // labels costs a word per entry, not a signature per entry. The stack is
  // left as it is (unknown values stay unknown).
  checked_labels_.assign(ctrls_.size(), false);
  for (auto d : depths) {
    auto [types, count] = label_types(label(d));
    if (count != arity) invalid("type mismatch");
    if (checked_labels_[d]) continue;
    checked_labels_[d] = true;
    check_top(types, count);
  }
  if (emitting_) {
    // No entry drops values or returns (a switch over blocks): the short
    // form carries only the targets.
    bool plain = true;
    for (auto d : depths) {
      const Ctrl& t = label(d);
      plain = plain && t.kind != Kind::Func && h - arity == t.height;
    }
    if (plain) {
      emit(kBrTable0);
      emit(n);
      for (auto d : depths) emit_target(label(d));
      set_unreachable();
      return;
    }
    emit(kBrTable);
    emit(n);
    emit(arity);
    for (auto d : depths) {
      const Ctrl& t = label(d);
      if (t.kind == Kind::Func) {
        emit(0xffffffffu);  // drop marker: return from the function
        emit(0);
      } else {
        emit(h - arity - t.height);
        emit_target(t);
      }
    }
  }
  set_unreachable();
}

struct NumSig {
  ValType a, b, out;  // b == kUnknown for unary
};

NumSig numeric_sig(std::uint8_t op) {
  using V = ValType;
  constexpr V U = kUnknown;
  if (op == 0x45) return {V::I32, U, V::I32};
  if (op <= 0x4f) return {V::I32, V::I32, V::I32};
  if (op == 0x50) return {V::I64, U, V::I32};
  if (op <= 0x5a) return {V::I64, V::I64, V::I32};
  if (op <= 0x60) return {V::F32, V::F32, V::I32};
  if (op <= 0x66) return {V::F64, V::F64, V::I32};
  if (op <= 0x69) return {V::I32, U, V::I32};
  if (op <= 0x78) return {V::I32, V::I32, V::I32};
  if (op <= 0x7b) return {V::I64, U, V::I64};
  if (op <= 0x8a) return {V::I64, V::I64, V::I64};
  if (op <= 0x91) return {V::F32, U, V::F32};
  if (op <= 0x98) return {V::F32, V::F32, V::F32};
  if (op <= 0x9f) return {V::F64, U, V::F64};
  if (op <= 0xa6) return {V::F64, V::F64, V::F64};
  switch (op) {
    case 0xa7: return {V::I64, U, V::I32};
    case 0xa8: case 0xa9: return {V::F32, U, V::I32};
    case 0xaa: case 0xab: return {V::F64, U, V::I32};
    case 0xac: case 0xad: return {V::I32, U, V::I64};
    case 0xae: case 0xaf: return {V::F32, U, V::I64};
    case 0xb0: case 0xb1: return {V::F64, U, V::I64};
    case 0xb2: case 0xb3: return {V::I32, U, V::F32};
    case 0xb4: case 0xb5: return {V::I64, U, V::F32};
    case 0xb6: return {V::F64, U, V::F32};
    case 0xb7: case 0xb8: return {V::I32, U, V::F64};
    case 0xb9: case 0xba: return {V::I64, U, V::F64};
    case 0xbb: return {V::F32, U, V::F64};
    case 0xbc: return {V::F32, U, V::I32};
    case 0xbd: return {V::F64, U, V::I64};
    case 0xbe: return {V::I32, U, V::F32};
    case 0xbf: return {V::I64, U, V::F64};
    case 0xc0: case 0xc1: return {V::I32, U, V::I32};
    default: return {V::I64, U, V::I64};  // 0xc2..0xc4
  }
}

void FunctionCompiler::numeric(std::uint8_t op) {
  NumSig s = numeric_sig(op);
  if (s.b != kUnknown) pop(s.b);
  pop(s.a);
  push(s.out);
  if (has_operand_forms(op)) {
    emit_binary(op);
  } else if (op == 0x45 && emitting_ && top_local()) {
    Pending x = take_top();
    emit(kEqzL);
    emit(static_cast<std::uint32_t>(x.v));
    push_real();
  } else {
    operands(1, 1);
    emit(op);
  }
}

namespace {
bool commutative(std::uint32_t op) {
  switch (op) {
    case 0x46: case 0x47: case 0x6a: case 0x6c: case 0x71: case 0x72: case 0x73:
    case 0x51: case 0x52: case 0x7c: case 0x7e: case 0x83: case 0x84: case 0x85:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Chooses the operand form from what is deferred: LL, LI (both operands
// deferred), SL, SI (the second), LS, IS (the first), or the plain stack
// form.
void FunctionCompiler::emit_binary(std::uint32_t op) {
  if (!emitting_) return;
  if (virt_.size() >= kMaxVirtual) flush();
  std::uint32_t words = imm_words(op);
  Pending a = top(1);
  Pending b = top(0);
  if (a.is_const && !b.real && !b.is_const && commutative(op)) std::swap(a, b);
  if (a.is_const && !b.real) {
    flush();  // two constants, or a constant minus a local: rare
    a = kReal;
    b = kReal;
  }
  static constexpr std::uint32_t kForm[] = {kFormSL, kFormSI, kFormLL, kFormLI, 0, kFormLS, kFormIS};
  std::uint32_t form;
  if (a.real) {
    form = b.real ? 4 : b.is_const ? 1 : 0;
  } else if (b.real) {
    // A commutative operator takes its deferred operand second: the SL and
    // SI forms are the ones loads, branches and pairs build on.
    if (commutative(op)) {
      std::swap(a, b);
      form = b.is_const ? 1 : 0;
    } else {
      form = a.is_const ? 6 : 5;
    }
  } else {
    form = b.is_const ? 3 : 2;
  }
  pop_entries(2);
  last_bin_start_ = here();
  emit(kForm[form] + op);
  if (!a.real) {
    if (a.is_const) {
      emit_imm(a, words);
    } else {
      emit(static_cast<std::uint32_t>(a.v));
    }
  }
  if (!b.real) {
    if (b.is_const) {
      emit_imm(b, words);
    } else {
      emit(static_cast<std::uint32_t>(b.v));
    }
  }
  push_real();
  last_bin_op_ = op;
  last_bin_form_ = form;
  last_bin_end_ = here();
}

std::uint32_t FunctionCompiler::target_slot(std::uint32_t x, const Pending& p) {
  // Deferred reads of slot s still pending once the value `p` is consumed.
  auto pending = [&](std::uint32_t s) {
    std::uint32_t n = refs(s);
    return !p.real && !p.is_const && p.v == s ? n - 1 : n;
  };
  if (pending(x) == 0) return x;
  std::uint32_t h = home(x);
  if (h != x && pending(h) == 0) return h;
  for (std::uint32_t k = 0; k < scratch_used_; ++k) {
    std::uint32_t s = scratch_base_ + k;
    bool taken = pending(s) != 0;
    for (const Rename& r : renames_) taken = taken || r.slot == s;
    if (!taken) return s;
  }
  if (scratch_used_ < kMaxScratch) return scratch_base_ + scratch_used_++;
  return kNone;
}

void FunctionCompiler::set_home(std::uint32_t x, std::uint32_t slot) {
  for (std::size_t i = 0; i < renames_.size(); ++i) {
    if (renames_[i].local == x) {
      renames_[i] = renames_.back();
      renames_.pop_back();
      break;
    }
  }
  if (slot != x) renames_.push_back({x, slot});
}

void FunctionCompiler::reconcile() {
  for (const Rename& r : renames_) {
    note_instruction();
    emit(kCopy);
    emit(r.local);
    emit(r.slot);
  }
  renames_.clear();
  instr_start_ = here();
}

void FunctionCompiler::local_set(std::uint32_t x, bool tee) {
  if (!emitting_) return;
  Pending p = top(0);
  // Where the new value goes: x itself, or, while deferred reads still
  // name x's current value, a scratch slot x is renamed to (no scratch
  // left: those reads are materialised and the value goes to x).
  std::uint32_t dst = target_slot(x, p);
  bool materialise = dst == kNone;
  if (materialise) dst = x;
  if (!p.real) {
    pop_entries(1);
    if (materialise) flush();
    if (!p.is_const) {
      if (p.v != dst) {
        emit(kCopy);
        emit(dst);
        emit(static_cast<std::uint32_t>(p.v));
      }
    } else {
      emit(p.wide ? kSetConst64 : kSetConst32);
      emit(dst);
      emit_imm(p, p.wide ? 2 : 1);
    }
  } else if (materialise) {
    // Deferred reads of x below the value: materialised first.
    flush();
    emit(kLocalSet);
    emit(x);
  } else if (last_load_end_ == here() && label_at_ != here()) {
    code_[last_load_start_] = last_load_op_;
    last_load_end_ = kNone;
    emit(dst);
    fused_ = true;
    pop_entries(1);
  } else if (last_bin_end_ == here() && label_at_ != here()) {
    // The value was just computed: store it into dst directly.
    static constexpr std::uint32_t kTo[] = {kFormXSL, kFormXSI, kFormXLL, kFormXLI, kFormXSS, kFormXLS, kFormXIS};
    code_[last_bin_start_] = kTo[last_bin_form_] + last_bin_op_;
    last_bin_end_ = kNone;
    emit(dst);
    fused_ = true;
    pop_entries(1);
  } else {
    emit(kLocalSet);
    emit(dst);
    pop_entries(1);
  }
  set_home(x, dst);
  if (tee) defer({dst, false, false});
}

void FunctionCompiler::load(std::uint8_t op) {
  static constexpr struct {
    std::uint32_t align;
    ValType type;
  } kLoads[] = {{2, ValType::I32}, {3, ValType::I64}, {2, ValType::F32}, {3, ValType::F64}, {0, ValType::I32},
                {0, ValType::I32}, {1, ValType::I32}, {1, ValType::I32}, {0, ValType::I64}, {0, ValType::I64},
                {1, ValType::I64}, {1, ValType::I64}, {2, ValType::I64}, {2, ValType::I64}};
  const auto& l = kLoads[op - 0x28];
  std::uint32_t offset = memarg(l.align);
  pop(ValType::I32);
  push(l.type);
  if (!emitting_) return;
  if (virt_.size() >= kMaxVirtual) flush();
  std::uint32_t i = op - 0x28;
  Pending a = top(0);
  if (a.real && last_bin_end_ == here() && label_at_ != here() && last_bin_op_ == 0x6a && last_bin_form_ <= 4) {
    // The address was just computed by an i32.add: one instruction does both.
    static constexpr std::uint32_t kWithAdd[] = {kLoadAddSL, kLoadAddSI, kLoadAddLL, kLoadAddLI, kLoadAddSS};
    code_[last_bin_start_] = kWithAdd[last_bin_form_] + i;
    last_bin_end_ = kNone;
    emit(offset);
    fused_ = true;
    return;
  }
  pop_entries(1);
  last_load_start_ = here();
  if (a.real) {
    emit(op);
    last_load_op_ = kLoadXS + i;
  } else if (!a.is_const) {
    emit(kLoadL + i);
    emit(static_cast<std::uint32_t>(a.v));
    last_load_op_ = kLoadXL + i;
  } else {
    emit(kLoadI + i);
    emit(static_cast<std::uint32_t>(a.v));
    last_load_op_ = kLoadXI + i;
  }
  emit(offset);
  push_real();
  last_load_end_ = last_load_start_ == kNone ? kNone : here();
}

void FunctionCompiler::store(std::uint8_t op) {
  static constexpr struct {
    std::uint32_t align;
    ValType type;
  } kStores[] = {{2, ValType::I32}, {3, ValType::I64}, {2, ValType::F32}, {3, ValType::F64}, {0, ValType::I32},
                 {1, ValType::I32}, {0, ValType::I64}, {1, ValType::I64}, {2, ValType::I64}};
  const auto& st = kStores[op - 0x36];
  std::uint32_t offset = memarg(st.align);
  pop(st.type);
  pop(ValType::I32);
  if (!emitting_) return;
  std::uint32_t words = (st.type == ValType::I64 || st.type == ValType::F64) ? 2 : 1;
  std::uint32_t i = op - 0x36;
  Pending a = top(1);
  Pending v = top(0);
  if (a.is_const && v.is_const) {
    flush();
    a = kReal;
    v = kReal;
  }
  pop_entries(2);
  if (a.real) {
    emit(v.real ? std::uint32_t{op} : (v.is_const ? kStoreSI : kStoreSL) + i);
  } else if (a.is_const && !v.real) {
    emit(kStoreIL + i);
  } else if (v.real) {
    emit((a.is_const ? kStoreIS : kStoreLS) + i);
  } else {
    emit((v.is_const ? kStoreLI : kStoreLL) + i);
  }
  if (!a.real) emit(static_cast<std::uint32_t>(a.v));
  if (!v.real) {
    if (v.is_const) {
      emit_imm(v, words);
    } else {
      emit(static_cast<std::uint32_t>(v.v));
    }
  }
  emit(offset);
}

void FunctionCompiler::op_prefix_fc() {
  std::uint32_t sub = r_->u32();
  auto zero = [&] {
    if (r_->byte() != 0) r_->malformed("zero byte expected");
  };
  auto data_index = [&](std::uint32_t seg) {
    if (!m_.data_count) invalid("data count section required");
    if (seg >= *m_.data_count) invalid("unknown data segment");
  };
  auto elem_index = [&](std::uint32_t seg) {
    if (seg >= m_.elems.size()) invalid("unknown elem segment");
  };
  if (sub <= 7) {
    static constexpr ValType kFrom[] = {ValType::F32, ValType::F32, ValType::F64, ValType::F64,
                                        ValType::F32, ValType::F32, ValType::F64, ValType::F64};
    pop(kFrom[sub]);
    push(sub < 4 ? ValType::I32 : ValType::I64);
    operands(1, 1);
    emit(kPrefixFC + sub);
    return;
  }
  flush();
  switch (sub) {
    case 8: {  // memory.init
      std::uint32_t seg = r_->u32();
      zero();
      require_memory();
      data_index(seg);
      pop(ValType::I32), pop(ValType::I32), pop(ValType::I32);
      emit(kPrefixFC + sub);
      emit(seg);
      return;
    }
    case 9: {  // data.drop
      std::uint32_t seg = r_->u32();
      data_index(seg);
      emit(kPrefixFC + sub);
      emit(seg);
      return;
    }
    case 10:  // memory.copy
      zero();
      zero();
      require_memory();
      pop(ValType::I32), pop(ValType::I32), pop(ValType::I32);
      emit(kPrefixFC + sub);
      return;
    case 11:  // memory.fill
      zero();
      require_memory();
      pop(ValType::I32), pop(ValType::I32), pop(ValType::I32);
      emit(kPrefixFC + sub);
      return;
    case 12: {  // table.init seg table
      writes_tables_ = true;
      std::uint32_t seg = r_->u32();
      std::uint32_t table = r_->u32();
      check_table(table);
      elem_index(seg);
      if (m_.elems[seg].type != m_.tables[table].elem) invalid("type mismatch");
      pop(ValType::I32), pop(ValType::I32), pop(ValType::I32);
      emit(kPrefixFC + sub);
      emit(table);
      emit(seg);
      return;
    }
    case 13: {  // elem.drop
      std::uint32_t seg = r_->u32();
      elem_index(seg);
      emit(kPrefixFC + sub);
      emit(seg);
      return;
    }
    case 14: {  // table.copy dst src
      writes_tables_ = true;
      std::uint32_t dst = r_->u32();
      std::uint32_t src = r_->u32();
      check_table(dst);
      check_table(src);
      if (m_.tables[dst].elem != m_.tables[src].elem) invalid("type mismatch");
      pop(ValType::I32), pop(ValType::I32), pop(ValType::I32);
      emit(kPrefixFC + sub);
      emit(dst);
      emit(src);
      return;
    }
    case 15: {  // table.grow
      writes_tables_ = true;
      std::uint32_t t = r_->u32();
      check_table(t);
      pop(ValType::I32);
      pop(m_.tables[t].elem);
      push(ValType::I32);
      emit(kPrefixFC + sub);
      emit(t);
      return;
    }
    case 16: {  // table.size
      std::uint32_t t = r_->u32();
      check_table(t);
      push(ValType::I32);
      emit(kPrefixFC + sub);
      emit(t);
      return;
    }
    case 17: {  // table.fill
      writes_tables_ = true;
      std::uint32_t t = r_->u32();
      check_table(t);
      pop(ValType::I32);
      pop(m_.tables[t].elem);
      pop(ValType::I32);
      emit(kPrefixFC + sub);
      emit(t);
      return;
    }
    default: r_->malformed("illegal opcode");
  }
}

FuncBody FunctionCompiler::compile(Reader& r, std::uint32_t func_index) {
  r_ = &r;
  const FuncType& type = m_.types[m_.func_types[func_index]];
  locals_.clear();
  num_locals_total_ = 0;
  for (ValType p : type.params) locals_.push_back({++num_locals_total_, p});
  std::uint32_t groups = r.u32();
  if (groups > r.remaining()) r.malformed("unexpected end");
  std::uint64_t declared = 0;
  for (std::uint32_t i = 0; i < groups; ++i) {
    std::uint32_t n = r.u32();
    ValType t = read_valtype(r);
    declared += n;
    if (declared > kMaxLocals) invalid("too many locals");
    if (n == 0) continue;
    num_locals_total_ += n;
    locals_.push_back({num_locals_total_, t});
  }
  scratch_base_ = static_cast<std::uint32_t>(num_locals_total_);
  scratch_used_ = 0;
  renames_.clear();
  FuncBody body;
  body.code_offset = here();
  body.num_locals = static_cast<std::uint32_t>(declared);
  num_results_ = static_cast<std::uint32_t>(type.results.size());
  Ctrl func;
  func.kind = Kind::Func;
  func.sig = Sig{nullptr, 0, type.results.data(), num_results_};
  func.height = 0;
  ctrls_.push_back(std::move(func));

  while (!ctrls_.empty()) {
    if (r.at_end()) r.malformed("unexpected end of section or function");
    std::uint8_t op = r.byte();
    emitting_ = live();
    instr_start_ = here();
    if (!virt_.empty() && !keeps_deferred(op)) flush();
    if (!renames_.empty() && !keeps_deferred(op)) reconcile();
    switch (op) {
      case 0x00:
        emit(kUnreachable);
        set_unreachable();
        break;
      case 0x01: break;
      case 0x02: case 0x03: {
        Sig sig = block_type();
        pop_all(sig.params, sig.np);
        push_all(sig.params, sig.np);
        push_ctrl(op == 0x02 ? Kind::Block : Kind::Loop, sig);
        if (op == 0x03) {
          // No instruction: the branches back to here check for
          // interruption (a loop that does not branch back runs once).
          ctrls_.back().loop_pc = here();
          label_at_ = here();
        }
        break;
      }
      case 0x04: {
        Sig sig = block_type();
        pop(ValType::I32);
        pop_all(sig.params, sig.np);
        push_all(sig.params, sig.np);
        if (emitting_) {
          // The condition may be deferred; the parameters below it are
          // materialised like any block's.
          if (!renames_.empty()) {
            flush();
            reconcile();
          }
          if (top_local()) {
            Pending c = take_top();
            flush();
            emit(kIfL);
            emit(static_cast<std::uint32_t>(c.v));
          } else {
            flush();
            if (!fuse_compare_branch(true)) emit(kIfZ);
          }
        }
        push_ctrl(Kind::If, sig);
        if (emitting_) {
          ctrls_.back().else_fixup = here();
          emit(0);
        }
        break;
      }
      case 0x05: op_else(); break;
      case 0x0b: op_end(); break;
      case 0x0c: {
        std::uint32_t d = r.u32();
        const Ctrl& t = label(d);
        auto [types, n] = label_types(t);
        std::uint32_t h = static_cast<std::uint32_t>(vals_.size());
        pop_all(types, n);
        emit_branch(t, h, false);
        set_unreachable();
        break;
      }
      case 0x0d: {
        std::uint32_t d = r.u32();
        pop(ValType::I32);
        const Ctrl& t = label(d);
        auto [types, n] = label_types(t);
        std::uint32_t h = static_cast<std::uint32_t>(vals_.size());
        pop_all(types, n);
        push_all(types, n);
        if (emitting_ && !renames_.empty()) {
          flush();
          reconcile();
        }
        if (emitting_ && !virt_.empty()) {
          if (top_local() && t.kind != Kind::Func && h - n - t.height == 0) {
            Pending c = take_top();
            flush();
            emit(kBrIfL);
            emit(static_cast<std::uint32_t>(c.v));
            emit_target(t);
            break;
          }
          flush();
        }
        emit_branch(t, h, true);
        break;
      }
      case 0x0e: op_br_table(); break;
      case 0x0f:
        pop_all(type.results.data(), num_results_);
        emit(kReturn);
        emit(num_results_);
        set_unreachable();
        break;
      case 0x10: {
        std::uint32_t f = r.u32();
        if (f >= m_.func_types.size()) invalid("unknown function");
        const FuncType& ft = m_.types[m_.func_types[f]];
        pop_all(ft.params.data(), static_cast<std::uint32_t>(ft.params.size()));
        push_all(ft.results.data(), static_cast<std::uint32_t>(ft.results.size()));
        operands(static_cast<std::uint32_t>(ft.params.size()), static_cast<std::uint32_t>(ft.results.size()));
        emit(kCall);
        emit(f);
        break;
      }
      case 0x11: {
        std::uint32_t ti = r.u32();
        std::uint32_t table = r.u32();
        if (ti >= m_.types.size()) invalid("unknown type");
        check_table(table);
        if (m_.tables[table].elem != ValType::FuncRef) invalid("type mismatch");
        pop(ValType::I32);
        const FuncType& ft = m_.types[ti];
        pop_all(ft.params.data(), static_cast<std::uint32_t>(ft.params.size()));
        push_all(ft.results.data(), static_cast<std::uint32_t>(ft.results.size()));
        operands(static_cast<std::uint32_t>(ft.params.size()) + 1, static_cast<std::uint32_t>(ft.results.size()));
        emit(kCallIndirect);
        emit(m_.canonical_type[ti]);
        emit(table);
        break;
      }
      case 0x1a:
        pop();
        if (!top(0).real) {
          pop_entries(1);
        } else {
          emit(kDrop);
          pop_entries(1);
        }
        break;
      case 0x1b: {
        pop(ValType::I32);
        ValType a = pop();
        ValType b = pop();
        if ((a != kUnknown && is_ref(a)) || (b != kUnknown && is_ref(b))) invalid("type mismatch");
        if (a != kUnknown && b != kUnknown && a != b) invalid("type mismatch");
        push(a == kUnknown ? b : a);
        operands(3, 1);
        emit(kSelect);
        break;
      }
      case 0x1c: {
        std::uint32_t n = r.u32();
        if (n != 1) invalid("invalid result arity");
        ValType t = read_valtype(r);
        pop(ValType::I32);
        pop(t);
        pop(t);
        push(t);
        operands(3, 1);
        emit(kSelect);
        break;
      }
      case 0x20: case 0x21: case 0x22: {
        std::uint32_t x = r.u32();
        ValType lt = local_type(x);
        if (op == 0x20) {
          push(lt);
          if (emitting_) defer({renames_.empty() ? x : home(x), false, false});
        } else {
          pop(lt);
          if (op == 0x22) push(lt);
          local_set(x, op == 0x22);
        }
        break;
      }
      case 0x23: case 0x24: {
        std::uint32_t x = r.u32();
        if (x >= m_.globals.size()) invalid("unknown global");
        if (op == 0x23) {
          push(m_.globals[x].type);
        } else {
          if (!m_.globals[x].mut) invalid("global is immutable");
          pop(m_.globals[x].type);
        }
        operands(op == 0x23 ? 0 : 1, op == 0x23 ? 1 : 0);
        emit(op);
        emit(x);
        break;
      }
      case 0x25: case 0x26: {
        std::uint32_t t = r.u32();
        check_table(t);
        if (op == 0x26) writes_tables_ = true;
        if (op == 0x25) {
          pop(ValType::I32);
          push(m_.tables[t].elem);
        } else {
          pop(m_.tables[t].elem);
          pop(ValType::I32);
        }
        operands(op == 0x25 ? 1 : 2, op == 0x25 ? 1 : 0);
        emit(op);
        emit(t);
        break;
      }
      case 0x3f: case 0x40:
        if (r.byte() != 0) r.malformed("zero byte expected");
        require_memory();
        if (op == 0x40) pop(ValType::I32);
        push(ValType::I32);
        operands(op == 0x40 ? 1 : 0, 1);
        emit(op);
        break;
      case 0x41: {
        auto v = static_cast<std::uint32_t>(r.s32());
        push(ValType::I32);
        if (emitting_) defer({v, true, false});
        break;
      }
      case 0x42: {
        auto v = static_cast<std::uint64_t>(r.s64());
        push(ValType::I64);
        if (emitting_) defer({v, true, true});
        break;
      }
      case 0x43: {
        std::uint32_t v = r.fixed32();
        push(ValType::F32);
        if (emitting_) defer({v, true, false});
        break;
      }
      case 0x44: {
        std::uint64_t v = r.fixed64();
        push(ValType::F64);
        if (emitting_) defer({v, true, true});
        break;
      }
      case 0xd0: {
        ValType t = read_reftype(r);
        push(t);
        operands(0, 1);
        emit(kRefNull);
        break;
      }
      case 0xd1: {
        ValType t = pop();
        if (t != kUnknown && !is_ref(t)) invalid("type mismatch");
        push(ValType::I32);
        operands(1, 1);
        emit(kRefIsNull);
        break;
      }
      case 0xd2: {
        std::uint32_t f = r.u32();
        if (f >= m_.func_types.size()) invalid("unknown function");
        if (!declared_refs_[f]) invalid("undeclared function reference");
        push(ValType::FuncRef);
        operands(0, 1);
        emit(kRefFunc);
        emit(f);
        break;
      }
      case 0xfc: op_prefix_fc(); break;
      default:
        if (op >= 0x28 && op <= 0x35) {
          load(op);
        } else if (op >= 0x36 && op <= 0x3e) {
          store(op);
        } else if (op >= 0x45 && op <= 0xc4) {
          numeric(op);
        } else {
          r.malformed("illegal opcode");
        }
    }
    // A fused instruction rewrote the previous one in place (appending only
    // its immediates), which stays the previous instruction.
    if (!fused_ && here() != instr_start_) {
      prev2_start_ = prev_start_;
      prev_start_ = instr_start_;
      starts_.push_back(instr_start_);
    }
    fused_ = false;
  }
  if (!r.at_end()) r.malformed("section size mismatch");
  fuse_pairs();
  body.num_locals += scratch_used_;
  body.max_height = max_height_;
  return body;
}

ConstExpr ModuleLoader::const_expr(Reader& s, ValType expected) {
  ConstExpr e;
  ValType got = kUnknown;
  int count = 0;
  while (true) {
    std::uint8_t op = s.byte();
    if (op == 0x0b) break;
    ++count;
    switch (op) {
      case 0x41: e = {ConstExpr::Kind::Const, static_cast<std::uint32_t>(s.s32()), 0}; got = ValType::I32; break;
      case 0x42: e = {ConstExpr::Kind::Const, static_cast<std::uint64_t>(s.s64()), 0}; got = ValType::I64; break;
      case 0x43: e = {ConstExpr::Kind::Const, s.fixed32(), 0}; got = ValType::F32; break;
      case 0x44: e = {ConstExpr::Kind::Const, s.fixed64(), 0}; got = ValType::F64; break;
      case 0xd0: got = read_reftype(s); e = {ConstExpr::Kind::RefNull, 0, 0}; break;
      case 0xd2: {
        std::uint32_t f = s.u32();
        if (f >= num_funcs()) s.invalid("unknown function");
        declared_refs_[f] = true;
        e = {ConstExpr::Kind::RefFunc, 0, f};
        got = ValType::FuncRef;
        break;
      }
      case 0x23: {
        std::uint32_t g = s.u32();
        if (g >= m_.globals.size()) s.invalid("unknown global");
        if (g >= m_.num_imported_globals || m_.globals[g].mut) s.invalid("constant expression required");
        e = {ConstExpr::Kind::GlobalGet, 0, g};
        got = m_.globals[g].type;
        break;
      }
      default:
        if ((op >= 0x45 && op <= 0xc4) || op == 0x20 || op == 0x24 || op == 0x01 || op == 0x00 ||
            op == 0x1a || op == 0x10)
          s.invalid("constant expression required");
        s.malformed("illegal opcode");
    }
  }
  if (count != 1 || got != expected) s.invalid("type mismatch");
  return e;
}

void ModuleLoader::type_section(Reader& s) {
  std::uint32_t n = count(s);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (s.byte() != 0x60) s.malformed("integer representation too long");
    FuncType t;
    std::uint32_t np = count(s);
    if (np > kMaxTypeArity) s.invalid("too many parameters");
    for (std::uint32_t j = 0; j < np; ++j) t.params.push_back(read_valtype(s));
    std::uint32_t nr = count(s);
    if (nr > kMaxTypeArity) s.invalid("too many results");
    for (std::uint32_t j = 0; j < nr; ++j) t.results.push_back(read_valtype(s));
    // A hash of the signature keeps this linear in the number of types.
    std::string key;
    for (ValType v : t.params) key.push_back(static_cast<char>(v));
    key.push_back('\0');  // no value type is encoded as 0
    for (ValType v : t.results) key.push_back(static_cast<char>(v));
    auto [it, fresh] = type_index_.emplace(std::move(key), static_cast<std::uint32_t>(m_.types.size()));
    (void)fresh;
    m_.canonical_type.push_back(it->second);
    m_.types.push_back(std::move(t));
  }
}

void ModuleLoader::import_section(Reader& s) {
  std::uint32_t n = count(s);
  for (std::uint32_t i = 0; i < n; ++i) {
    ImportDesc d;
    d.module = s.name();
    d.name = s.name();
    std::uint8_t kind = s.byte();
    switch (kind) {
      case 0:
        d.kind = ExternKind::Func;
        d.type_index = s.u32();
        if (d.type_index >= m_.types.size()) s.invalid("unknown type");
        m_.func_types.push_back(d.type_index);
        ++m_.num_imported_funcs;
        break;
      case 1:
        d.kind = ExternKind::Table;
        d.table = read_table_type(s);
        m_.tables.push_back(d.table);
        ++m_.num_imported_tables;
        break;
      case 2:
        d.kind = ExternKind::Memory;
        d.memory.limits = read_limits(s, true);
        check_memory_limits(s, d.memory.limits);
        m_.memories.push_back(d.memory);
        ++m_.num_imported_memories;
        break;
      case 3:
        d.kind = ExternKind::Global;
        d.global = read_global_type(s);
        m_.globals.push_back(d.global);
        ++m_.num_imported_globals;
        break;
      default: s.malformed("malformed import kind");
    }
    m_.imports.push_back(std::move(d));
  }
  if (m_.memories.size() > 1) s.invalid("multiple memories");
}

void ModuleLoader::function_section(Reader& s) {
  std::uint32_t n = count(s);
  function_section_count_ = n;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t t = s.u32();
    if (t >= m_.types.size()) s.invalid("unknown type");
    m_.func_types.push_back(t);
  }
}

void ModuleLoader::table_section(Reader& s) {
  std::uint32_t n = count(s);
  for (std::uint32_t i = 0; i < n; ++i) m_.tables.push_back(read_table_type(s));
}

void ModuleLoader::memory_section(Reader& s) {
  std::uint32_t n = count(s);
  for (std::uint32_t i = 0; i < n; ++i) {
    MemoryType t{read_limits(s, true)};
    check_memory_limits(s, t.limits);
    m_.memories.push_back(t);
  }
  if (m_.memories.size() > 1) s.invalid("multiple memories");
}

void ModuleLoader::global_section(Reader& s) {
  std::uint32_t n = count(s);
  for (std::uint32_t i = 0; i < n; ++i) {
    GlobalType t = read_global_type(s);
    m_.global_inits.push_back(const_expr(s, t.type));
    m_.globals.push_back(t);
  }
}

void ModuleLoader::export_section(Reader& s) {
  std::uint32_t n = count(s);
  std::unordered_set<std::string> names;
  for (std::uint32_t i = 0; i < n; ++i) {
    ExportDesc e;
    e.name = s.name();
    std::uint8_t kind = s.byte();
    if (kind > 3) s.malformed("malformed export kind");
    e.kind = static_cast<ExternKind>(kind);
    e.index = s.u32();
    std::size_t limit = 0;
    switch (e.kind) {
      case ExternKind::Func: limit = m_.func_types.size(); break;
      case ExternKind::Table: limit = m_.tables.size(); break;
      case ExternKind::Memory: limit = m_.memories.size(); break;
      case ExternKind::Global: limit = m_.globals.size(); break;
    }
    if (e.index >= limit) s.invalid(std::string("unknown ") + std::string(to_string(e.kind)));
    if (e.kind == ExternKind::Func) declared_refs_[e.index] = true;
    if (!names.insert(e.name).second) s.invalid("duplicate export name");
    m_.exports.push_back(std::move(e));
  }
}

void ModuleLoader::start_section(Reader& s) {
  std::uint32_t f = s.u32();
  if (f >= num_funcs()) s.invalid("unknown function");
  const FuncType& t = m_.types[m_.func_types[f]];
  if (!t.params.empty() || !t.results.empty()) s.invalid("start function");
  m_.start = f;
}

void ModuleLoader::elem_section(Reader& s) {
  std::uint32_t n = count(s);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t flags = s.u32();
    if (flags > 7) s.malformed("malformed elements segment kind");
    ElemSegment seg;
    bool active = (flags & 1) == 0;
    bool explicit_table = (flags & 2) != 0;
    bool exprs = (flags & 4) != 0;
    if (active) {
      seg.mode = SegmentMode::Active;
      if (explicit_table) seg.table = s.u32();
      if (seg.table >= m_.tables.size()) s.invalid("unknown table");
      seg.offset = const_expr(s, ValType::I32);
    } else {
      seg.mode = explicit_table ? SegmentMode::Declarative : SegmentMode::Passive;
    }
    if (!active || explicit_table) {
      if (exprs) {
        seg.type = read_reftype(s);
      } else if (s.byte() != 0x00) {
        s.malformed("malformed element kind");
      }
    }
    std::uint32_t items = count(s);
    for (std::uint32_t j = 0; j < items; ++j) {
      if (exprs) {
        seg.items.push_back(const_expr(s, seg.type));
      } else {
        std::uint32_t f = s.u32();
        if (f >= num_funcs()) s.invalid("unknown function");
        declared_refs_[f] = true;
        seg.items.push_back({ConstExpr::Kind::RefFunc, 0, f});
      }
    }
    if (active && m_.tables[seg.table].elem != seg.type) s.invalid("type mismatch");
    m_.elems.push_back(std::move(seg));
  }
}

void ModuleLoader::code_section(Reader& s) {
  std::uint32_t n = count(s);
  if (n != function_section_count_) s.malformed("function and code section have inconsistent lengths");
  saw_code_ = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t size = s.u32();
    Reader body = s.sub(size, "unexpected end of section or function");
    body_ranges_.emplace_back(static_cast<std::uint32_t>(body.offset()), size);
    FunctionCompiler fc(m_, declared_refs_, m_.code, pending_refs_, starts_);
    m_.bodies.push_back(fc.compile(body, m_.num_imported_funcs + i));
    m_.code_writes_tables |= fc.writes_tables();
  }
}

void ModuleLoader::data_section(Reader& s) {
  std::uint32_t n = count(s);
  if (m_.data_count && *m_.data_count != n) s.malformed("data count and data section have inconsistent lengths");
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t flags = s.u32();
    DataSegment seg;
    if (flags == 1) {
      seg.mode = SegmentMode::Passive;
    } else if (flags == 0 || flags == 2) {
      seg.mode = SegmentMode::Active;
      std::uint32_t mem = flags == 2 ? s.u32() : 0;
      if (mem >= m_.memories.size()) s.invalid("unknown memory " + std::to_string(mem));
      seg.offset = const_expr(s, ValType::I32);
    } else {
      s.malformed("malformed data segment kind");
    }
    std::uint32_t len = s.u32();
    if (len > s.remaining()) s.malformed("unexpected end of section or function");
    auto b = s.bytes(len);
    seg.bytes.assign(b.begin(), b.end());
    m_.datas.push_back(std::move(seg));
  }
}

void ModuleLoader::build_memory_image() {
  if (m_.memories.empty() || m_.num_imported_memories != 0) return;
  std::uint64_t limit = static_cast<std::uint64_t>(m_.memories[0].limits.min) * kPageSize;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  for (const auto& d : m_.datas) {
    if (d.mode != SegmentMode::Active) continue;
    if (d.offset.kind != ConstExpr::Kind::Const) return;
    std::uint64_t e = static_cast<std::uint32_t>(d.offset.bits) + d.bytes.size();
    if (e > limit) return;
    end = std::max(end, e);
    total += d.bytes.size();
  }
  // An image mostly made of gaps (a few bytes at a high address) would cost
  // more memory than the module itself; such modules apply their segments.
  if (end > kMaxImageBytes || end > 4 * total + kPageSize) return;
  m_.memory_image.assign(end, 0);
  for (const auto& d : m_.datas) {
    if (d.mode != SegmentMode::Active || d.bytes.empty()) continue;
    std::memcpy(m_.memory_image.data() + static_cast<std::uint32_t>(d.offset.bits), d.bytes.data(), d.bytes.size());
  }
  m_.has_memory_image = true;
}

// Section ids in the order they must appear; the data count section (12)
// sits between elements (9) and code (10).
int section_rank(std::uint8_t id) {
  static constexpr int kRank[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
  return kRank[id];
}

void ModuleLoader::read_section(std::uint8_t id, Reader& s) {
  switch (id) {
    case 0: s.name(); s.bytes(s.remaining()); break;
    case 1: type_section(s); break;
    case 2: import_section(s); break;
    case 3: function_section(s); break;
    case 4: table_section(s); break;
    case 5: memory_section(s); break;
    case 6: global_section(s); break;
    case 7: export_section(s); break;
    case 8: start_section(s); break;
    case 9: elem_section(s); break;
    case 10: code_section(s); break;
    case 11: data_section(s); break;
    case 12: m_.data_count = s.u32(); break;
  }
}

void ModuleLoader::load() {
  auto magic = r_.remaining() >= 4 ? r_.bytes(4) : std::span<const std::uint8_t>();
  if (magic.size() != 4 || std::memcmp(magic.data(), "\0asm", 4) != 0) r_.malformed("magic header not detected");
  if (r_.remaining() < 4) r_.malformed("unknown binary version");
  if (r_.fixed32() != 1) r_.malformed("unknown binary version");
  int last_rank = 0;
  while (!r_.at_end()) {
    std::uint8_t id = r_.byte();
    if (id > 12) r_.malformed("malformed section id");
    std::uint32_t size = r_.u32();
    Reader s = r_.sub(size, "length out of bounds");
    if (id != 0) {
      int rank = section_rank(id);
      if (rank <= last_rank) r_.malformed("unexpected content after last section");
      last_rank = rank;
    }
    read_section(id, s);
    if (id == 2 || id == 3) declared_refs_.assign(m_.func_types.size(), false);
    if (!s.at_end()) s.malformed("section size mismatch");
  }
  if (declared_refs_.size() != m_.func_types.size()) declared_refs_.assign(m_.func_types.size(), false);
  if (function_section_count_ != 0 && !saw_code_)
    r_.malformed("function and code section have inconsistent lengths");
  if (m_.data_count && *m_.data_count != m_.datas.size())
    r_.malformed("data count and data section have inconsistent lengths");
  build_memory_image();
}

}  // namespace

std::expected<std::shared_ptr<const Module>, LoadError> load_module(std::span<const std::uint8_t> bytes) {
  try {
    auto data = std::make_unique<internal::ModuleData>();
    ModuleLoader loader(bytes, *data);
    loader.load();
    data->jit = internal::jit_compile(*data, bytes, loader.body_ranges());
    return std::shared_ptr<const Module>(new Module(std::move(data)));
  } catch (const Fail& f) {
    return std::unexpected(LoadError{f.kind, f.message, f.offset});
  } catch (const std::bad_alloc&) {
    // The limits above bound what a module may ask for; this is the
    // process running short (an address-space limit, a busy host).
    return std::unexpected(LoadError{LoadErrorKind::Invalid, "out of memory while loading", 0});
  } catch (const std::length_error&) {
    return std::unexpected(LoadError{LoadErrorKind::Invalid, "out of memory while loading", 0});
  }
}

}  // namespace zelm::wasm
