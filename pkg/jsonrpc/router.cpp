/*
 * Routes each message by its method name: the handler is looked up and copied under mu_, then run
 * with the lock released. Dispatch turns whatever happens, be it a result, a handler's error, an
 * exception or bad params, into one response with the request's id. Notify produces no response
 * and only tells whether a handler was run.
 */
#include "pkg/jsonrpc/router.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "pkg/jsonkit/reader.h"
#include "pkg/log/log.h"

namespace pelmo::jsonrpc {

using nlohmann::json;

void Router::Handle(const std::string& method, RequestHandler handler) {
  std::lock_guard lock(mu_);
  requests_[method] = std::move(handler);
}

void Router::HandleNotification(const std::string& method, NotificationHandler handler) {
  std::lock_guard lock(mu_);
  notifications_[method] = std::move(handler);
}

Routed Router::Dispatch(const kit::Context& ctx, const Message& request) const {
  RequestHandler handler;
  {
    std::lock_guard lock(mu_);
    // Running a copy lets the handler register methods itself without deadlocking on mu_, and
    // replacing it meanwhile does not disturb this call.
    if (auto it = requests_.find(request.method); it != requests_.end()) handler = it->second;
  }
  Routed out;
  // A method registered with an empty function is also answered as unknown.
  if (!handler) {
    log::Warn(ctx, "jsonrpc.unknown_method", "method", request.method, "notification", false, "params_bytes",
              static_cast<int64_t>(request.params.size()));
    out.response = MakeErrorResponse(request.id, RpcError{kMethodNotFound, "method not found: " + request.method, ""});
    return out;
  }
  // Absent params become null, while malformed text yields a discarded value, so the two cases
  // stay apart.
  json params = request.params.empty() ? json() : jsonkit::ParseOrDiscarded<json>(request.params);
  if (params.is_discarded()) {
    out.response = MakeErrorResponse(request.id, RpcError{kInvalidParams, "invalid params: not JSON", ""});
    return out;
  }
  json result;
  std::optional<HandlerError> failure;
  try {
    failure = handler(ctx, params, result);
  } catch (const std::exception& e) {
    // An exception is answered but leaves the connection open; only a returned HandlerError can
    // ask to close it.
    failure = HandlerError{RpcError{kInternalError, e.what(), ""}, false};
  } catch (...) {
    failure = HandlerError{RpcError{kInternalError, "handler failed with an unknown exception", ""}, false};
  }
  if (failure) {
    // Anything the handler already wrote to result is dropped when it fails.
    out.response = MakeErrorResponse(request.id, std::move(failure->error));
    out.close_connection = failure->close_connection;
    return out;
  }
  out.response = MakeResult(request.id, Dump(result));
  return out;
}

void Router::HandleOtherNotifications(
    std::function<void(const kit::Context& ctx, const std::string& method, const json& params)> handler) {
  std::lock_guard lock(mu_);
  other_notifications_ = std::move(handler);
}

bool Router::Notify(const kit::Context& ctx, const Message& notification) const {
  NotificationHandler handler;
  {
    std::lock_guard lock(mu_);
    if (auto it = notifications_.find(notification.method); it != notifications_.end()) {
      handler = it->second;
    } else if (other_notifications_) {
      // The wrapper holds its own copies of the fallback handler and the method name, since it
      // runs after mu_ is released, and adapts the three-argument fallback to NotificationHandler.
      handler = [other = other_notifications_, method = notification.method](const kit::Context& c, const json& p) {
        other(c, method, p);
      };
    }
  }
  if (!handler) {
    log::Warn(ctx, "jsonrpc.unknown_method", "method", notification.method, "notification", true, "params_bytes",
              static_cast<int64_t>(notification.params.size()));
    return false;
  }
  json params = notification.params.empty() ? json() : jsonkit::ParseOrDiscarded<json>(notification.params);
  if (params.is_discarded()) return false;
  try {
    handler(ctx, params);
  } catch (const std::exception& e) {
    log::Warn(ctx, "jsonrpc.notification_failed", "method", notification.method, "err", std::string(e.what()));
  } catch (...) {
    log::Warn(ctx, "jsonrpc.notification_failed", "method", notification.method);
  }
  // A handler that threw still counts as run; false is left for a missing handler or params that
  // are not JSON.
  return true;
}

}  // namespace pelmo::jsonrpc
