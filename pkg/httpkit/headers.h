// The header fields of an HTTP message, shared by our client (libcurl) and
// our servers (Beast) so that neither drags the other's library in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmo::httpkit {

// An ordered list of header fields. Names compare without regard to case and
// keep the spelling they were given; a name may occur several times (response
// headers such as Set-Cookie do). A plain value type: copyable, not
// synchronized.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Replaces every field of that name by one field (placed where the first was).
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of that name, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace pelmo::httpkit
