// ScanSSE lives apart from the scanner so that the scanner builds without
// libcurl (the fuzz target compiles it alone).
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/sse.h"

namespace pelmo::httpclient {

errs::Status ScanSSE(const kit::Context& ctx, ResponseStream& body, const SSEHandler& handler,
                     SSEOptions options) {
  SSEScanner scanner(options);
  SSEHandler guarded = [&](const SSEEvent& event) -> errs::Status {
    if (auto err = ctx.Err()) return errs::Fail(*err);
    return handler ? handler(event) : errs::Status{};
  };
  for (;;) {
    if (auto err = ctx.Err()) return errs::Fail(*err);
    auto chunk = body.Next();
    if (!chunk) return errs::Fail(chunk.error());
    if (chunk->empty()) break;
    if (auto st = scanner.Feed(*chunk, guarded); !st) return st;
  }
  return scanner.Finish(guarded);
}

}  // namespace pelmo::httpclient
