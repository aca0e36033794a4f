// Console log lines of the interactive front end: kept in memory from the
// moment logging starts until the REPL knows where to show them (its log
// area, or standard error), then handed over in order.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errs/errs.h"
#include "pkg/log/writer.h"

namespace pelmo::cli {

// Safe for concurrent use.
class ConsoleLogWriter : public std::enable_shared_from_this<ConsoleLogWriter> {
 public:
  static std::shared_ptr<ConsoleLogWriter> New();

  // Keeps data until Attach gives a target, then writes through. Writing
  // nothing succeeds and does nothing.
  void Write(std::string_view data);

  // Writes everything kept so far to target, then sends later writes there.
  // Fails with "console log target is nil" for an empty writer.
  errs::Status Attach(log::Writer target);

  // A logger console writer that feeds this object (and keeps it alive).
  log::Writer AsWriter();

 private:
  ConsoleLogWriter() = default;

  std::mutex mu_;
  std::string pending_;
  log::Writer target_;
};

}  // namespace pelmo::cli
