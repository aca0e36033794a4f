// The method table of one JSON-RPC endpoint: incoming requests and
// notifications go to the handler registered for their method. Transport
// agnostic: Connection uses it for newline-delimited streams, and a client
// that finds server requests inside an HTTP event stream can answer them with
// the same table.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "pkg/jsonrpc/message.h"
#include "pkg/kit/context.h"

namespace pelmo::jsonrpc {

// How a request handler fails: the error object answered to the peer, and
// whether the connection is to be closed once that answer is written (the
// peer broke the protocol badly enough that going on makes no sense).
struct HandlerError {
  RpcError error;
  bool close_connection = false;
};

// A request handler fills result (it starts as null) or returns the error to
// answer with. params is the request's params member, null when absent. A
// handler that throws is answered with {-32603, the exception's text}; the
// exception goes no further.
using RequestHandler = std::function<std::optional<HandlerError>(const kit::Context& ctx,
                                                                  const nlohmann::json& params,
                                                                  nlohmann::json& result)>;
// A notification handler; what it does is never answered.
using NotificationHandler = std::function<void(const kit::Context& ctx, const nlohmann::json& params)>;

// The outcome of routing one incoming request.
struct Routed {
  Message response;               // always set for a request
  bool close_connection = false;  // the handler asked to close after answering
};

// Safe for concurrent use: handlers may be added while messages are routed.
class Router {
 public:
  // Registers (or replaces) the handler of a method.
  void Handle(const std::string& method, RequestHandler handler);
  void HandleNotification(const std::string& method, NotificationHandler handler);
  // The handler of notifications whose method has none of its own (instead
  // of logging them); it gets the method too.
  void HandleOtherNotifications(std::function<void(const kit::Context& ctx, const std::string& method,
                                                   const nlohmann::json& params)> handler);

  // Runs the handler of a request (kind kRequest) and gives the response to
  // send: the result, the handler's error, {-32601, "method not found: <m>"}
  // for an unknown method, {-32602, ...} for params that are not JSON.
  Routed Dispatch(const kit::Context& ctx, const Message& request) const;
  // Runs the handler of a notification; unknown methods go to the handler of
  // other notifications, or without one are logged and dropped. Returns whether a handler ran.
  bool Notify(const kit::Context& ctx, const Message& notification) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, RequestHandler, std::less<>> requests_;
  std::map<std::string, NotificationHandler, std::less<>> notifications_;
  std::function<void(const kit::Context&, const std::string&, const nlohmann::json&)> other_notifications_;
};

}  // namespace pelmo::jsonrpc
