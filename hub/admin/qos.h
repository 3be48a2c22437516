// hub/admin/qos.h: reading and replacing the live QoS policy, on both
// listeners.
//
//   GET  /admin/qos   the policy in force as compact JSON (all nine keys)
//   POST /admin/qos   replaces it whole with the posted document, read by
//                     the guards' reader (guards::parse_qos_policy), and
//                     answers {"principal_entries":…,"pair_entries":…,
//                     "has_default":…}
//
// The push is audit-first ("admin.qos.post", detail "principals=N pairs=M
// default=true|false"): a refused attempt record answers 500 "audit
// unavailable; push refused\n" and leaves the policy as it was. Pushes are
// serialised from the attempt record to the success record, so the last
// success in the chain is always the policy in force. Token buckets and
// cooldowns are not reset; the limiter applies the new rates at each
// bucket's next use. Nothing is persisted.
//
// The admin listener extracts the body as JSON before its gate (the
// framework's 415/413/400, and 422 for a document the reader refuses);
// the main listener checks its grant first and answers a bad document 400
// "invalid QoS JSON: <message>\n".
//
// Threads: any io thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/admin/routes.h"
#include "hub/guards/qos_policy.h"
#include "hub/ingress/router.h"

namespace zelm::admin {

inline constexpr std::string_view kInvalidQosPrefix = "invalid QoS JSON: ";

// "principals=N pairs=M default=true|false"
[[nodiscard]] std::string qos_push_detail(const guards::QosPolicy& policy);

// The shared push (after the gate or guard). REQUIRES: the references
// outlive the call.
[[nodiscard]] boost::asio::awaitable<net::Response> push_qos(const state::HubState& state,
                                                             const auth::AuthenticatedPrincipal& actor,
                                                             guards::QosPolicy policy);

[[nodiscard]] boost::asio::awaitable<net::Response> get_qos_handler(state::HubState state,
                                                                    ingress::RouteRequest routed, Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> push_qos_handler(state::HubState state,
                                                                     ingress::RouteRequest routed, Gate gate);

[[nodiscard]] ingress::Handler main_get_qos(state::HubState state);
[[nodiscard]] ingress::Handler main_push_qos(state::HubState state);

}  // namespace zelm::admin
