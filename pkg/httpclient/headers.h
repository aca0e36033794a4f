// HTTP header sets and the redaction of secrets before anything is printed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmo::httpclient {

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

// ASCII case-insensitive equality, the rule for header names.
bool EqualFold(std::string_view a, std::string_view b);

// True for header names that carry credentials (Authorization, x-api-key,
// cookies, and any name mentioning a key, token, secret, password or auth).
bool IsSecretHeader(std::string_view name);

// "Name: value" lines joined by "\n", with the values of secret headers
// replaced by "[redacted]". The only form in which headers may be logged.
std::string RedactHeaders(const Headers& headers);

// The URL without user information and with the query and fragment replaced
// by "?[redacted]", since API keys travel in either. Used in error texts.
std::string RedactURL(std::string_view url);

}  // namespace pelmo::httpclient
