/*
 * Keeps a JSON object on the heap and treats a null pointer as the empty object, so an empty value
 * costs no allocation and every accessor must allow for null. Copies clone the tree; moves hand
 * over the pointer.
 */
#include "pkg/jsonkit/json_object.h"

#include <nlohmann/json.hpp>

namespace pelmo::jsonkit {

JsonObject::JsonObject() = default;

JsonObject::JsonObject(nlohmann::json value) {
  if (!value.empty()) value_ = std::make_unique<nlohmann::json>(std::move(value));
}

JsonObject::JsonObject(const JsonObject& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  }
  return *this;
}

// Defaulted here, where the json type is complete, because unique_ptr must be able to delete it.
JsonObject::JsonObject(JsonObject&& other) noexcept = default;
JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
JsonObject::~JsonObject() = default;

bool JsonObject::empty() const { return !value_ || value_->empty(); }

std::size_t JsonObject::size() const { return value_ ? value_->size() : 0; }

const nlohmann::json& JsonObject::value() const {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  return value_ ? *value_ : kEmpty;
}

}  // namespace pelmo::jsonkit
