// net/runtime/own_thread.h: whether an executor runs on one thread only.
//
// own_thread_context() answers the io_context behind `executor` when the
// executor is that context's own (not a strand of it; a task's log span
// slot over it, net/runtime/span_executor.h, still is) and the context was
// built for one thread (concurrency hint 1, as every worker of the Runtime
// is): handlers on such an executor never run on two threads at once, so
// work placed there needs no strand. Otherwise it answers null.
//
// Threads: any; it only reads the executor and the context's scheduler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace zelm::runtime {

[[nodiscard]] boost::asio::io_context* own_thread_context(const boost::asio::any_io_executor& executor);

}  // namespace zelm::runtime
