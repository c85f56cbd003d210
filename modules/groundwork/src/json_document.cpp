#include "groundwork/config_utils/base/json_document.h"  // first: cereal before rapidjson

#include <cstring>
#include <string>

namespace orvanta {
namespace common {
namespace utils {
namespace json_document_detail {

namespace {

namespace rj = RAPIDJSON_NAMESPACE;
using SizeType = rj::SizeType;

/// Builds the document from the parser's events, refusing what the JSON
/// limits refuse and reading each number's text with ReadJsonNumber.
class CheckedBuilder {
 public:
  CheckedBuilder(Document& document, const rj::InsituStringStream& stream) : document_(document), stream_(stream) {}

  /// The limit that ended the parse, as PrepareJsonText words it; empty when
  /// none did.
  const std::string& excess() const { return excess_; }

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned u) { return document_.Uint(u); }
  bool Int64(std::int64_t i) { return document_.Int64(i); }
  bool Uint64(std::uint64_t u) { return document_.Uint64(u); }
  bool Double(double d) { return document_.Double(d); }
  // A string that PrepareJsonText refuses (a NUL, malformed UTF-8 or an
  // unpaired surrogate, here as the parser decoded it) ends the parse; the
  // limits' pass then names it and its offset.
  bool String(const char* s, SizeType length, bool copy) {
    return Plain(s, length) && document_.String(s, length, copy);
  }
  bool Key(const char* s, SizeType length, bool copy) {
    return Plain(s, length) && Once(s, length) && document_.Key(s, length, copy);
  }
  bool StartObject() {
    names_.Open();
    return Deeper() && document_.StartObject();
  }
  bool EndObject(SizeType members) {
    names_.Close();
    --depth_;
    return document_.EndObject(members);
  }
  bool StartArray() { return Deeper() && document_.StartArray(); }
  bool EndArray(SizeType elements) {
    --depth_;
    return document_.EndArray(elements);
  }

  /// A number as the parser found it in the text (a JSON number, or
  /// NaN/Infinity/Inf with an optional minus and whatever number characters
  /// the parser took after it). False ends the parse.
  bool RawNumber(const char* s, SizeType length, bool /*copy*/) {
    const JsonNumber number = ReadJsonNumber(std::string_view(s, length));
    const auto offset = [&] { return std::to_string(static_cast<std::size_t>(s - stream_.head_)); };
    switch (number.kind) {
      case JsonNumber::kUint: return document_.Uint(static_cast<unsigned>(number.magnitude));
      case JsonNumber::kUint64: return document_.Uint64(number.magnitude);
      case JsonNumber::kInt: return document_.Int(static_cast<int>(number.negative));
      case JsonNumber::kInt64: return document_.Int64(number.negative);
      case JsonNumber::kDouble: return document_.Double(number.value);
      case JsonNumber::kTooLong:
        excess_ = "number of " + std::to_string(length) + " characters at offset " + offset() + " (at most " +
                  std::to_string(kMaxJsonNumberLength) + ")";
        return false;
      case JsonNumber::kBeyond: excess_ = "number beyond the double range at offset " + offset(); return false;
      case JsonNumber::kMalformed: excess_ = "malformed number at offset " + offset(); return false;
    }
    return false;
  }

 private:
  static bool Plain(const char* s, SizeType length) {
    return std::memchr(s, '\0', length) == nullptr && IsValidUtf8(std::string_view(s, length));
  }
  /// A member name not given before in its object. In place, the name
  /// stands where its text did, just past the opening quote.
  bool Once(const char* s, SizeType length) {
    const std::string_view name(s, length);
    if (names_.Add(name)) return true;
    excess_ = MemberNames::Duplicate(name) + " at offset " +
              std::to_string(static_cast<std::size_t>(s - stream_.head_) - 1);
    return false;
  }
  bool Deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    // The parser has just taken the opening bracket.
    excess_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at offset " +
              std::to_string(static_cast<std::size_t>(stream_.src_ - stream_.head_) - 1);
    return false;
  }

  Document& document_;
  const rj::InsituStringStream& stream_;
  std::size_t depth_ = 0;
  MemberNames names_;
  std::string excess_;
};

/// One in-place parse of `*text` into `*document`. True when the parser took
/// the whole text; `*met` is the limit that ended it, if one did.
bool ParseInPlace(std::string* text, Document* document, std::string* met) {
  constexpr unsigned kFlags = rj::kParseInsituFlag | rj::kParseNanAndInfFlag | rj::kParseNumbersAsStringsFlag;
  rj::InsituStringStream stream(&(*text)[0]);
  bool parsed = false;
  document->SetNull();
  auto generate = [&](Document& target) {
    CheckedBuilder builder(target, stream);
    rj::Reader reader;
    parsed = !reader.Parse<kFlags>(stream, builder).IsError();
    *met = builder.excess();
    return parsed;
  };
  document->Populate(generate);
  return parsed && stream.Tell() == text->size();
}

/// Holds `*text` to the JSON limits and rewrites its numbers as
/// PrepareJsonText does, or throws the refusal.
void Prepare(std::string* text) {
  const std::string excess = PrepareJsonText(text);
  if (!excess.empty()) throw cereal::Exception("JSON Parsing failed - " + excess);
}

}  // namespace

std::streampos StartOf(std::istream& in) {
  std::streambuf* buffer = in.rdbuf();
  return buffer != nullptr ? buffer->pubseekoff(0, std::ios::cur, std::ios::in) : std::streampos(-1);
}

void ParseReadText(std::istream& in, std::streampos start, std::string* text, Document* document) {
  std::string met;
  if (start == std::streampos(-1)) {
    // The parse changes the text and it cannot be read again: checked first.
    Prepare(text);
    ParseInPlace(text, document, &met);
    return;
  }
  if (ParseInPlace(text, document, &met)) return;
  // Refused, or stopped early (at a NUL): the text as it was comes from the
  // stream, held to the limits, and is parsed once more with its numbers as
  // the limit pass writes them (a zero with a large exponent the parser
  // alone refuses reads as a zero). That parse's outcome stands.
  std::streambuf* buffer = in.rdbuf();
  if (buffer->pubseekpos(start, std::ios::in) == start) {
    *text = ReadAll(in);
    Prepare(text);
    ParseInPlace(text, document, &met);
    return;
  }
  if (!met.empty()) throw cereal::Exception("JSON Parsing failed - " + met);
}

InOrderReader::InOrderReader(std::streambuf* source) : source_(source), window_(kWindow + 1, '\0') {
  p_ = end_ = window_.data();
  Refill();
}

void InOrderReader::Refill() {
  char* const front = window_.data();
  const auto kept = static_cast<std::size_t>(end_ - p_);
  std::memmove(front, p_, kept);
  const auto wanted = static_cast<std::streamsize>(kWindow - kept);
  const std::streamsize got = source_->sgetn(front + kept, wanted);
  exhausted_ = got < wanted;
  p_ = front;
  end_ = front + kept + (got > 0 ? static_cast<std::size_t>(got) : 0);
  *const_cast<char*>(end_) = '\0';
}

void InOrderReader::SkipValue(int depth) {
  switch (*p_) {
    case '{':
    case '[': {
      if (depth >= kMaxSkippedDepth) Fail<void>();
      const char close = *p_ == '{' ? '}' : ']';
      ++p_;
      SkipSpace();
      if (*p_ == close) {
        ++p_;
        return;
      }
      if (close == '}') {
        names_.Open();
        Name(ScanString());
        Colon();
      }
      SkipValue(depth + 1);
      SkipRest(close, depth + 1);
      return;
    }
    case '"': ScanString(); return;
    case 't': Literal("true", 4); return;
    case 'f': Literal("false", 5); return;
    case 'n': Literal("null", 4); return;
    default: ScanNumber(); return;
  }
}

void InOrderReader::SkipRest(char close, int depth) {
  for (;;) {
    SkipSpace();
    if (*p_ == close) {
      ++p_;
      if (close == '}') names_.Close();
      return;
    }
    if (*p_ != ',') Fail<void>();
    ++p_;
    SkipSpace();
    if (close == '}') {
      Name(ScanString());
      Colon();
    }
    SkipValue(depth);
  }
}

}  // namespace json_document_detail

void ParseCheckedDocument(std::istream& in, std::string* text, RAPIDJSON_NAMESPACE::Document* document) {
  const std::streampos start = json_document_detail::StartOf(in);
  *text = ReadAll(in);
  json_document_detail::ParseReadText(in, start, text, document);
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
