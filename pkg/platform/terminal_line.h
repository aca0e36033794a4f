// Standard output and standard error usually share one terminal. An answer
// streamed to one of them without its final line feed would have the next
// record written to the other (a log line, an error) glued to its end.
// Writers to a descriptor note what they wrote; a writer about to write to a
// terminal first ends a line that a write to another descriptor of the same
// terminal left open. Descriptors that are not terminals are never touched,
// so redirected output stays byte-exact.
//
// Safe for concurrent use.
#pragma once

#include <string_view>

namespace pelmo::platform {

// Records whether data, just written to fd, left fd's terminal in the middle
// of a line. Nothing happens when fd is not a terminal or data is empty.
void NoteTerminalWrite(int fd, std::string_view data);

// When fd is a terminal on which a write to another descriptor left a line
// open, ends that line by writing "\n" to fd. A line fd itself left open is
// its own to go on with.
void EndOthersTerminalLine(int fd);

// Ends a line left open on fd's terminal, whoever left it (at the end of a
// program's output, before the shell's prompt).
void EndTerminalLine(int fd);

}  // namespace pelmo::platform
