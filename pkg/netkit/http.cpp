#include "pkg/netkit/http.h"

#include <strings.h>

namespace pelmo::netkit {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Headers::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  std::vector<Field> kept;
  kept.reserve(fields_.size() + 1);
  for (auto& f : fields_) {
    if (!SameName(f.first, name)) {
      kept.push_back(std::move(f));
    } else if (!placed) {
      kept.emplace_back(std::string(name), std::string(value));
      placed = true;
    }
  }
  if (!placed) kept.emplace_back(std::string(name), std::string(value));
  fields_ = std::move(kept);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return f.second;
  }
  return "";
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::Error(int status, std::string_view message) {
  Response r = Text(status, std::string(message) + "\n");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

errs::Status ResponseWriter::WriteEvent(std::string_view name, std::string_view data) {
  std::string event;
  event.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    event.append("event: ");
    // A line break in the name would end the field and start a forged one.
    for (char c : name) {
      if (c != '\r' && c != '\n') event.push_back(c);
    }
    event.append("\n");
  }
  // Readers end a line at CR, LF or CRLF; each line of the data travels as a
  // data field of its own and the reader joins them again with LF.
  event.append("data: ");
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      event.append("\ndata: ");
    } else {
      event.push_back(c);
    }
  }
  event.append("\n\n");
  return Write(event);
}

}  // namespace pelmo::netkit
