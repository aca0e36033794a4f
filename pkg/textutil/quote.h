// Go's %q quoting (strconv.Quote), used wherever the system shows a text the
// way Go's fmt would.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::textutil {

// s in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \", \xNN for
// each invalid UTF-8 byte and for ASCII controls, \uNNNN or \UNNNNNNNN for
// other runes that are not printable; printable runes are kept as they are.
std::string Quote(std::string_view s);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Categories come from utf8proc, so runes assigned in a Unicode
// version newer than its tables count as unprintable.
bool IsPrint(char32_t r);

}  // namespace pelmo::textutil
