// Extraction of an update package (a ZIP archive) with Debian's libzip.
//
// libzip is opened with dlopen on the first extraction, like libcurl in the
// HTTP client: linked in, it and what it pulls (libssl, a shared libcrypto,
// libbz2) would be mapped and relocated on every start of pelmo, for the
// rare run that updates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errs/errs.h"
#include "pkg/platform/env.h"

namespace pelmo::selfupdate {

struct UnzipLimits {
  // Largest single file, by the size the archive records and by what
  // decompression really gives.
  int64_t max_entry_bytes = int64_t{512} << 20;
  // All files together, so an archive of many large entries cannot fill the
  // disk beside the executable.
  int64_t max_total_bytes = int64_t{1} << 30;
};

// Extracts every file of the archive at package into the directory dest,
// flattened: each file lands under the last element of its path, so no
// entry can write outside dest (an empty last element, "." and ".." are
// skipped, directories too). Files are written with mode 0755 and synced.
// Entries with the same last element overwrite each other in archive order;
// the result names each file once, in order of first appearance. An entry
// that the archive marks as a link, a device or anything else but a plain
// file or a directory fails the whole extraction ("升级包内 <quoted> 不是普通文件").
//
// Errors: "打开升级包失败: <cause>" when the archive cannot be opened (also
// when libzip cannot be loaded); an entry larger than a limit, by its
// recorded size or by what it decompresses to, fails the whole extraction
// (never truncated); a damaged entry (checksum, short data) fails it too.
// What was extracted before an error stays in dest for the caller to remove.
errs::Result<std::vector<std::string>> Unzip(const std::string& package, const std::string& dest,
                                             const UnzipLimits& limits = {},
                                             platform::Env& env = platform::RealEnv());

}  // namespace pelmo::selfupdate
