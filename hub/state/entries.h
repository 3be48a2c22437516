// hub/state/entries.h: the request pipeline's entries that the main
// listener calls, as values the start-up installs.
//
// The listener's handlers collect what a request carries and hand it over;
// the entry does all the work (credential, cache directives, the pipeline
// run, the outcome mapping, streamed or whole answers) and always answers.
// The pipeline's start-up stage fills `HubState::pipeline_entries`; until
// then the routes that need an entry answer as an unconfigured feature does.
//
// Threads: an entry may be called from any io thread, concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/server/http.h"

namespace zelm::state {
struct HubState;
}

namespace zelm::installs {
struct InstallContext;
}

namespace zelm::pipeline {

// One model call over plain HTTP.
struct InferCall {
  std::string connector;             // percent-decoded path segment
  std::optional<std::string> model;  // the second segment, when the path has one
  net::PeerAddress peer;
  net::Headers headers;
  std::string body;                  // after the transport decoding
  // The request's install context (hub/observability/install_texts.h):
  // authentication stores the principal in it, the audit events read their
  // install fields from it. Null outside the main listener's beacon; it
  // outlives the entry's call.
  installs::InstallContext* install = nullptr;
};

struct Entries {
  // The inference entry.
  std::function<boost::asio::awaitable<net::Response>(const state::HubState&, InferCall)> infer;
  // The local-backend passthrough: any method and path, forwarded whole;
  // the install context as InferCall::install.
  std::function<boost::asio::awaitable<net::Response>(const state::HubState&, net::Request, installs::InstallContext*)>
      passthrough;
};

}  // namespace zelm::pipeline
