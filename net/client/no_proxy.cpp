/*
 * Walks the comma-separated list entry by entry, trims each, and stops at the first that covers
 * the host. An entry holding a colon, slash, bracket or star matches nothing, so "*" counts only
 * as the whole list.
 */
#include "net/client/no_proxy.h"

#include "base/text/trim.h"
#include "net/server/http.h"

namespace zelm::net {

namespace {

// A plain host name or IPv4 address: what this matcher can judge alone.
bool plain_name(std::string_view name) {
  return !name.empty() && name.find_first_of(":/[]*") == std::string_view::npos;
}

bool name_exempts(std::string_view name, std::string_view host) {
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (!plain_name(name)) return false;
  if (host.size() == name.size()) return iequals(host, name);
  // The dot test keeps a match from starting inside a label: "example.com" against
  // "notexample.com" looks at index 14 - 11 - 1 = 2, finds "t" and says no.
  return host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
         iequals(host.substr(host.size() - name.size()), name);
}

}  // namespace

bool no_proxy_exempts(std::string_view list, std::string_view host) {
  if (host.empty()) return false;
  if (text::trim_ascii_space(list) == "*") return true;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = text::trim_ascii_space(list.substr(0, comma));
    if (name_exempts(name, host)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace zelm::net
