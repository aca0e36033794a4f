// Maps a request's method and path to the handler that answers it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/netkit/http.h"
#include "pkg/netkit/websocket.h"

namespace pelmo::netkit {

// Matches the method "" stands for in a route: every method.
inline constexpr std::string_view kAnyMethod = "";

// A copyable table of routes. Paths match the request's path exactly as sent
// (no decoding, no trailing-slash leniency). An exact route wins over prefix
// routes, a longer prefix over a shorter one. When the best-matching path has
// no route for the request's method the answer is 405; HEAD is a method of
// its own. Registering the same method and path again replaces the handler.
class Router {
 public:
  void Handle(std::string method, std::string path, Handler handler);
  void Handle(std::string method, std::string path, StreamHandler handler);
  // Routes every path that begins with prefix ("/static/").
  void HandlePrefix(std::string method, std::string prefix, Handler handler);
  void HandlePrefix(std::string method, std::string prefix, StreamHandler handler);
  // A websocket endpoint: a GET that asks for an upgrade. A request there
  // that asks for none is answered 426. check, when set, sees each upgrade
  // request first and may refuse it with an answer of its own.
  void HandleWebSocket(std::string path, WebSocketHandler handler, WebSocketOptions options = {},
                       UpgradeCheck check = {});

  struct Route {
    std::string method;
    StreamHandler handler;                  // set for HTTP routes
    WebSocketHandler websocket;             // set for websocket routes
    WebSocketOptions websocket_options;
    UpgradeCheck upgrade_check;             // websocket routes, optional
  };

  struct Match {
    enum class Kind { kFound, kNotFound, kMethodNotAllowed };
    Kind kind = Kind::kNotFound;
    const Route* route = nullptr;  // kFound: points into the router
    std::string allow;             // kMethodNotAllowed: "GET, POST"
  };

  // The route for a request. The pointer stays valid while the router lives
  // unchanged.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  void Add(std::string method, std::string path, bool prefix, Route route);

  std::map<std::string, std::vector<Route>, std::less<>> exact_;
  std::map<std::string, std::vector<Route>, std::less<>> prefixes_;
};

}  // namespace pelmo::netkit
