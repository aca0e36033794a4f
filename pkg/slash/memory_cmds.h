// /memory and /profile over a session's memory services: inspect and curate
// the two layers, list the extraction templates, queue saved sessions for
// re-extraction, show and rebuild the user pages.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/slash/slash.h"

namespace pelmo::llm {
struct Message;
}
namespace pelmo::memory {
class FileStore;
struct MemoryServices;
}

namespace pelmo::slash {

// Puts /memory and /profile over mem into services; a null mem (memory not
// set up) leaves both commands answering that memory is not initialized.
void BindMemoryServices(Services& services, std::shared_ptr<memory::MemoryServices> mem);

namespace internal {

// Memory services exist only where the configuration switches them on, so
// the answer says how.
inline constexpr char kNoMemory[] =
    "[error] memory v2 not initialized for this agent: add `enable = true` under `[memory]` in "
    "~/.pelmo/config.toml and start pelmo again";

Result HandleMemory(const Handler& h, const memory::MemoryServices* mem, const std::string& arg);
Result HandleProfile(const Handler& h, const memory::MemoryServices* mem, const std::string& arg);
// The listing of /memory list with its filter text.
Result MemoryList(const memory::FileStore& store, const std::string& filter);

// The first word (up to the first blank, U+0020 only) and the trimmed rest.
std::pair<std::string, std::string> SplitArg(std::string_view text);
// "0" negative, "<1m", "%dm", "%dh", "%dd".
std::string HumanizeAgeShort(std::chrono::system_clock::duration d);
// Line feeds as blanks, runs of blanks folded to one, trimmed.
std::string OneLineText(std::string_view text);
// The non-blank text blocks of a message joined by blanks, trimmed.
std::string FlattenLLMText(const llm::Message& m);

}  // namespace internal
}  // namespace pelmo::slash
