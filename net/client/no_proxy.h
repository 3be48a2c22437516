// net/client/no_proxy.h: whether a no_proxy list certainly exempts a host.
//
// The list is the value of no_proxy (or NO_PROXY): names separated by
// commas, blanks around them ignored. A name exempts a host equal to it or
// ending in "." plus it, compared without regard to case; a leading "." on
// the name is dropped first; the whole list "*" exempts every host.
// Entries with a port, a mask ("10.0.0.0/8") or an IPv6 literal are left
// to the proxy-aware transport to judge, so they never exempt a host here:
// an answer of false means "not known to be exempt", never "proxied".
//
// Threads: pure.
#pragma once

#include <string_view>

namespace zelm::net {

[[nodiscard]] bool no_proxy_exempts(std::string_view list, std::string_view host);

}  // namespace zelm::net
