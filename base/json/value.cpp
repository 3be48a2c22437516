// Value and Object: storage, copying, lookup, equality.
#include <algorithm>
#include <new>
#include <utility>

#include "base/json/json.h"

namespace zelm::json {
namespace {

// Objects up to this size are compared by linear lookups.
constexpr std::size_t kLinearCompareLimit = 32;

// Keeps a JSON value as a kind_ tag over storage that its alternatives share, and an object as a
// sequence of members searched from the front. destroy() ends the life of the member in use, and
// copy_from() and move_from() build a new one in storage that must hold none; constructors and
// assignments are made of these three. Const lookups of a missing key all answer the one null kept
// here, while the non-const operator[] adds the key.
const Value& shared_null() {
  static const Value null;
  return null;
}

}  // namespace

// ---- Object -----------------------------------------------------------------

Value* Object::find(std::string_view key) {
  // A linear scan that answers the first match. The pointer leads into members_, so do not keep it
  // across an append, erase or sort.
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A missing key is appended with a null value, so even a read through this operator can grow the
// object.
Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return emplace_back(std::string(key), Value());
}

Value& Object::insert_or_assign(std::string key, Value value) {
  // An existing member keeps its place in the order and only its value changes. key is moved from
  // only after this lookup has failed.
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  return emplace_back(std::move(key), std::move(value));
}

// Appends without looking for the key. The caller must know it is new: find() would go on
// answering the earlier member.
Value& Object::emplace_back(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

bool Object::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.key == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

void Object::sort_keys() {
  // Stable, so members with equal keys keep their order and find() still answers the same one.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
}

// Member order does not count. With the sizes equal, finding each member of a in b is enough,
// provided keys are unique within each object.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  // At most 32 lookups over 32 members, or 1024 key comparisons, with no allocation. Larger
  // objects are sorted instead to avoid quadratic work.
  if (a.size() <= kLinearCompareLimit) {
    for (const Member& m : a) {
      const Value* other = b.find(m.key);
      if (other == nullptr || !(*other == m.value)) return false;
    }
    return true;
  }
  // Sorts pointers, so the members are neither copied nor reordered in the objects being compared.
  auto sorted = [](const Object& o) {
    std::vector<const Member*> out;
    out.reserve(o.size());
    for (const Member& m : o) out.push_back(&m);
    std::sort(out.begin(), out.end(), [](const Member* x, const Member* y) { return x->key < y->key; });
    return out;
  };
  auto sa = sorted(a);
  auto sb = sorted(b);
  for (std::size_t i = 0; i < sa.size(); ++i) {
    if (sa[i]->key != sb[i]->key || !(sa[i]->value == sb[i]->value)) return false;
  }
  return true;
}

// ---- Value ------------------------------------------------------------------

void Value::destroy() noexcept {
  // kind_ is left as it was. The caller must reset it before anything can destroy this value
  // again.
  switch (kind_) {
    case Kind::String:
      s_.~basic_string();
      break;
    case Kind::Array:
      a_.~vector();
      break;
    case Kind::Object:
      o_.~Object();
      break;
    default:
      break;
  }
}

// REQUIRES: *this owns no heap member, because placement new would overwrite it without destroying
// it.
void Value::copy_from(const Value& other) {
  source_ = other.source_;
  switch (other.kind_) {
    case Kind::String:
      new (&s_) std::string(other.s_);
      break;
    case Kind::Array:
      new (&a_) Array(other.a_);
      break;
    case Kind::Object:
      new (&o_) Object(other.o_);
      break;
    default:
      u_ = other.u_;
      break;
  }
  // Set last: if a copy above throws, kind_ does not yet claim a member that was never built.
  kind_ = other.kind_;
}

// Has the same precondition as copy_from(). other keeps its kind and a moved-from member, which
// its own destructor still has to end.
void Value::move_from(Value&& other) noexcept {
  source_ = other.source_;
  switch (other.kind_) {
    case Kind::String:
      new (&s_) std::string(std::move(other.s_));
      break;
    case Kind::Array:
      new (&a_) Array(std::move(other.a_));
      break;
    case Kind::Object:
      new (&o_) Object(std::move(other.o_));
      break;
    default:
      u_ = other.u_;
      break;
  }
  kind_ = other.kind_;
}

// Starts as a null so that copy_from() finds storage with nothing to destroy.
Value::Value(const Value& other) : kind_(Kind::Null), u_(0) { copy_from(other); }

Value::Value(Value&& other) noexcept : kind_(Kind::Null), u_(0) { move_from(std::move(other)); }

// True for the kinds with a destructor to run, even when the string or container is empty. Keep it
// in step with the cases in destroy().
bool Value::owns_heap() const {
  return kind_ == Kind::String || kind_ == Kind::Array || kind_ == Kind::Object;
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  if (!owns_heap()) {
    // Nothing of *this can hold `other`: copy straight in.
    copy_from(other);
    return *this;
  }
  Value copy(other);  // copy first: `other` may live inside *this
  destroy();
  // Marks the storage as empty, as move_from() requires. A throwing copy has left the function
  // before destroy(), with *this unchanged.
  kind_ = Kind::Null;
  move_from(std::move(copy));
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (!owns_heap()) {
    move_from(std::move(other));
    return *this;
  }
  // Takes the content out first: in v = std::move(*v.find("a")), destroying v's object would also
  // destroy the member being moved.
  Value moved(std::move(other));  // `other` may live inside *this
  destroy();
  kind_ = Kind::Null;
  move_from(std::move(moved));
  return *this;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (kind_ == Kind::Int) return i_;
  // An unsigned value is answered only up to INT64_MAX, so 9223372036854775808 gives nullopt
  // instead of turning negative.
  if (kind_ == Kind::UInt && u_ <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(u_);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  // No conversion from the other kinds: a Double holding 2.0 gives nullopt.
  if (kind_ == Kind::UInt) return u_;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  switch (kind_) {
    case Kind::Int:
      return static_cast<double>(i_);
    case Kind::UInt:
      // Integers beyond 2^53 may be rounded: 18446744073709551615 becomes 18446744073709551616.
      return static_cast<double>(u_);
    case Kind::Double:
      return d_;
    default:
      return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? o_.find(key) : nullptr;
}

Value* Value::find(std::string_view key) { return is_object() ? o_.find(key) : nullptr; }

const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  // A miss gives a null, whose own lookups miss too, so chained lookups need no check between
  // steps.
  return v != nullptr ? *v : shared_null();
}

// A null turns into an object first. REQUIRES: null or an object, since o_ is then used without a
// check of the kind.
Value& Value::operator[](std::string_view key) {
  if (is_null()) *this = Value::object();
  return o_[key];
}

// REQUIRES: null, which becomes an array, or an array. The reference answered may dangle after the
// next push.
Value& Value::push_back(Value element) {
  if (is_null()) *this = Value::array();
  a_.push_back(std::move(element));
  return a_.back();
}

std::size_t Value::size() const {
  if (is_array()) return a_.size();
  if (is_object()) return o_.size();
  // Strings count as 0 too; this is the number of elements or members, not a length in bytes.
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match before contents are compared, so an Int 1 and a Double 1.0 differ. source_ is
  // not compared, so equal values from different places in a text are equal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.b_ == b.b_;
    case Kind::Int:
      return a.i_ == b.i_;
    case Kind::UInt:
      return a.u_ == b.u_;
    case Kind::Double:
      return a.d_ == b.d_;
    case Kind::String:
      return a.s_ == b.s_;
    case Kind::Array:
      return a.a_ == b.a_;
    case Kind::Object:
      return a.o_ == b.o_;
  }
  return false;
}

}  // namespace zelm::json
