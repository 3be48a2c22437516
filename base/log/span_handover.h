// base/log/span_handover.h: for executors that keep a task's log span
// between its handlers (net/runtime/span_executor.h).
//
// replace_current_span() makes `span` this thread's current span (see
// current_span() in base/log/log.h) and answers the one it replaces, so
// that a task may change its span in the middle of one of its handlers and
// the executor restore the thread's own after it.
#pragma once

namespace zelm::log {

class Span;

const Span* replace_current_span(const Span* span);

}  // namespace zelm::log
