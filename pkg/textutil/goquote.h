// The quoting Go's time package uses inside its error texts: ASCII kept
// (with \" and \\ escaped), every other byte and every control written as
// \xNN. Shared by the duration and time parsers of this package.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::textutil::internal {

std::string TimeQuote(std::string_view s);

}  // namespace pelmo::textutil::internal
