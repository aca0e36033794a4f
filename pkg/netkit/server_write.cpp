// Writing responses: whole ones and streamed ones (chunked on HTTP/1.1).
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "pkg/netkit/server_conn.h"

namespace pelmo::netkit::internal {

errs::Status StreamWriter::Respond(const Response& response) {
  if (started_) return errs::Fail("respond: response already started");
  started_ = true;
  if (!conn_.WriteResponse(response, version_, keep_alive_, head_)) return Broken();
  return {};
}

errs::Status StreamWriter::Start(int status, const Headers& headers) {
  if (started_) return errs::Fail("start: response already started");
  started_ = streaming_ = true;
  http::response<http::empty_body> res{static_cast<http::status>(status), version_};
  CopyHeaders(headers, res);
  body_ = !head_ && StatusHasBody(status);
  // HTTP/1.0 has no chunks: the body then ends with the connection.
  chunked_ = body_ && version_ >= 11;
  if (chunked_) {
    res.chunked(true);
  } else if (body_) {
    keep_alive_ = false;
  }
  res.keep_alive(keep_alive_ && !conn_.srv_.Stopping());
  http::response_serializer<http::empty_body> sr{res};
  auto r = conn_.Io([&](auto handler) { http::async_write_header(conn_.socket_, sr, std::move(handler)); },
                    conn_.WriteDeadline());
  if (!r.ok()) return Broken(r.ec);
  return {};
}

errs::Status StreamWriter::Write(std::string_view data) {
  if (!started_) {
    if (auto st = Start(200, {}); !st) return st;
  }
  if (!streaming_) return errs::Fail("write: response already sent whole");
  if (broken_) return errs::Fail(errs::Error::New(errs::Kind::kNetwork, "write response", "client went away"));
  if (data.empty() || !body_) return {};
  auto r = conn_.Io(
      [&](auto handler) {
        if (chunked_) {
          asio::async_write(conn_.socket_, http::make_chunk(asio::buffer(data.data(), data.size())),
                            std::move(handler));
        } else {
          asio::async_write(conn_.socket_, asio::buffer(data.data(), data.size()), std::move(handler));
        }
      },
      conn_.WriteDeadline());
  if (!r.ok()) return Broken(r.ec);
  return {};
}

bool StreamWriter::Finish(bool handler_failed) {
  if (!started_) {
    (void)Respond(Response::Error(500, handler_failed ? "internal server error" : "handler sent no response"));
    return !broken_ && keep_alive_;
  }
  if (!streaming_) return !broken_ && keep_alive_;
  // A stream cut short by a failed handler must not look complete.
  if (broken_ || handler_failed || !chunked_) return false;
  auto r = conn_.Io([&](auto handler) { asio::async_write(conn_.socket_, http::make_chunk_last(), std::move(handler)); },
                    conn_.WriteDeadline());
  return r.ok() && keep_alive_;
}

tl::unexpected<errs::Error> StreamWriter::Broken(beast::error_code ec) {
  broken_ = true;
  return errs::Fail(errs::Error::New(errs::Kind::kNetwork, "write response",
                                     ec ? ec.message() : std::string("connection broken")));
}

bool Connection::WriteResponse(const Response& resp, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  CopyHeaders(resp.headers, res);
  if (!resp.body.empty() && res.find(http::field::content_type) == res.end()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = resp.body;
  res.keep_alive(keep_alive && !srv_.Stopping());
  res.prepare_payload();
  // HEAD learns the length but gets no body.
  if (head) res.body().clear();
  auto r = Io([&](auto handler) { http::async_write(socket_, res, std::move(handler)); }, WriteDeadline());
  return r.ok();
}

void Connection::Refuse(int status, std::string_view message, unsigned version) {
  Refuse(Response::Error(status, message), version);
}

void Connection::Refuse(const Response& resp, unsigned version) {
  linger_ = true;
  // Whoever was refused holds no token: the answer's write is theirs, and
  // never holds a place the owner needs.
  SetCaller(Caller::kStranger);
  WriteResponse(resp, version, false, false);
  // From here on the connection is only closing: it may make room for
  // another at the connection cap.
  Enter(State::kClosing);
}

}  // namespace pelmo::netkit::internal
