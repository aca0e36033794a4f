// Reading one request of a connection: header, optional 100-continue,
// body, each under its own deadline. Apart from the rest of the server so
// that Beast's parser and the response writer compile in separate files.
#include <cstdint>
#include <limits>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "pkg/netkit/server_conn.h"

namespace pelmo::netkit::internal {

namespace {

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_version).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

std::optional<RawRequest> Connection::ReadRequest(bool first) {
  const ServerOptions& opts = srv_.opts;
  // A kept-alive connection first waits (longer) for the next request to begin.
  if (!first && buffer_.size() == 0) {
    auto r = Io(
        [this](auto handler) {
          socket_.async_read_some(buffer_.prepare(ReadRoom()), [this, handler = std::move(handler)](
                                                                   beast::error_code ec, std::size_t n) mutable {
            buffer_.commit(n);
            handler(ec, n);
          });
        },
        DeadlineAfter(opts.idle_timeout));
    if (!r.ok()) return std::nullopt;
  }

  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
  // The body's size is judged after the head has been admitted: a stranger
  // learns nothing from a request before that.
  // (No limit at all would be boost::none, which Beast compares as smaller
  // than every length.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto r = Io([&](auto handler) { http::async_read_header(socket_, buffer_, parser, std::move(handler)); },
              DeadlineAfter(opts.header_timeout));
  if (!r.ok()) {
    // A silent or vanished client gets no answer; a garbled one does.
    if (r.outcome != Waiter::Outcome::kCompleted || !IsParseError(r.ec)) return std::nullopt;
    if (r.ec == http::error::header_limit) {
      Refuse(431, "request header fields too large");
    } else {
      Refuse(400, "bad request");
    }
    return std::nullopt;
  }
  if (!Enter(State::kActive)) return std::nullopt;
  // Who asks decides whether the body is worth reading at all.
  if (!Admit(parser.get())) return std::nullopt;

  const unsigned version = parser.get().version();
  if (parser.content_length() && *parser.content_length() > opts.body_limit) {
    Refuse(413, "request body too large", version);
    return std::nullopt;
  }
  parser.body_limit(opts.body_limit);
  if (!parser.is_done()) {
    if (version >= 11 && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      auto w = Io([this](auto handler) { asio::async_write(socket_, asio::buffer(kContinue), std::move(handler)); },
                  WriteDeadline());
      if (!w.ok()) return std::nullopt;
    }
    r = Io([&](auto handler) { http::async_read(socket_, buffer_, parser, std::move(handler)); },
           DeadlineAfter(opts.body_timeout));
    if (!r.ok()) {
      if (r.ec == http::error::body_limit) {
        Refuse(413, "request body too large", version);
      } else if (r.outcome == Waiter::Outcome::kCompleted && IsParseError(r.ec)) {
        Refuse(400, "bad request", version);
      }
      return std::nullopt;
    }
  }
  return parser.release();
}

}  // namespace pelmo::netkit::internal
