// Topic ids: the history daemon keeps the turns of each working directory
// under a topic id computed from the directory's path, and uses that id as
// the name of the topic's database file.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::sessionproto {

// The topic id of a working directory: the first 16 lower-case hexadecimal
// digits of the SHA-256 of the path cleaned (CleanPath), lower-cased (full
// Unicode simple lower-casing) and with every backslash turned into a slash.
// An empty path gives the empty id. Pure; never fails.
std::string TopicID(std::string_view path);

// True for exactly 16 characters, each 0-9 or a-f: the only form TopicID
// produces and the only one a topic store accepts as a file name.
bool ValidTopicID(std::string_view id);

// The shortest path naming the same file by lexical processing alone, by
// this platform's rules (POSIX: "/" is the only separator): repeated
// separators become one, "." elements are removed, an inner ".." removes the
// element before it, a ".." at the root of a rooted path is dropped, a
// trailing separator is removed unless the path is the root, and a path that
// cleans to nothing becomes ".". Symbolic links are not looked at.
std::string CleanPath(std::string_view path);

}  // namespace pelmo::sessionproto
