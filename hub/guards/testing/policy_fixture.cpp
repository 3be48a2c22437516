/*
 * Turns policy text into a shared PolicyState for tests by parsing, building and compiling it; bad
 * text prints the reason and aborts, so callers need no error handling.
 */
#include "hub/guards/testing/policy_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "hub/guards/policy_doc.h"

namespace zelm::guards::testing {

std::shared_ptr<PolicyState> policy_state_from(std::string_view text) {
  auto doc = parse_policy_doc(text);
  if (!doc) {
    std::fprintf(stderr, "test policy does not parse: %s\n", std::string(doc.error()).c_str());
    std::abort();
  }
  auto compiled = compile_policy(build_state(*doc, {}));
  if (!compiled) {
    std::fprintf(stderr, "test policy does not compile: %s\n", compiled.error().one_line().c_str());
    std::abort();
  }
  // `doc` may be moved only now, because build_state reads it above.
  return std::make_shared<PolicyState>(std::move(*compiled), std::move(*doc), PolicyDoc{});
}

}  // namespace zelm::guards::testing
