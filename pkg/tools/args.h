// Decoding a tool's JSON input into its argument record, the same way for
// every tool: the input is one JSON object (or null, which leaves every field
// at its zero value); an absent or null field keeps its zero value; unknown
// fields are ignored; a field of the wrong type fails with a message that
// names it. A tool answers a failure with InvalidArgs(): "invalid args: "
// followed by the decoder's message.
//
//   std::string path;
//   int64_t offset = 0;
//   tools::ArgDecoder args(input);
//   args.Field("path", &path).Field("offset", &offset);
//   if (!args.ok()) return args.InvalidArgs();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tools/tool.h"

namespace pelmo::tools {

class ArgDecoder {
 public:
  explicit ArgDecoder(std::string_view raw);
  ~ArgDecoder();
  ArgDecoder(const ArgDecoder&) = delete;
  ArgDecoder& operator=(const ArgDecoder&) = delete;

  // Each reader leaves *out untouched when the field is absent or null, and
  // does nothing once an earlier step failed.
  ArgDecoder& Field(std::string_view key, std::string* out);
  ArgDecoder& Field(std::string_view key, bool* out);
  // Accepts JSON numbers with an integral value (10 and 10.0, not 10.5).
  ArgDecoder& Field(std::string_view key, int64_t* out);
  ArgDecoder& Field(std::string_view key, double* out);
  ArgDecoder& Field(std::string_view key, std::vector<std::string>* out);
  // The field's value as compact JSON text, for nested records the caller
  // decodes itself.
  ArgDecoder& RawField(std::string_view key, std::string* out);

  bool ok() const { return error_.empty(); }
  // The decoder's message of the first problem; empty when ok.
  const std::string& error() const { return error_; }
  // The error Result "invalid args: " + error().
  Result InvalidArgs() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace pelmo::tools
