/*
 * Calls check_admin_bind directly, without starting a server: a table of addresses pins which ones
 * pass, and the refusal's full text is compared so that a change of wording shows up here.
 */
#include "hub/process/server.h"

#include <gtest/gtest.h>

namespace zelm::process {
namespace {

TEST(AdminBind, OnlyLoopbackIsAccepted) {
  struct Row {
    std::string_view address;
    bool accepted;
  } rows[] = {
      {"127.0.0.1:9000", true}, {"127.0.0.2:9000", true},  {"127.255.255.255:1", true},
      {"[::1]:9000", true},     {"0.0.0.0:9000", false},   {"10.0.0.1:9000", false},
      {"[::ffff:127.0.0.1]:9000", false}, {"[::]:9000", false},
  };
  for (const auto& row : rows) {
    auto address = config::SocketAddr::parse(row.address);
    // An address that failed to parse would reach check_admin_bind as absent and be accepted, so
    // the test stops at such a row.
    ASSERT_TRUE(address.has_value()) << row.address;
    auto checked = check_admin_bind(address);
    EXPECT_EQ(checked.has_value(), row.accepted) << row.address;
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "server.admin_bind must be loopback (127.0.0.1 or ::1); got " + address->to_string() +
                    ". Non-loopback admin binds land in Phase 9 with TLS + scoped auth.");
    }
  }
  EXPECT_TRUE(check_admin_bind(std::nullopt).has_value()) << "no admin listener at all";
}

TEST(AdminBind, MessageQuotesTheFormattedAddress) {
  auto checked = check_admin_bind(config::SocketAddr::parse("10.0.0.1:9000"));
  // The expected text is written out in full, so this also fixes the form of to_string, which the
  // table reuses.
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "server.admin_bind must be loopback (127.0.0.1 or ::1); got 10.0.0.1:9000. Non-loopback admin binds land "
            "in Phase 9 with TLS + scoped auth.");
}

}  // namespace
}  // namespace zelm::process
