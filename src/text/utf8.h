// Text from outside (file names, decoded speech) may hold bytes that are not
// UTF-8; it is shown with each ill-formed part replaced.
#pragma once

#include <string>
#include <string_view>

namespace vx::text {

// Valid UTF-8 kept as is; each ill-formed sequence (the longest start of a
// valid sequence, at least one byte) becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vx::text
