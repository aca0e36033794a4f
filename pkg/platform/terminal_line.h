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

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace pelmo::platform {

namespace detail {
// The terminal fd writes to, by device (nullopt for anything else), after
// ending a line that a write to another descriptor of it left open.
std::optional<dev_t> StartTerminalWrite(int fd);
// Records whether data, just written to fd on terminal, left it mid-line.
void NoteTerminalWrite(int fd, dev_t terminal, std::string_view data);
}  // namespace detail

// Writes data to fd by calling write() (the caller's way: a FILE may buffer),
// on a line of its own when another descriptor of the same terminal left one
// open, and notes where data leaves the line. For what is not a terminal it
// only calls write(). A line fd itself left open is its own to go on with.
template <typename Write>
void WriteOnTerminal(int fd, std::string_view data, Write&& write) {
  const std::optional<dev_t> terminal = detail::StartTerminalWrite(fd);
  write();
  if (terminal && !data.empty()) detail::NoteTerminalWrite(fd, *terminal, data);
}

// Ends a line left open on fd's terminal, whoever left it (at the end of a
// program's output, before the shell's prompt).
void EndTerminalLine(int fd);

}  // namespace pelmo::platform
