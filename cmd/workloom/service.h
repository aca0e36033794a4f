// The HTTP face of the task tree. Every answer is the envelope
// {"ok": bool, "data": ..., "error": "..."}:
//
//   GET   /api/tasks?node=&depth=&limit=&status=&exclude_status=   list
//   POST  /api/tasks            {name, parent_id, description, status, extra}
//   GET   /api/tasks/<id>        one task (also /api/tasks/<id>/detail)
//   PATCH /api/tasks/<id>        {name, description, status, summary, extra, note}
//   POST  /api/tasks/<id>/status {status, note}
//   GET   /api/tasks/<id>/history
//   GET   /health               {"ok": true}, the one path without a token
//
// status and exclude_status take comma-separated status words. Every /api
// request carries "Authorization: Bearer <token>"; without the right token
// the answer is 401. A request that was understood but cannot be carried out
// (an unknown task, a blank name, a status word the tree does not count) is
// answered 200 with ok false and the reason, the way the client tells a
// service error from a transport one; 404, 405 and 400 are for requests to
// paths, methods and bodies the service does not know.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/workloom/store.h"
#include "pkg/netkit/http.h"
#include "pkg/netkit/log_sampler.h"
#include "pkg/netkit/router.h"
#include "pkg/netkit/server.h"

namespace pelmo::workloomd {

struct ServiceOptions {
  // Required; compared in constant time and never logged.
  std::string token;
  // Receives refused requests (the first, then one in every
  // netkit::LogSampler::kEvery, since anyone can send them) and failures;
  // none: dropped.
  std::function<void(std::string_view)> log;
};

// Safe for concurrent use (the store serializes its calls). The store must
// outlive the service.
class Service {
 public:
  Service(Store& store, ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Answers one request (any path, any method).
  netkit::Response Handle(const netkit::Request& request) const;
  // The routes of an HttpServer that sends everything to Handle.
  netkit::Router Routes() const;
  // Who may use the service, judged on a request's head before its body is
  // read: /api without the token is answered 401 there, and /health (the
  // one open path) takes no body, so no stranger holds a connection by
  // owing one.
  netkit::Admission Admission() const;

 private:
  // The answer to a request for anything but /health that is not the API's
  // or lacks the token (logged); none for one that may go on.
  std::optional<netkit::Response> Refusal(const netkit::Request& request) const;
  // Whether the request carries the token; logs nothing.
  bool HoldsToken(const netkit::Request& request) const;
  void Log(std::string_view line) const;

  Store& store_;
  ServiceOptions opts_;
  mutable netkit::LogSampler refusal_log_;
};

}  // namespace pelmo::workloomd
