// libFuzzer target for what web_fetch does to outside bytes: the HTML
// stripper (with its character-reference decoder), the script-shell test and
// the URL normaliser. None may crash, and the decoder's output must stay
// valid UTF-8 whenever its input was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/textutil/utf8.h"
#include "pkg/tools/builtin/html_text.h"
#include "pkg/tools/builtin/web_fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string text = pelmo::tools::builtin::StripHTMLToText(in);
  (void)pelmo::tools::builtin::DetectSPAShell(in, text);
  const std::string decoded = pelmo::tools::builtin::DecodeHTMLEntities(in);
  if (pelmo::textutil::ValidUTF8(in) && !pelmo::textutil::ValidUTF8(decoded)) std::abort();
  (void)pelmo::tools::builtin::NormalizeRequestURL(in);
  return 0;
}
