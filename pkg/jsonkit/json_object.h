// A JSON object held behind a pointer, so that records which carry one (a
// configuration table passed on as request fields, a call's arguments) can
// be declared without pulling nlohmann/json.hpp into every includer.
#pragma once

#include <cstddef>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace pelmo::jsonkit {

// A plain value: copies are deep and independent; not synchronized.
class JsonObject {
 public:
  JsonObject();
  // REQUIRES: value is a JSON object.
  explicit JsonObject(nlohmann::json value);
  JsonObject(const JsonObject& other);
  JsonObject& operator=(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  bool empty() const;
  std::size_t size() const;
  // The object; an empty object when nothing is held.
  const nlohmann::json& value() const;

 private:
  std::unique_ptr<nlohmann::json> value_;  // null when empty
};

}  // namespace pelmo::jsonkit
