/*
 * Turns an HTTP response into decoded reply events. OpenStream obtains the response, StartDecoding
 * moves it into a callable that a Stream adopts, and RunReader, inside that callable, drives
 * ScanSSE, hands the data to the decoder and sends what comes out into the channel. DecodeRecorded
 * takes text in memory through a scanner to the same kind of decoder, without context or channel.
 */
#include "pkg/llm/providers/common/sse.h"

#include <optional>

namespace pelmo::providers::common {

errs::Status ScanSSE(const kit::Context& ctx, httpclient::ResponseStream& body, const SSEFunc& handler) {
  return httpclient::ScanSSE(ctx, body, [&](const httpclient::SSEEvent& ev) -> errs::Status {
    // With an empty handler every event is accepted and the body is simply read through.
    return handler ? handler(ev.event, ev.data) : errs::Status{};
  });
}

void RunReader(const kit::Context& ctx, std::unique_ptr<httpclient::ResponseStream> body,
               llm::EventChannel& out, std::string_view op, const DataFunc& decode, const EndFunc& end) {
  const Emit emit = [&](llm::StreamEvent ev) { return out.Send(ctx, std::move(ev)); };
  std::optional<errs::Error> decode_err;
  auto st = ScanSSE(ctx, *body, [&](std::string_view, std::string_view data) -> errs::Status {
    if (data.empty()) return {};
    auto r = decode(data, emit);
    // A decoder's error and a read failure both come back in st. This copy is what tells them
    // apart below: the first is sent unchanged, the second gets a kind and op wrapped around it.
    if (!r) decode_err = r.error();
    return r;
  });
  if (st && end && !ctx.Done()) {
    // A clean end of the body is not yet a complete reply: the connection
    // may have closed mid-answer.
    st = end();
    if (!st) decode_err = st.error();
  }
  if (!st && !ctx.Done()) {
    errs::Error err = decode_err ? *decode_err : st.error();
    if (!decode_err) {
      const errs::Kind kind = errs::Is(err, httpclient::kSSETooLarge) ? errs::Kind::kProtocol : errs::Kind::kNetwork;
      err = errs::Error::Wrap(kind, std::string(op), std::move(err), "sse");
    }
    llm::StreamEvent ev;
    ev.type = llm::StreamEventType::kError;
    ev.err = std::move(err);
    (void)out.Send(ctx, std::move(ev));
  }
  // The body goes first, so whoever sees the channel closed knows that the reader has already let
  // go of the response.
  body.reset();
  out.Close();
}

llm::Stream StartDecoding(kit::Context ctx, kit::CancelFunc cancel, std::unique_ptr<httpclient::ResponseStream> body,
                          std::string op, DataFunc decode, EndFunc end) {
  // std::function needs a copyable callable: the body rides in a shared_ptr.
  auto owned = std::make_shared<std::unique_ptr<httpclient::ResponseStream>>(std::move(body));
  return llm::Stream::Adopt(
      std::move(ctx), std::move(cancel),
      [owned, op = std::move(op), decode = std::move(decode), end = std::move(end)](const kit::Context& rctx,
                                                                                    llm::EventChannel& out) {
        // Empties the shared holder, so this callable can run only once: a second run would hand
        // RunReader a null body.
        RunReader(rctx, std::move(*owned), out, op, decode, end);
      });
}

errs::Result<llm::Stream> OpenStream(const kit::Context& ctx, const httpclient::Client& http, std::string_view op,
                                     const RequestBuilder& build, const RetryOptions& retry, DataFunc decode,
                                     EndFunc end) {
  auto [sctx, cancel] = kit::WithCancel(ctx);
  auto response = DoWithRetry(sctx, http, op, build, retry);
  if (!response) {
    cancel();
    return errs::Fail(std::move(response.error()));
  }
  return StartDecoding(sctx, cancel, std::move(*response), std::string(op), std::move(decode), std::move(end));
}

errs::Status DecodeRecorded(std::string_view stream, const DataFunc& decode, const Emit& emit, size_t piece_bytes,
                            const EndFunc& end) {
  httpclient::SSEScanner scanner;
  const httpclient::SSEHandler handler = [&](const httpclient::SSEEvent& ev) -> errs::Status {
    if (ev.data.empty()) return {};
    return decode(ev.data, emit);
  };
  // Zero means one single piece. For an empty stream the step stays zero, but the loop is then
  // never entered.
  if (piece_bytes == 0) piece_bytes = stream.size();
  // Ten bytes in pieces of 4 are fed as 4, 4 and 2, since substr shortens the last one.
  for (size_t i = 0; i < stream.size(); i += piece_bytes) {
    if (auto st = scanner.Feed(stream.substr(i, piece_bytes), handler); !st) return st;
  }
  // Finish gets the handler too, so decode may still be called here; end has to wait until that is
  // over.
  if (auto st = scanner.Finish(handler); !st) return st;
  return end ? end() : errs::Status{};
}

}  // namespace pelmo::providers::common
