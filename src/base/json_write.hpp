// Writing JSON text straight into a buffer, for replies too large to build
// as a tree first. The output is byte for byte what `base::dump` writes.
#pragma once
#include <string>
#include <string_view>

namespace base {

// Appends the JSON string literal of `utf8` (valid UTF-8, as lossy_utf8
// makes it) to `out`, quotes included.
void append_quoted(std::string& out, std::string_view utf8);

}  // namespace base
