/*
 * Runs image and audio programs as child processes, to make test files and to describe files on
 * disk. The makers send each command through Ok, stop at the first that fails and hand back the
 * bytes read from the finished file. The describers go through Out, which turns a failed run into
 * empty text, so a failure shows as nullopt or an empty string.
 */
#include "pkg/llm/media/testing/payloads.h"

#include <unistd.h>

#include "pkg/testkit/testkit.h"
#include "pkg/textutil/utf8.h"

namespace pelmo::media::testing {
namespace {

// ImageMagick's own convert: /usr/local/bin may hold a stand-in of another
// tool that forwards only some calls.
constexpr char kConvert[] = "/usr/bin/convert";

bool Exists(const char* p) { return ::access(p, X_OK) == 0; }

std::string Out(const std::vector<std::string>& argv) {
  auto r = testkit::RunChild(argv);
  if (!r || !r->Success()) return "";
  return std::string(textutil::TrimSpace(r->out));
}

bool Ok(const std::vector<std::string>& argv) {
  auto r = testkit::RunChild(argv);
  return r && r->Success();
}

}  // namespace

bool HaveImageTools() { return Exists(kConvert) && Exists("/usr/bin/identify") && Exists("/usr/bin/file"); }
bool HaveAudioTools() { return Exists("/usr/bin/espeak-ng") && Exists("/usr/bin/sox") && Exists("/usr/bin/soxi"); }

std::optional<std::string> MakeImage(const std::string& path, const std::string& geometry, const std::string& pattern) {
  if (!Ok({kConvert, "-size", geometry, pattern, path})) return std::nullopt;
  return testkit::ReadFile(path);
}

std::optional<std::string> MakeSpeech(const std::string& path, const std::string& text) {
  // The length is tested first because path.size() - 5 would wrap around for a shorter path.
  const bool flac = path.size() > 5 && path.compare(path.size() - 5, 5, ".flac") == 0;
  // The intermediate WAV stays beside the result, as "in.flac.wav" for "in.flac".
  const std::string wav = flac ? path + ".wav" : path;
  if (!Ok({"/usr/bin/espeak-ng", "-w", wav, text})) return std::nullopt;
  if (flac && !Ok({"/usr/bin/sox", wav, path})) return std::nullopt;
  return testkit::ReadFile(path);
}

std::string Identify(const std::string& path) { return Out({"/usr/bin/identify", "-format", "%m %wx%h", path}); }
std::string FileType(const std::string& path) { return Out({"/usr/bin/file", "-b", path}); }
std::string SoxInfo(const std::string& path) {
  const std::string type = Out({"/usr/bin/soxi", "-t", path});
  const std::string rate = Out({"/usr/bin/soxi", "-r", path});
  // The type alone decides: without a rate the result is still the type and a trailing blank.
  if (type.empty()) return "";
  return type + " " + rate;
}

}  // namespace pelmo::media::testing
