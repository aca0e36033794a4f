/*
 * Gathers log text in memory until Attach supplies a target, then passes writes on; one mutex
 * covers both phases, so the switch loses nothing.
 */
#include "internal/transport/cli/console_log_writer.h"

namespace pelmo::cli {

std::shared_ptr<ConsoleLogWriter> ConsoleLogWriter::New() {
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<ConsoleLogWriter>(new ConsoleLogWriter());
}

void ConsoleLogWriter::Write(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Written under the lock so kept lines and new ones never swap places.
  if (!target_.empty()) {
    // Runs with mu_ held, so the target must not write back into this object.
    target_.Write(data);
  } else {
    pending_.append(data);
  }
}

errs::Status ConsoleLogWriter::Attach(log::Writer target) {
  if (target.empty()) return errs::Fail("console log target is nil");
  std::lock_guard<std::mutex> lock(mu_);
  target_ = std::move(target);
  if (!pending_.empty()) {
    target_.Write(pending_);
    pending_.clear();
    pending_.shrink_to_fit();
  }
  return {};
}

log::Writer ConsoleLogWriter::AsWriter() {
  auto self = shared_from_this();
  return log::Writer::Func([self](std::string_view data) { self->Write(data); });
}

}  // namespace pelmo::cli
