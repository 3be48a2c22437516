/*
 * Keeps header fields as a plain list that permits repeated names, and matches names ignoring
 * ASCII case by linear scan. Lookups return views into the stored strings, so changing the list
 * can leave them dangling.
 */
#include "net/server/http.h"

#include <algorithm>

#include "base/text/lower.h"

namespace zelm::net {

bool iequals(std::string_view a, std::string_view b) { return text::iequals_ascii(a, b); }

bool is_visible_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Tab passes, but CR, LF, NUL, DEL (0x7F) and bytes from 0x80 up fail; an empty value passes.
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    // First match wins; later duplicates are reachable only through get_all.
    if (iequals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Header& f) { return iequals(f.name, name); }));
}

void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string name, std::string value) {
  // Erasing must come first: it reads name, which the next line moves from, and would also remove
  // the new field.
  erase(name);
  add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Header& f) { return iequals(f.name, name); });
}

Response make_response(unsigned status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  // An empty type leaves the header out rather than adding a blank one.
  if (!content_type.empty()) r.headers.add("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace zelm::net
