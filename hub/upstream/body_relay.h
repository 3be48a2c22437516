// hub/upstream/body_relay.h: an upstream answer body handed to the client's
// relay through a chunk channel.
//
// relay_body() starts a task on `executor` that reads `body` piece by piece
// and queues each piece (translated first when a translator is given) in a
// channel of kRelayCapacity items, and answers the channel's receiving end.
// Since the pieces wait in the channel, the receiver's ready() says what is
// there already: an answer whose head, body and end arrived in one read
// reaches the listener whole, which then sends it in one write.
//
// The channel ends after the body's last piece; a failed read is queued as
// its last item, with the client's error text; a translated event longer
// than the translator's bound ends it with "proxy connector <id> upstream
// stream event is longer than <n> bytes" after the text translated so far.
// Dropping the receiver stops the task at once, even while the upstream is
// silent: the body is dropped with it, which stops the transfer.
//
// Threads: the task runs on `executor`; the receiver is read by one task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "hub/stream/chunk_stream.h"
#include "net/client/http_client.h"
#include "wire/stream.h"

namespace zelm::pipeline::proxy {

// `connector_id` names the connector in the overflow error; it is read only
// with a translator.
[[nodiscard]] std::unique_ptr<ChunkReceiver> relay_body(const boost::asio::any_io_executor& executor,
                                                        net::BodyStream body,
                                                        std::optional<wire::ChatStreamTranslator> translator = {},
                                                        std::string connector_id = {});

}  // namespace zelm::pipeline::proxy
