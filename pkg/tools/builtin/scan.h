// Byte-scanning kernels shared by the file and search tools.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace pelmo::tools::builtin {

// The number of '\n' bytes in [p, p + n); vectorised.
size_t CountNewlines(const char* p, size_t n);

// Modification time of a stat record in Unix milliseconds.
int64_t MtimeMillis(const struct ::stat& st);

}  // namespace pelmo::tools::builtin
