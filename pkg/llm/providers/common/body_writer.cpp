#include "pkg/llm/providers/common/body_writer.h"

#include "pkg/textutil/base64.h"

#include <charconv>

#include "pkg/llm/providers/common/wire.h"

namespace pelmo::providers::common {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence a lead byte opens; 0 for a byte that
// opens none (a continuation byte, C0, C1, F5-FF).
int SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether byte may stand at position pos (1..3) of the sequence opened by
// lead. The second byte's range excludes overlong forms, surrogates and
// code points past U+10FFFF, so a bad sequence is refused at its first bad
// byte, as the tree dump's decoder refuses it.
bool ContinuationFits(unsigned char lead, int pos, unsigned char byte) {
  if (pos == 1) {
    switch (lead) {
      case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
      case 0xED: return byte >= 0x80 && byte <= 0x9F;
      case 0xF0: return byte >= 0x90 && byte <= 0xBF;
      case 0xF4: return byte >= 0x80 && byte <= 0x8F;
      default: break;
    }
  }
  return byte >= 0x80 && byte <= 0xBF;
}

void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

// Escapes s onto out from the state left by the previous piece (pending,
// pending_len: an unfinished sequence), and leaves the state for the next.
void EscapeInto(std::string& out, std::string_view s, char (&pending)[4], int& pending_len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  if (pending_len > 0) {
    const auto lead = static_cast<unsigned char>(pending[0]);
    const int len = SequenceLength(lead);
    while (pending_len < len && i < n && ContinuationFits(lead, pending_len, p[i])) pending[pending_len++] = s[i++];
    if (pending_len < len && i == n) return;  // still unfinished
    if (pending_len == len) {
      out.append(pending, static_cast<size_t>(len));
    } else {
      // The byte that broke the sequence is read again on its own.
      out += kReplacement;
    }
    pending_len = 0;
  }
  size_t run = i;  // start of bytes to copy as they are
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + run, i - run);
      AppendControl(out, c);
      run = ++i;
      continue;
    }
    const int len = SequenceLength(c);
    if (len == 0) {
      out.append(s.data() + run, i - run);
      out += kReplacement;
      run = ++i;
      continue;
    }
    int k = 1;
    while (k < len && i + static_cast<size_t>(k) < n && ContinuationFits(c, k, p[i + static_cast<size_t>(k)])) ++k;
    if (k == len) {
      i += static_cast<size_t>(len);
      continue;
    }
    out.append(s.data() + run, i - run);
    if (i + static_cast<size_t>(k) == n) {
      // The piece ends inside the sequence: the next piece may finish it.
      for (int j = 0; j < k; ++j) pending[j] = s[i + static_cast<size_t>(j)];
      pending_len = k;
      return;
    }
    // One replacement for the bytes read so far; the byte that broke the
    // sequence is read again on its own.
    out += kReplacement;
    i += static_cast<size_t>(k);
    run = i;
  }
  out.append(s.data() + run, n - run);
}

size_t BlockBytes(const llm::ContentBlock& b) {
  size_t n = 64 + b.text.size() + b.thinking.size() + b.signature.size() + b.image_url.size() +
             b.image_media_type.size() + (b.image_data.size() + 2) / 3 * 4;
  if (b.tool_use) n += b.tool_use->id.size() + b.tool_use->name.size() + b.tool_use->input.size();
  if (b.tool_result) {
    n += b.tool_result->tool_use_id.size();
    for (const auto& inner : b.tool_result->content) n += BlockBytes(inner);
  }
  return n;
}

}  // namespace

size_t BodyBytesHint(const llm::ChatRequest& req) {
  size_t n = 4096 + req.model.size() + req.system.size();
  for (const auto& m : req.messages) {
    n += 32;
    for (const auto& b : m.content) n += BlockBytes(b);
  }
  for (const auto& t : req.tools) n += 64 + t.name.size() + t.description.size() + t.input_schema.size();
  // Escapes: a line break or a quote takes two bytes.
  return n + n / 16;
}

void AppendEscaped(std::string& out, std::string_view s) {
  char pending[4] = {};
  int pending_len = 0;
  EscapeInto(out, s, pending, pending_len);
  if (pending_len > 0) out += kReplacement;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_ += ',';
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  first_.pop_back();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  first_.pop_back();
  out_ += ']';
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  out_ += '"';
  AppendEscaped(out_, key);
  out_ += "\":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeginString();
  StringPiece(s);
  EndString();
}

void JsonWriter::BeginString() {
  BeforeValue();
  out_ += '"';
  pending_len_ = 0;
}

void JsonWriter::StringPiece(std::string_view piece) { EscapeInto(out_, piece, pending_, pending_len_); }

void JsonWriter::Base64Piece(std::string_view bytes) {
  // A sequence left open by the last piece is cut short by this ASCII.
  if (pending_len_ > 0) out_ += kReplacement;
  pending_len_ = 0;
  // The alphabet needs no escaping: the encoding goes straight into the body.
  textutil::AppendBase64(out_, bytes);
}

void JsonWriter::EndString() {
  if (pending_len_ > 0) out_ += kReplacement;
  pending_len_ = 0;
  out_ += '"';
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, static_cast<size_t>(end - buf));
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Value(const nlohmann::ordered_json& v) {
  BeforeValue();
  out_ += Dump(v);
}

}  // namespace pelmo::providers::common
