// net/runtime/test_support.h: helpers shared by the runtime's tests.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "net/runtime/runtime.h"

namespace zelm::runtime::testing {

inline std::unique_ptr<Runtime> start_runtime(std::size_t workers = 4) {
  auto runtime = Runtime::start(RuntimeOptions{.worker_threads = workers, .max_blocking_threads = 8,
                                               .blocking_drain = std::chrono::milliseconds(5000)});
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

}  // namespace zelm::runtime::testing
