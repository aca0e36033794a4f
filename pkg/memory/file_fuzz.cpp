// libFuzzer target: any bytes as a memory file (a project folder can ship
// any) give a record, never a crash; and the file the writer makes of that
// record reads back as the same record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/memory/memory.h"
#include "pkg/textutil/utf8.h"

namespace {

using pelmo::memory::Memory;
using pelmo::memory::TimePoint;

// Aborts rather than returns a failure, since libFuzzer reports an abort as a crash and keeps the
// input; this also works where NDEBUG turns assert off.
void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "memory file round trip: %s\n", what);
  std::abort();
}

// The writer keeps whole seconds.
TimePoint Seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Repeats what EncodeStringList does to its items, trimming and then dropping empty ones, so the
// result is the list a written keywords line must read back as.
std::vector<std::string> Trimmed(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    std::string t(pelmo::textutil::TrimSpace(i));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmo::memory;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Memory m = ParseMemoryText(Layer::kProject, "/layer/fuzz.md", text);
  const Memory back = ParseMemoryText(Layer::kProject, "/layer/fuzz.md", EncodeMemory(m));
  Require(back.name == OneLine(m.name), "name");
  Require(back.type == OneLine(m.type), "type");
  Require(back.description == OneLine(m.description), "description");
  Require(Seconds(back.created_at) == Seconds(m.created_at), "created_at");
  Require(Seconds(back.expires_at) == Seconds(m.expires_at), "expires");
  Require(Seconds(back.consolidated_at) == Seconds(m.consolidated_at), "consolidated_at");
  Require(back.keywords == Trimmed(m.keywords), "keywords");
  // The writer opens a source block only for a session id or a cwd, and writes a turn index only
  // above zero. An index of 7 with neither beside it, or one of -3, therefore reads back as 0.
  const bool block = !m.source.session_id.empty() || !m.source.cwd.empty();
  Require(back.source.session_id == OneLine(m.source.session_id), "session_id");
  Require(back.source.cwd == OneLine(m.source.cwd), "cwd");
  Require(back.source.turn_idx == (block && m.source.turn_idx > 0 ? m.source.turn_idx : 0), "turn_idx");
  // The reader drops just the line feed that ends the closing marker, so the blank line the writer
  // adds comes back in front: "b" returns as "\nb\n".
  std::string body = "\n" + m.body;
  if (m.body.empty() || m.body.back() != '\n') body += '\n';
  Require(back.body == body, "body");
  (void)FileStem(m.name);
  return 0;
}
