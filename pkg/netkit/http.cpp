#include "pkg/netkit/http.h"

namespace pelmo::netkit {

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
