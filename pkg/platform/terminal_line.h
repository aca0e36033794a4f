// Standard output and standard error usually share one place: a terminal,
// or one pipe or file when they are merged (`pelmo -p hi 2>&1 | cat`). An
// answer streamed to one of them without its final line feed would have the
// next record written to the other (a log line, an error) glued to its end.
// Writers to a descriptor note what they wrote; a writer about to write to a
// place first ends a line that a write to another descriptor of the same
// place left open. A place is a terminal (by device) or an open pipe or file
// (by device and inode); what only one descriptor writes to is never touched,
// so output redirected apart stays byte-exact.
//
// Whether the program's own colours go to a descriptor is decided here too.
//
// Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace pelmo::platform {

namespace detail {
struct Place;

// Holds fd's place for one write: taken, it ends a line that a write to
// another descriptor of the place left open; the write is made while it is
// held, so nothing written to the place by another thread lands between
// that and the note of where the write left the line.
class SharedLine {
 public:
  explicit SharedLine(int fd);
  ~SharedLine();
  SharedLine(const SharedLine&) = delete;
  SharedLine& operator=(const SharedLine&) = delete;

  // Records whether data, just written to fd, left the place mid-line.
  void Wrote(std::string_view data);

 private:
  int fd_;
  Place* place_;  // null: a place not kept track of
};
}  // namespace detail

// Writes data to fd by calling write() (the caller's way: a FILE may
// buffer), on a line of its own when another descriptor of the same place
// left one open, and notes where data leaves the line. A line fd itself left
// open is its own to go on with. Writes to one place are made one at a time.
template <typename Write>
void SharedWrite(int fd, std::string_view data, Write&& write) {
  detail::SharedLine line(fd);
  write();
  line.Wrote(data);
}

// Ends a line left open at fd's place, whoever left it: the end of an
// answer, which a record written meanwhile may already have ended, and the
// end of a program's output, before the shell's prompt. Writes nothing when
// the place is at the start of a line, or when no write through SharedWrite
// left anything open there.
void EndOpenLine(int fd);

// Whether the program's own colour sequences go to fd: only to a terminal,
// and not when the user said no (--no-color, given as no_color_flag, or
// NO_COLOR set to a non-empty value). Asked once per stream, where the
// stream's writer is made; the writer then answers for every line.
bool ColorOn(int fd, bool no_color_flag);

}  // namespace pelmo::platform
