/*
 * Converts job statuses to and from their words, keeping an unrecognised word beside kOther so
 * that it reads back unchanged.
 */
#include "pkg/bgtask/bgtask.h"

namespace pelmo::bgtask {

std::string_view ToString(Status status) {
  switch (status) {
    case Status::kRunning:
      return "running";
    case Status::kCompleted:
      return "completed";
    case Status::kFailed:
      return "failed";
    case Status::kOther:
      return "";
  }
  return "";
}

// Leaves kOther out of the list: its word is "", so an empty input would otherwise match it.
std::optional<Status> ParseStatus(std::string_view word) {
  for (Status s : {Status::kRunning, Status::kCompleted, Status::kFailed}) {
    if (ToString(s) == word) return s;
  }
  return std::nullopt;
}

bool IsFinished(Status status) {
  switch (status) {
    case Status::kCompleted:
    case Status::kFailed:
      return true;
    case Status::kRunning:
    case Status::kOther:
      return false;
  }
  return false;
}

std::string Task::StatusWord() const {
  return status == Status::kOther ? other_status : std::string(ToString(status));
}

void Task::SetStatusWord(std::string_view word) {
  if (auto known = ParseStatus(word)) {
    status = *known;
    // Drops the old unrecognised word, so it cannot outlive the status it belonged to.
    other_status.clear();
  } else {
    status = Status::kOther;
    other_status = std::string(word);
  }
}

// A separate vocabulary from ParseStatus: "ok" maps to kCompleted, while "completed" gives
// nullopt.
std::optional<Status> StatusOfDriverWord(std::string_view word) {
  if (word == "ok") return Status::kCompleted;
  if (word == "error") return Status::kFailed;
  if (word == "running") return Status::kRunning;
  return std::nullopt;
}

}  // namespace pelmo::bgtask
