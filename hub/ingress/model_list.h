// hub/ingress/model_list.h: GET /v1/models when the model list comes from
// the passthrough upstream (`server.models_from_proxy`).
//
// The request goes unchanged to the local-backend passthrough. Its answer
// comes back as it is (streamed body and all) when there are no local model
// entries to add or its status is outside 2xx. Otherwise the body is read
// whole, at most kModelListMaxBytes (a longer or unreadable one is answered
// 502 "model list unreadable\n"), and the local entries are appended to the
// list: the array under "data" of an object, or the array itself. Such a
// merged answer keeps the upstream's status and headers, without
// content-length and transfer-encoding and with content-type
// "application/json", and is written compactly with every object's members
// in bytewise key order. A body that is not such a list goes back with its
// status and headers, byte for byte as read.
//
// Without the pipeline's passthrough entry the route answers 501
// "not implemented\n", as the passthrough fallback does.
//
// Threads: any io thread, concurrently.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"

namespace zelm::ingress {

inline constexpr std::string_view kModelListUnreadable = "model list unreadable\n";
inline constexpr std::size_t kModelListMaxBytes = 4'194'304;

// REQUIRES: `state` and `install` (the request's install context,
// router.h) outlive the awaitable.
[[nodiscard]] boost::asio::awaitable<net::Response> model_list(const state::HubState& state, net::Request request,
                                                              installs::InstallContext* install = nullptr);

// The route's handler over `state`.
[[nodiscard]] Handler model_list_handler(state::HubState state);

// The merge of a whole 2xx answer with `entries` (the last step above).
[[nodiscard]] net::Response merge_model_list(net::Response answer, std::vector<json::Value> entries);

}  // namespace zelm::ingress
