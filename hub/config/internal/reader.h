// hub/config/internal/reader.h: the generic record reader.
//
// A section is declared once as a `Record<R>`: its type name and its fields
// in declaration order, each with a value reader (kind, range, enumerated
// names, nested record) and whether it is required. read_record() then
// implements the conventions every table of the file shares:
//   - keys taken in document order; the first fault stops the read;
//   - an undeclared key: "unknown field `k`, expected ..." (declared keys in
//     declaration order); a key met twice: "duplicate field `k`";
//   - after the last key, the first required field that never came, in
//     declaration order: "missing field `k`";
//   - an array in place of the table (the positional form): elements are the
//     fields in declaration order, trailing ones may be left out, a left-out
//     required field gives "invalid length N, expected struct R with M
//     elements", surplus elements are ignored;
//   - enumerated values as a string or as a table with exactly one key whose
//     value is empty;
//   - integers range-checked per width, floats accepting integers.
// Record-level checks (`Record::check`) and uniqueness of ids within a list
// (`unique_list`) run after the values are read.
//
// Everything here is pure and single-threaded; specs are built once and
// shared read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/config/internal/node.h"

namespace zelm::config::internal {

// A refused value: the reason (one of the fixed refusal texts), where it
// stands, and the path of keys that leads to it ("server.bind",
// "proxies[1].prefix").
struct Failure {
  std::string reason;
  Span span;
  std::string path;
};

using Outcome = std::expected<void, Failure>;

// The key path while reading, for Failure::path.
class Context {
 public:
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop();
  [[nodiscard]] std::string path() const;

  [[nodiscard]] std::unexpected<Failure> fail(std::string reason, const Span& span) const {
    return std::unexpected(Failure{std::move(reason), span, path()});
  }

  // Whether a list whose rule names a winning entry may hold a repeated id
  // (the configuration file), or refuses it like any other list (the runtime
  // documents, whose senders get the refusal back).
  void accept_repeats(bool on) { accept_repeats_ = on; }
  [[nodiscard]] bool accepts_repeats() const { return accept_repeats_; }

  // A value that was read in a corrected form: the text is reported to the
  // operator once the log is up.
  void warn(std::string text) { warnings_.push_back(std::move(text)); }
  [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::vector<std::string> segments_;
  std::vector<std::string> warnings_;
  bool accept_repeats_ = false;
};

// Reads one node into a value of type T.
template <class T>
using ValueReader = std::function<Outcome(const Node&, T&, Context&)>;

// How a found node is named in refusal texts ("integer `5`", "map", ...).
[[nodiscard]] std::string describe(const Node& node);

// "invalid type: {describe(node)}, expected {expected}" at the node.
[[nodiscard]] std::unexpected<Failure> invalid_type(const Node& node, std::string_view expected,
                                                    const Context& ctx);
// "invalid value: {describe(node)}, expected {expected}" at the node.
[[nodiscard]] std::unexpected<Failure> invalid_value(const Node& node, std::string_view expected,
                                                     const Context& ctx);

// ---- Scalar readers --------------------------------------------------------

[[nodiscard]] ValueReader<std::string> string_value();
[[nodiscard]] ValueReader<bool> bool_value();
[[nodiscard]] ValueReader<double> float_value();
// A string, or an array of strings; anything else is refused with the
// untagged-enum text of OneOrMany.
[[nodiscard]] ValueReader<std::vector<std::string>> one_or_many();
// A table of free names to strings.
[[nodiscard]] ValueReader<std::map<std::string, std::string>> string_map();

// Unsigned integers of 32 or 64 bits.
template <class U>
[[nodiscard]] ValueReader<U> unsigned_value() {
  static_assert(std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>);
  return [](const Node& node, U& out, Context& ctx) -> Outcome {
    constexpr std::string_view kName = sizeof(U) == 4 ? "u32" : "u64";
    if (node.kind != NodeKind::Integer) return invalid_type(node, kName, ctx);
    if (node.negative || node.magnitude > std::numeric_limits<U>::max()) {
      return invalid_value(node, kName, ctx);
    }
    out = static_cast<U>(node.magnitude);
    return {};
  };
}

// `inner` followed by a check of the read value; `check` returns the
// expected text of an "invalid value" refusal, or nullopt to accept.
template <class T>
[[nodiscard]] ValueReader<T> checked(ValueReader<T> inner,
                                     std::function<std::optional<std::string>(const T&)> check) {
  return [inner = std::move(inner), check = std::move(check)](const Node& node, T& out,
                                                              Context& ctx) -> Outcome {
    if (auto r = inner(node, out, ctx); !r) return r;
    if (auto expected = check(out)) return invalid_value(node, *expected, ctx);
    return {};
  };
}

// `inner` turned into a reader of std::optional<T>; a JSON null is absent.
template <class T>
[[nodiscard]] ValueReader<std::optional<T>> optional_value(ValueReader<T> inner) {
  return [inner = std::move(inner)](const Node& node, std::optional<T>& out,
                                    Context& ctx) -> Outcome {
    if (node.kind == NodeKind::Null) {
      out.reset();
      return {};
    }
    T value{};
    if (auto r = inner(node, value, ctx); !r) return r;
    out = std::move(value);
    return {};
  };
}

// ---- Lists -----------------------------------------------------------------

template <class T>
[[nodiscard]] ValueReader<std::vector<T>> list(ValueReader<T> element) {
  return [element = std::move(element)](const Node& node, std::vector<T>& out,
                                        Context& ctx) -> Outcome {
    if (node.kind != NodeKind::Array) return invalid_type(node, "a sequence", ctx);
    out.clear();
    out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      ctx.push_index(i);
      T value{};
      auto r = element(node.items[i], value, ctx);
      ctx.pop();
      if (!r) return r;
      out.push_back(std::move(value));
    }
    return {};
  };
}

// How a list element is identified for uniqueness: the identity (elements
// with equal identities clash), the key whose value the refusal points at,
// and the refusal reason given the identity.
// Which of two entries with one identity stays, where the list's rule
// names one; Refuse: a repeat is refused. LaterInUse: every entry stays in
// the list, and its readers take the later one where they need one.
enum class Wins { Refuse, First, Later, LaterInUse };

// With `wins` other than Refuse (and a Context that accepts repeats) the
// losing entries are dropped (none for LaterInUse) and `notice` of the
// first repeat of each identity becomes one warning.
template <class T>
struct Uniqueness {
  std::function<std::optional<std::string>(const T&)> identity;  // nullopt: not compared
  std::string_view key;
  std::function<std::string(const T&)> reason;
  Wins wins = Wins::Refuse;
  std::function<std::string(const T&)> notice = {};
};

// The span of `key` within an element node (its value when the element is
// a table, the matching positional element otherwise), else the element.
[[nodiscard]] Span element_key_span(const Node& element, std::string_view key,
                                    std::span<const std::string_view> field_names);

// A list whose elements must differ in their identity.
template <class T>
[[nodiscard]] ValueReader<std::vector<T>> unique_list(ValueReader<T> element, Uniqueness<T> unique,
                                                      std::vector<std::string_view> field_names) {
  return [inner = list(std::move(element)), unique = std::move(unique),
          names = std::move(field_names)](const Node& node, std::vector<T>& out,
                                          Context& ctx) -> Outcome {
    if (auto r = inner(node, out, ctx); !r) return r;
    std::map<std::string, std::size_t> seen;
    const bool keep_one = unique.wins != Wins::Refuse && ctx.accepts_repeats();
    std::vector<bool> dropped(out.size(), false);
    std::map<std::string, bool> warned;
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto id = unique.identity(out[i]);
      if (!id) continue;
      auto [at, fresh] = seen.emplace(*id, i);
      if (fresh) continue;
      if (keep_one) {
        if (warned.emplace(*id, true).second) ctx.warn(unique.notice(out[i]));
        if (unique.wins == Wins::LaterInUse) continue;
        if (unique.wins == Wins::First) {
          dropped[i] = true;
        } else {
          dropped[at->second] = true;
          at->second = i;
        }
        continue;
      }
      ctx.push_index(i);
      ctx.push_key(unique.key);
      auto failure = ctx.fail(unique.reason(out[i]), element_key_span(node.items[i], unique.key, names));
      ctx.pop();
      ctx.pop();
      return failure;
    }
    if (keep_one) {
      std::vector<T> kept;
      kept.reserve(out.size());
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (!dropped[i]) kept.push_back(std::move(out[i]));
      }
      out = std::move(kept);
    }
    return {};
  };
}

// ---- Enumerations ----------------------------------------------------------

template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

// An enumerated value without data: the variant's name as a string, or a
// table with exactly one key (the name) whose value is an empty table, an
// empty array or null. `names` lists every accepted spelling, aliases
// included, in declaration order.
template <class E>
[[nodiscard]] ValueReader<E> enumeration(std::string_view type_name,
                                         std::vector<EnumName<E>> names);

// ---- Records ---------------------------------------------------------------

template <class R>
struct Field {
  std::string_view name;
  bool required = false;
  std::function<Outcome(const Node&, R&, Context&)> read;
};

// A fault found by a record-level check: the key it concerns (for the
// position) and the reason.
struct Issue {
  std::string_view key;
  std::string reason;
};

template <class R>
struct Record {
  std::string_view type_name;
  std::vector<Field<R>> fields;
  // Checks across the record's values after they are read.
  std::function<std::optional<Issue>(const R&)> check;
  // Keys the record does not declare are skipped instead of refused.
  bool ignore_unknown = false;

  [[nodiscard]] std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.name);
    return out;
  }
};

enum class Presence : std::uint8_t { Optional, Required };

// A field bound to the member `member` of R, read with `reader`.
template <class R, class T>
[[nodiscard]] Field<R> field(std::string_view name, T R::*member, ValueReader<T> reader,
                             Presence presence = Presence::Optional) {
  return Field<R>{name, presence == Presence::Required,
                  [member, reader = std::move(reader)](const Node& node, R& out, Context& ctx) {
                    return reader(node, out.*member, ctx);
                  }};
}

// Fault texts of records, shared with other readers.
[[nodiscard]] std::string unknown_field_reason(std::string_view key,
                                               std::span<const std::string_view> names);
[[nodiscard]] std::string missing_field_reason(std::string_view key);
[[nodiscard]] std::string duplicate_field_reason(std::string_view key);
[[nodiscard]] std::string too_short_reason(std::size_t given, std::string_view type_name,
                                           std::size_t fields);
[[nodiscard]] std::string unknown_variant_reason(std::string_view name,
                                                 std::span<const std::string_view> names);

// Reads `node` (a table, or an array in the positional form) into `out`,
// which holds the defaults on entry.
template <class R>
[[nodiscard]] Outcome read_record(const Record<R>& record, const Node& node, R& out, Context& ctx) {
  const auto names = record.names();
  std::vector<const Node*> given(record.fields.size(), nullptr);
  if (node.kind == NodeKind::Table) {
    for (const Entry& entry : node.entries) {
      std::size_t index = 0;
      while (index < record.fields.size() && record.fields[index].name != entry.key) ++index;
      ctx.push_key(entry.key);
      if (index == record.fields.size() && record.ignore_unknown) {
        ctx.pop();
        continue;
      }
      if (index == record.fields.size()) {
        auto failure = ctx.fail(unknown_field_reason(entry.key, names), entry.key_span);
        ctx.pop();
        return failure;
      }
      if (given[index] != nullptr) {
        auto failure = ctx.fail(duplicate_field_reason(entry.key), entry.key_span);
        ctx.pop();
        return failure;
      }
      given[index] = &entry.value;
      auto r = record.fields[index].read(entry.value, out, ctx);
      ctx.pop();
      if (!r) return r;
    }
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (record.fields[i].required && given[i] == nullptr) {
        return ctx.fail(missing_field_reason(record.fields[i].name), node.span);
      }
    }
  } else if (node.kind == NodeKind::Array) {
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (i >= node.items.size()) {
        if (record.fields[i].required) {
          return ctx.fail(too_short_reason(node.items.size(), record.type_name,
                                           record.fields.size()),
                          node.span);
        }
        continue;
      }
      given[i] = &node.items[i];
      ctx.push_key(record.fields[i].name);
      auto r = record.fields[i].read(node.items[i], out, ctx);
      ctx.pop();
      if (!r) return r;
    }
  } else {
    return invalid_type(node, std::string("struct ").append(record.type_name), ctx);
  }
  if (record.check) {
    if (auto issue = record.check(out)) {
      std::size_t index = 0;
      while (index < record.fields.size() && record.fields[index].name != issue->key) ++index;
      const bool located = index < record.fields.size() && given[index] != nullptr;
      if (located) ctx.push_key(issue->key);
      auto failure = ctx.fail(std::move(issue->reason), located ? given[index]->span : node.span);
      if (located) ctx.pop();
      return failure;
    }
  }
  return {};
}

// A reader of records of type R (for nested tables and list elements). The
// record spec must outlive the reader.
template <class R>
[[nodiscard]] ValueReader<R> record_value(const Record<R>& record) {
  return [&record](const Node& node, R& out, Context& ctx) {
    return read_record(record, node, out, ctx);
  };
}

// ---- Implementation of enumeration() ---------------------------------------

[[nodiscard]] bool is_empty_content(const Node& node);
[[nodiscard]] std::string enum_expected(std::string_view type_name);
[[nodiscard]] std::string one_key_expected(std::string_view type_name);

template <class E>
ValueReader<E> enumeration(std::string_view type_name, std::vector<EnumName<E>> names) {
  return [type_name, names = std::move(names)](const Node& node, E& out, Context& ctx) -> Outcome {
    auto lookup = [&](std::string_view name, const Span& span) -> Outcome {
      for (const auto& n : names) {
        if (n.name == name) {
          out = n.value;
          return {};
        }
      }
      std::vector<std::string_view> accepted;
      for (const auto& n : names) accepted.push_back(n.name);
      return ctx.fail(unknown_variant_reason(name, accepted), span);
    };
    if (node.kind == NodeKind::String) return lookup(node.text, node.span);
    if (node.kind == NodeKind::Table) {
      if (node.entries.size() != 1) {
        return ctx.fail("invalid value: a table with " + std::to_string(node.entries.size()) +
                            " keys, expected " + one_key_expected(type_name),
                        node.span);
      }
      const Entry& only = node.entries.front();
      if (auto r = lookup(only.key, only.key_span); !r) return r;
      if (!is_empty_content(only.value)) {
        ctx.push_key(only.key);
        auto failure = invalid_type(only.value, "unit variant (an empty table)", ctx);
        ctx.pop();
        return failure;
      }
      return {};
    }
    return invalid_type(node, enum_expected(type_name), ctx);
  };
}

}  // namespace zelm::config::internal
