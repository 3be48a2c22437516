// hub/process/shapes.h: the deployment-shape document of `list-shapes`.
//
// The document is hub/process/shapes.toml, compiled into the program byte for
// byte at build time. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace zelm::process {

// The whole document; it ends with a newline.
[[nodiscard]] std::string_view shapes_document();

}  // namespace zelm::process
