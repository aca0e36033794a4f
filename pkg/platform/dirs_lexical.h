// Lexical path clean-up shared by the user-folder and project-folder
// look-ups (dirs.cpp, project_dir.cpp). Not for use outside pkg/platform.
#pragma once

#include <filesystem>

namespace pelmo::platform::detail {

// "a/b/", "a/./b" and "a/b" the same, so that they walk the same levels; a
// home of "." gives ".pelmo" rather than "./.pelmo".
std::filesystem::path Clean(const std::filesystem::path& p);

// dir/name, lexically normal.
std::filesystem::path Join(const std::filesystem::path& dir, const char* name);

}  // namespace pelmo::platform::detail
