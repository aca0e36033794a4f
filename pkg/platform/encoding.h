// Decoding of command output that is not UTF-8 (Chinese consoles emit GBK /
// GB18030).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmo::platform {

// Valid UTF-8 unchanged; otherwise GB18030 decoded to UTF-8; when that fails
// or gives nothing, the bytes unchanged.
std::string DecodeOutput(std::string_view bytes);

// Converts text in a named encoding ("GB18030", "GBK", ...) to UTF-8; nullopt
// when the bytes are not valid in that encoding.
std::optional<std::string> ToUTF8(std::string_view bytes, const char* encoding);

bool IsValidUTF8(std::string_view bytes);

}  // namespace pelmo::platform
