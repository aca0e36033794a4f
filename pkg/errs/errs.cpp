/*
 * Builds error values and answers questions about them by walking the cause chain from the
 * outermost error inward. A cause is held through a shared pointer to const, so copies of an error
 * share the chain. KindOf and IsRetryable rest on AsRecord and see only the outermost record,
 * while the two Is functions test every link until one matches.
 */
#include "pkg/errs/errs.h"

namespace pelmo::errs {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kInternal: return "internal";
    case Kind::kConfig: return "config";
    case Kind::kInvalidInput: return "invalid_input";
    case Kind::kNotFound: return "not_found";
    case Kind::kNetwork: return "network";
    case Kind::kRateLimit: return "rate_limit";
    case Kind::kAuth: return "auth";
    case Kind::kContextTooLong: return "context_too_long";
    case Kind::kProtocol: return "protocol";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new Kind lacks a name.
  return "internal";
}

Error::Error() = default;

Error Error::New(Kind kind, std::string op, std::string msg) {
  Error e;
  e.record_ = true;
  e.kind_ = kind;
  e.op_ = std::move(op);
  e.msg_ = std::move(msg);
  return e;
}

Error Error::Wrap(Kind kind, std::string op, Error cause, std::string msg) {
  Error e = New(kind, std::move(op), std::move(msg));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Plain(std::string msg) {
  Error e;
  e.msg_ = std::move(msg);
  return e;
}

Error Error::Wrap(std::string prefix, Error cause) {
  Error e;
  e.msg_ = std::move(prefix);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Of(const Sentinel& sentinel) {
  Error e;
  e.msg_ = std::string(sentinel.text);
  // Keeps the address, not a copy, so the sentinel must outlive every error made from it.
  e.sentinel_ = &sentinel;
  return e;
}

Error Error::Of(const Sentinel& sentinel, std::string text) {
  Error e;
  e.msg_ = std::move(text);
  e.sentinel_ = &sentinel;
  return e;
}

std::string Error::Text() const {
  std::string out;
  if (record_) {
    out.append(KindName(kind_));
    out.append(": ");
    if (!op_.empty()) {
      out.append(op_);
      out.append(": ");
    }
    // The message is printed even when empty: "kind: op: : cause".
    out.append(msg_);
  } else {
    out.append(msg_);
  }
  // Recursion adds the rest of the chain: a kNetwork record with an empty op and message "dial"
  // around a plain "boom" reads "network: dial: boom".
  if (cause_) {
    out.append(": ");
    out.append(cause_->Text());
  }
  return out;
}

Error Error::WithTraceID(std::string trace_id) const {
  Error e = *this;
  e.trace_id_ = std::move(trace_id);
  return e;
}

// The pointer leads into err or its chain, so it must not be used after err and the other holders
// of that chain are gone.
const Error* AsRecord(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (e->IsRecord()) return e;
  }
  return nullptr;
}

Kind KindOf(const Error& err) {
  const Error* rec = AsRecord(err);
  return rec ? rec->kind() : Kind::kInternal;
}

// A kConfig record wrapping a kNetwork one is not retryable, since the outer record decides.
bool IsRetryable(const Error& err) {
  Kind k = KindOf(err);
  return k == Kind::kNetwork || k == Kind::kRateLimit;
}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (e->sentinel() == &sentinel) return true;
  }
  return false;
}

bool Is(const Error& err, Kind kind) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    // Plain errors also carry kInternal by default; the IsRecord check keeps them from matching
    // it, although KindOf reports kInternal for them.
    if (e->IsRecord() && e->kind() == kind) return true;
  }
  return false;
}

}  // namespace pelmo::errs
