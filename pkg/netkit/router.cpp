/*
 * Keeps two tables, exact paths and prefixes, each mapping a path to its routes, one per method.
 * Every registration ends in Add; plain handlers are wrapped as stream handlers first, so HTTP
 * routes have a single handler type to call. Find settles the path's group first and looks at
 * methods only within it.
 */
#include "pkg/netkit/router.h"

#include <utility>

namespace pelmo::netkit {

namespace {

StreamHandler Wrap(Handler handler) {
  return [handler = std::move(handler)](const Request& req, ResponseWriter& w) {
    // A failed write has already ended the exchange; nothing is left to do.
    (void)w.Respond(handler(req));
  };
}

}  // namespace

void Router::Handle(std::string method, std::string path, Handler handler) {
  Handle(std::move(method), std::move(path), Wrap(std::move(handler)));
}

void Router::Handle(std::string method, std::string path, StreamHandler handler) {
  Route route;
  route.handler = std::move(handler);
  Add(std::move(method), std::move(path), false, std::move(route));
}

void Router::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  HandlePrefix(std::move(method), std::move(prefix), Wrap(std::move(handler)));
}

void Router::HandlePrefix(std::string method, std::string prefix, StreamHandler handler) {
  Route route;
  route.handler = std::move(handler);
  Add(std::move(method), std::move(prefix), true, std::move(route));
}

void Router::HandleWebSocket(std::string path, WebSocketHandler handler, WebSocketOptions options,
                             UpgradeCheck check) {
  Route route;
  route.websocket = std::move(handler);
  route.websocket_options = std::move(options);
  route.upgrade_check = std::move(check);
  Add("GET", std::move(path), false, std::move(route));
}

void Router::Add(std::string method, std::string path, bool prefix, Route route) {
  route.method = std::move(method);
  auto& group = (prefix ? prefixes_ : exact_)[std::move(path)];
  // Replacing in place keeps the route's position, which decides both Find's first match and the
  // order of the Allow list.
  for (auto& r : group) {
    if (r.method == route.method) {
      r = std::move(route);
      return;
    }
  }
  group.push_back(std::move(route));
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  const std::vector<Route>* group = nullptr;
  // An exact path settles the group even when it lacks the method: prefix routes are then not
  // consulted.
  if (auto it = exact_.find(path); it != exact_.end()) {
    group = &it->second;
  } else {
    size_t best = 0;
    for (const auto& [prefix, routes] : prefixes_) {
      // For "/static/js/a.js" the prefix "/static/js/" (11) beats "/static/" (8). The null check
      // lets an empty prefix match, since 0 > 0 would not.
      if (path.substr(0, prefix.size()) == prefix && (group == nullptr || prefix.size() > best)) {
        group = &routes;
        best = prefix.size();
      }
    }
  }
  Match match;
  if (group == nullptr) return match;
  for (const auto& r : *group) {
    // The first match in registration order wins, so an any-method route added before a GET route
    // answers GET too.
    if (r.method.empty() || r.method == method) {
      match.kind = Match::Kind::kFound;
      match.route = &r;
      return match;
    }
  }
  match.kind = Match::Kind::kMethodNotAllowed;
  for (const auto& r : *group) {
    if (!match.allow.empty()) match.allow += ", ";
    match.allow += r.method;
  }
  return match;
}

}  // namespace pelmo::netkit
