// hub/backends/job_stop.h: how a job's task tells a cancel of its job from
// its own stop.
//
// Threads: pure; any thread.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "hub/backends/job_table.h"

namespace zelm::jobs {

// What a task does when a wait of its ended early: `cancelled()` when the
// job was cancelled; otherwise the task itself is being stopped (the hub
// stops), and it ends here with operation_aborted, leaving its job
// unfinished to resume at the next start.
template <class F>
auto stopped_or(const JobHandle& handle, F&& cancelled) -> decltype(cancelled()) {
  if (!handle.cancel_requested.load()) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  return cancelled();
}

}  // namespace zelm::jobs
