#include "pkg/tools/args.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelmo::tools {

struct ArgDecoder::Impl {
  nlohmann::json doc;
};

namespace {

std::string TypeWord(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number " + v.dump();
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

std::string Mismatch(const nlohmann::json& v, std::string_view key, std::string_view want) {
  return fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", TypeWord(v), key, want);
}

}  // namespace

ArgDecoder::ArgDecoder(std::string_view raw) : impl_(std::make_unique<Impl>()) {
  try {
    impl_->doc = nlohmann::json::parse(raw.begin(), raw.end());
  } catch (const nlohmann::json::exception& e) {
    error_ = e.what();
    return;
  }
  if (!impl_->doc.is_object() && !impl_->doc.is_null()) {
    error_ = fmt::format("json: cannot unmarshal {} into the arguments object", TypeWord(impl_->doc));
  }
}

ArgDecoder::~ArgDecoder() = default;

namespace {
const nlohmann::json* Lookup(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

ArgDecoder& ArgDecoder::Field(std::string_view key, std::string* out) {
  if (!ok()) return *this;
  const nlohmann::json* v = Lookup(impl_->doc, key);
  if (v == nullptr) return *this;
  if (!v->is_string()) {
    error_ = Mismatch(*v, key, "string");
    return *this;
  }
  *out = v->get<std::string>();
  return *this;
}

ArgDecoder& ArgDecoder::Field(std::string_view key, bool* out) {
  if (!ok()) return *this;
  const nlohmann::json* v = Lookup(impl_->doc, key);
  if (v == nullptr) return *this;
  if (!v->is_boolean()) {
    error_ = Mismatch(*v, key, "bool");
    return *this;
  }
  *out = v->get<bool>();
  return *this;
}

ArgDecoder& ArgDecoder::Field(std::string_view key, int64_t* out) {
  if (!ok()) return *this;
  const nlohmann::json* v = Lookup(impl_->doc, key);
  if (v == nullptr) return *this;
  // The JSON library stores non-negative integers as unsigned and answers
  // is_number_integer() for them too, so unsigned is asked first: read as
  // signed, 2^63 and above would wrap to negative values.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return *this;
    }
  } else if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return *this;
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    // Integers beyond both integer forms arrive here rounded, so +-2^63 as
    // a float may stand for a literal one past either end: refused too.
    if (std::isfinite(d) && std::trunc(d) == d && d > -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      *out = static_cast<int64_t>(d);
      return *this;
    }
  }
  error_ = Mismatch(*v, key, "integer");
  return *this;
}

ArgDecoder& ArgDecoder::Field(std::string_view key, double* out) {
  if (!ok()) return *this;
  const nlohmann::json* v = Lookup(impl_->doc, key);
  if (v == nullptr) return *this;
  if (!v->is_number()) {
    error_ = Mismatch(*v, key, "number");
    return *this;
  }
  *out = v->get<double>();
  return *this;
}

ArgDecoder& ArgDecoder::Field(std::string_view key, std::vector<std::string>* out) {
  if (!ok()) return *this;
  const nlohmann::json* v = Lookup(impl_->doc, key);
  if (v == nullptr) return *this;
  if (!v->is_array()) {
    error_ = Mismatch(*v, key, "array of strings");
    return *this;
  }
  std::vector<std::string> items;
  for (size_t i = 0; i < v->size(); ++i) {
    const auto& item = (*v)[i];
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) {
      error_ = Mismatch(item, fmt::format("{}[{}]", key, i), "string");
      return *this;
    }
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
  return *this;
}

ArgDecoder& ArgDecoder::RawField(std::string_view key, std::string* out) {
  if (!ok()) return *this;
  const nlohmann::json* v = Lookup(impl_->doc, key);
  if (v == nullptr) return *this;
  *out = v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return *this;
}

Result ArgDecoder::InvalidArgs() const { return ErrorResult("invalid args: " + error_); }

}  // namespace pelmo::tools
