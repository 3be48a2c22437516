/*
 * Runs one table of list and host pairs through the matcher and compares each answer with the
 * expected one. The rows cover equal names, subdomains, letter case and blanks, and also the
 * entries that must answer false: ports, masks, bracketed literals, partial wildcards and empty
 * input.
 */
#include "net/client/no_proxy.h"

#include <gtest/gtest.h>

namespace zelm::net {
namespace {

TEST(NoProxyTest, ExemptsOnlyHostsANameCertainlyCovers) {
  struct Case {
    const char* list;
    const char* host;
    bool exempt;
  };
  const Case cases[] = {
      {"localhost,127.0.0.1", "127.0.0.1", true},
      {"localhost, 127.0.0.1", "localhost", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"example.com", "notexample.com", false},
      {"api.example.com", "example.com", false},
      {" * ", "anything.test", true},
      {"*.example.com", "api.example.com", false},  // not a wildcard: left to the proxy-aware path
      {"a.test,*", "b.test", false},
      {"127.0.0.0/8", "127.0.0.1", false},
      {"127.0.0.1:8080", "127.0.0.1", false},
      {"[::1]", "::1", false},
      {"", "localhost", false},
      {",,", "localhost", false},
      {"localhost", "", false},
  };
  for (const Case& c : cases) {
    // The pair is printed on a mismatch, since all rows share this one assertion.
    EXPECT_EQ(no_proxy_exempts(c.list, c.host), c.exempt) << "'" << c.list << "' for '" << c.host << "'";
  }
}

}  // namespace
}  // namespace zelm::net
