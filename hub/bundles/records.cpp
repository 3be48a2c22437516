/*
 * Turns bundle metadata into JSON and back, builds the blob keys of a bundle's objects, and reads
 * both from the store. A read of a bundle's file starts at meta.json: its decoded generation picks
 * the key root, and the object is fetched below that root. Bulk metadata reads share one atomic
 * index among a few coroutines, while the listing works from key names alone and opens no
 * metadata. Store errors turn into empty results, except in read_meta_object, which keeps the
 * error text and tells failure from absence.
 */
#include "hub/bundles/records.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/decode.h"
#include "base/json/json.h"

namespace zelm::bundles {
namespace {

namespace asio = boost::asio;

// Assigns only after a successful decode, so a wrong type leaves `out` as it was.
template <class T>
bool take(const json::Value& v, T& out) {
  auto decoded = json::decode<T>(v);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

// The positional form has eight values, or nine with `sealed` last. It has no place for a
// generation, so that field stays empty and bundle_root resolves to the agent's own prefix.
std::optional<BundleMeta> from_array(const json::Array& a) {
  if (a.size() < 8 || a.size() > 9) return std::nullopt;
  BundleMeta m;
  bool ok = take(a[0], m.sha256) && take(a[1], m.size) && take(a[2], m.file_count) && take(a[3], m.bot_name) &&
            take(a[4], m.schema_version) && take(a[5], m.has_corpus) && take(a[6], m.uploaded_at) &&
            take(a[7], m.uploaded_by) && (a.size() < 9 || take(a[8], m.sealed));
  if (!ok) return std::nullopt;
  return m;
}

// Reads the metadata of ids[next++] into slots[] until the ids run out.
asio::awaitable<void> meta_reader(std::shared_ptr<blob::BlobStore> store, const std::vector<std::string>* ids,
                                  std::atomic<std::size_t>* next, std::vector<std::optional<BundleMeta>>* slots) {
  // fetch_add hands each index to exactly one reader, so no two readers write the same slot and
  // the vector needs no lock. Each reader stops on its first index past the end, so `next`
  // finishes above ids->size().
  for (std::size_t i = next->fetch_add(1); i < ids->size(); i = next->fetch_add(1)) {
    (*slots)[i] = co_await read_meta(*store, (*ids)[i]);
  }
}

}  // namespace

std::string encode_meta(const BundleMeta& m) {
  json::Value out = json::Value::object();
  out["sha256"] = json::Value(m.sha256);
  out["size"] = json::Value(m.size);
  out["file_count"] = json::Value(static_cast<std::uint64_t>(m.file_count));
  out["bot_name"] = json::Value(m.bot_name);
  out["schema_version"] = json::Value(static_cast<std::uint64_t>(m.schema_version));
  out["has_corpus"] = json::Value(m.has_corpus);
  out["uploaded_at"] = json::Value(m.uploaded_at);
  out["uploaded_by"] = json::Value(m.uploaded_by);
  out["sealed"] = json::Value(m.sealed);
  // Left out when empty, which decode_meta reads back as empty because the key is optional there.
  if (!m.generation.empty()) out["generation"] = json::Value(m.generation);
  return json::to_pretty_string(out);
}

std::optional<BundleMeta> decode_meta(std::string_view text) {
  auto value = json::parse(text);  // a repeated key is refused here
  if (!value) return std::nullopt;
  // The array form is settled here, since the object reader below handles named keys only.
  if (const json::Array* array = value->if_array()) return from_array(*array);
  BundleMeta m;
  json::ObjectReader r(*value, "struct BundleMeta", json::ObjectReader::Unknown::Ignore);
  r.required("sha256", m.sha256);
  r.required("size", m.size);
  r.required("file_count", m.file_count);
  r.required("bot_name", m.bot_name);
  r.required("schema_version", m.schema_version);
  r.required("has_corpus", m.has_corpus);
  r.required("uploaded_at", m.uploaded_at);
  r.required("uploaded_by", m.uploaded_by);
  r.optional("sealed", m.sealed);
  r.optional("generation", m.generation);
  if (!r.finish()) return std::nullopt;
  // The name becomes a path segment in bundle_root, so text with a slash or any other shape would
  // lead later reads to unrelated keys. One bad name makes the whole metadata unreadable.
  if (!m.generation.empty() && !is_generation_name(m.generation)) return std::nullopt;
  return m;
}

std::string bundle_prefix(std::string_view agent_id) { return "bundles/" + std::string(agent_id); }

std::string bundle_key(std::string_view agent_id, std::string_view object) {
  return bundle_prefix(agent_id) + "/" + std::string(object);
}

// The length test comes first, so name[0] is never read from an empty view. "g0123456789abcdef"
// passes with its 17 characters; the same name with an uppercase "F" at the end does not.
bool is_generation_name(std::string_view name) {
  if (name.size() != 17 || name[0] != 'g') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A null `meta` and an empty generation give the same root. For agent "a1" that is "bundles/a1",
// and with a generation it is "bundles/a1/g0123456789abcdef".
std::string bundle_root(std::string_view agent_id, const BundleMeta* meta) {
  if (meta == nullptr || meta->generation.empty()) return bundle_prefix(agent_id);
  return bundle_prefix(agent_id) + "/" + meta->generation;
}

asio::awaitable<MetaRead> read_meta_object(blob::BlobStore& store, std::string agent_id) {
  auto read = co_await store.read(bundle_key(agent_id, kMetaObject));
  MetaRead out;
  if (!read) {
    out.state = MetaRead::State::Failed;
    out.error = read.error().one_line();
  } else if (*read) {
    out.state = MetaRead::State::Present;
    out.meta = decode_meta(**read);
  }
  co_return out;
}

// Folds absent, failed and undecodable into one empty result; a caller that must tell them apart
// needs read_meta_object.
asio::awaitable<std::optional<BundleMeta>> read_meta(blob::BlobStore& store, std::string agent_id) {
  MetaRead read = co_await read_meta_object(store, std::move(agent_id));
  co_return std::move(read.meta);
}

// Takes two store reads, metadata first, because the generation decides where the file lives.
// Without readable metadata the lookup goes directly under the agent's prefix. A missing file and
// a failed read both answer nullopt.
asio::awaitable<std::optional<std::string>> read_extracted_file(blob::BlobStore& store, std::string agent_id,
                                                                std::string name) {
  std::optional<BundleMeta> meta = co_await read_meta(store, agent_id);
  auto read = co_await store.read(bundle_root(agent_id, meta ? &*meta : nullptr) + "/extracted/" + name);
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

asio::awaitable<std::map<std::string, BundleMeta>> read_metas(std::shared_ptr<blob::BlobStore> store,
                                                             std::vector<std::string> agent_ids) {
  std::map<std::string, BundleMeta> out;
  if (!store || agent_ids.empty()) co_return out;
  std::vector<std::optional<BundleMeta>> slots(agent_ids.size());
  std::atomic<std::size_t> next{0};
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, meta_reader(store, &agent_ids, &next, &slots), asio::deferred));
  std::vector<Op> readers;
  // 3 ids start 3 readers; 40 ids start 16, which share the remaining 24 as they become free.
  const std::size_t count = std::min(kMetaReadsAtOnce, agent_ids.size());
  readers.reserve(count);
  for (std::size_t r = 0; r < count; ++r) {
    // A deferred operation does not start until the group launches it, so all readers begin
    // together in async_wait.
    readers.push_back(asio::co_spawn(executor, meta_reader(store, &agent_ids, &next, &slots), asio::deferred));
  }
  // The group ends only when every reader has, so the locals above outlive them.
  auto group = asio::experimental::make_parallel_group(std::move(readers));
  auto [order, failures] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // With wait_for_all an exception in one reader does not cancel the others, so it is rethrown
  // only here, once none of them still uses the locals.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (std::size_t i = 0; i < agent_ids.size(); ++i) {
    // Ids without usable metadata are left out. try_emplace keeps the first result when an id was
    // given twice. Moving the ids is allowed now because the readers that pointed at them have
    // ended.
    if (slots[i]) out.try_emplace(std::move(agent_ids[i]), std::move(*slots[i]));
  }
  co_return out;
}

// Strips both ends of a key and checks what is left.
// "bundles/a1/g0123456789abcdef/bundle.bot.tar.gz" becomes "/a1/g0123456789abcdef", then
// "a1/g0123456789abcdef", then "a1".
std::vector<std::pair<std::string, std::uint64_t>> bundles_of(const std::vector<blob::BlobEntry>& entries) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::map<std::string, std::size_t, std::less<>> index;  // agent id -> its row
  constexpr std::string_view kEnding = "/bundle.bot.tar.gz";
  for (const blob::BlobEntry& entry : entries) {
    std::string_view key = entry.key;
    // 7 is the length of "bundles"; the size test keeps the unsigned subtraction below from
    // wrapping.
    if (!key.starts_with("bundles") || !key.ends_with(kEnding) || key.size() < 7 + kEnding.size()) continue;
    key = key.substr(7, key.size() - 7 - kEnding.size());
    // Drops keys such as "bundles2/a1/bundle.bot.tar.gz", which share the leading letters but not
    // the directory.
    if (!key.starts_with('/')) continue;
    while (key.starts_with('/')) key.remove_prefix(1);
    if (std::size_t slash = key.find('/'); slash != std::string_view::npos) {
      // An extracted file that happens to bear the archive's name leaves "a1/extracted" here and
      // is skipped, so it is not counted as a bundle.
      if (!is_generation_name(key.substr(slash + 1))) continue;
      key = key.substr(0, slash);
    }
    if (key.empty()) continue;
    // out.size() is the position the new row will take, so the index entry must be made before the
    // row is appended.
    auto [seen, fresh] = index.try_emplace(std::string(key), out.size());
    if (fresh) {
      out.emplace_back(std::string(key), entry.size);
    } else {
      // The row keeps its place and takes the later size: sizes 10 and then 20 for one agent give
      // a single row with 20.
      out[seen->second].second = entry.size;
    }
  }
  return out;
}

// A failed listing looks the same to the caller as a store without bundles.
asio::awaitable<std::vector<std::pair<std::string, std::uint64_t>>> list_bundles(blob::BlobStore& store) {
  auto listed = co_await store.list("bundles");
  if (!listed) co_return std::vector<std::pair<std::string, std::uint64_t>>{};
  co_return bundles_of(*listed);
}

}  // namespace zelm::bundles
