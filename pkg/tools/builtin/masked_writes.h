// A mask never goes back into a file as a value.
//
// The model sees pelmo's secrets masked: every tool result shows a key or
// token pelmo holds as "****" and its last four characters
// (config::SecretValues), and pelmo's own secret files are shown with their
// secrets masked alike (secret_files.h). A model that writes back what it
// read (a project's .env with one line added) would put the mask where the
// user's key stood and report success, and the key would be gone. So every
// tool that writes content the model gives into a file (write_file, in both
// of its modes, and edit_file) asks here first, and refuses the write with
// the reason; the file stays as it was.
//
// A mask counts only where the file did not already hold it: a line of the
// new content that carries a mask is new unless the file holds that very
// line now (a file that quotes a masked key as text may be rewritten). Text
// with asterisks that is no mask of a secret of pelmo's ("****", "**bold**")
// is never refused, and neither is a secret shorter than eight characters,
// whose mask is "****" alone and shows nothing to tell it from asterisks.
//
// Safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmo::tools::builtin {

// Whether text could carry a mask at all: the test a writer makes before it
// reads what the file holds now for MaskedWriteRefusal.
bool MayCarryMask(std::string_view text);

// Why content must not replace before, the bytes of the file at path now
// (empty for a new file or what an append adds to): a line of content
// carries the mask of one of pelmo's secret values, or one read_file shows
// for pelmo's own secret files (those of project_dir, the session's project
// state directory, included), and before holds no such line. nullopt when
// the write may go ahead.
std::optional<std::string> MaskedWriteRefusal(const std::string& path, std::string_view content,
                                              std::string_view before, const std::string& project_dir);

}  // namespace pelmo::tools::builtin
