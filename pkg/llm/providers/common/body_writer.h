// A compact JSON writer that appends straight into a request body. The
// message texts of a history go from the history into the body without a
// JSON tree between them, so a large input is held twice (history and body)
// instead of four times (history, request copy, tree, body). Private to the
// provider packages: included by .cpp files only (it pulls in json.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/llm/types.h"

namespace pelmo::providers::common {

// Writes exactly what dumping the same tree with common::Dump gives: the
// same string escapes (\b \t \n \f \r \" \\, other control characters as
// \u00xx in lower-case hex, everything else as it is) and the same repair
// of invalid UTF-8 (each maximal ill-formed subsequence becomes one U+FFFD),
// so the bytes on the wire do not change with the way they are built.
//
// Commas and colons are placed by the writer; the caller states the shape
// (Key before each member value, values in order). A shape error (a value
// where a key is due) is the caller's bug and is not checked.
// Not synchronized: one writer per body.
class JsonWriter {
 public:
  // Appends to out, which must outlive the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  // One string value written in pieces, escaped as if the pieces were one
  // text: a UTF-8 sequence split across two pieces stays whole.
  void BeginString();
  void StringPiece(std::string_view piece);
  // bytes as standard Base64, inside the open string: encoded straight into
  // the body, so a picture is never held as a Base64 text of its own.
  void Base64Piece(std::string_view bytes);
  void EndString();

  void Bool(bool v);
  void Int(int64_t v);
  void Null();
  // A small value built as a tree (a schema, an extra body field), dumped
  // in place.
  void Value(const nlohmann::ordered_json& v);

 private:
  void BeforeValue();

  std::string& out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
  // Bytes of a UTF-8 sequence begun at the end of the last piece.
  char pending_[4] = {};
  int pending_len_ = 0;
};

// A first guess at the size of req's body: its texts and pictures plus room
// for the frame and escapes. Reserved up front, a large body is written
// without growing its buffer (each growth copies what was written).
size_t BodyBytesHint(const llm::ChatRequest& req);

// Escapes s as the body of a JSON string (no quotes) onto out, as JsonWriter does.
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace pelmo::providers::common
