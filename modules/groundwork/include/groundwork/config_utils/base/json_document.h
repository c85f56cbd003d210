// Large JSON files read in memory: one parse of the whole text into a
// document, and records read from that document with the same calls and the
// same rules as cereal's JSON archive.
//
//   std::string text;                        // holds the document's strings
//   RAPIDJSON_NAMESPACE::Document document;
//   ParseCheckedDocument(stream, &text, &document);   // the JSON limits, as ParseCheckedJson
//   JsonDocumentArchive archive(document);   // the root's first member or element
//   archive(record);                         // record's own serialize(ar, record)
//
// Reading a document of hundreds of megabytes through cereal's archive takes
// several times as long as the parse itself (the archive reads its stream a
// character at a time, and the limit pass copies the text once more); this
// path parses once, in place in the text read, and takes each number's text
// from the parser.
//
// What a reader sees is what ParseCheckedJson and cereal::JSONInputArchive
// give it: the same limits and refusal texts (json_limits.h), the same
// numbers (each read correctly rounded, integers with the parser's kinds), the
// same lookup of members (by name in any order, the next one first; unknown
// members ignored), the same exceptions and texts for a missing member, a
// value of another kind or an empty root. Loadable values: bool, double,
// unsigned integers below 64 bits, std::string, std::vector of loadable
// values, and records with a non-member serialize(Archive&, Record&) that
// calls archive(cereal::make_nvp(key, value), ...).
//
// Needs cereal (link orv::cereal); includes <cereal/archives/json.hpp> first
// so that the parser's assertions throw cereal exceptions instead of aborting.
#pragma once

#include <cereal/archives/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "groundwork/config_utils/base/json_limits.h"

namespace orvanta {
namespace common {
namespace utils {

namespace json_document_detail {

using Document = RAPIDJSON_NAMESPACE::Document;
using SizeType = RAPIDJSON_NAMESPACE::SizeType;

/// Builds the document from the parser's events, refusing what the JSON
/// limits refuse and turning each number's text into its value.
class CheckedBuilder {
 public:
  CheckedBuilder(Document& document, const RAPIDJSON_NAMESPACE::InsituStringStream& stream)
      : document_(document), stream_(stream) {}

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
  bool String(const char* s, SizeType length, bool copy) { return document_.String(s, length, copy); }
  bool Key(const char* s, SizeType length, bool copy) { return document_.Key(s, length, copy); }
  bool StartObject() { return Deeper() && document_.StartObject(); }
  bool EndObject(SizeType members) {
    --depth_;
    return document_.EndObject(members);
  }
  bool StartArray() { return Deeper() && document_.StartArray(); }
  bool EndArray(SizeType elements) {
    --depth_;
    return document_.EndArray(elements);
  }

  /// A number as the parser found it in the text (a JSON number, or
  /// NaN/Infinity/Inf with an optional minus). Integers become the parser's
  /// own kinds (unsigned or signed 32 bits, then 64 bits, then a double),
  /// anything with a fraction or an exponent the correctly rounded double.
  /// False ends the parse.
  bool RawNumber(const char* s, SizeType length, bool /*copy*/) {
    if (length > kMaxJsonNumberLength) {
      excess_ = "number of " + std::to_string(length) + " characters at offset " +
                std::to_string(static_cast<std::size_t>(s - stream_.head_)) + " (at most " +
                std::to_string(kMaxJsonNumberLength) + ")";
      return false;
    }
    const std::string_view token(s, length);
    const bool minus = token.front() == '-';
    const std::string_view body = token.substr(minus ? 1 : 0);
    if (body.empty()) return false;
    if (body.front() == 'N') return document_.Double(std::numeric_limits<double>::quiet_NaN());
    if (body.front() == 'I') {
      const double inf = std::numeric_limits<double>::infinity();
      return document_.Double(minus ? -inf : inf);
    }
    if (token.find_first_of(".eE") == std::string_view::npos) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const char c : body) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (fits && !minus) {
        if (magnitude <= 0xFFFFFFFFu) return document_.Uint(static_cast<unsigned>(magnitude));
        return document_.Uint64(magnitude);
      }
      if (fits && magnitude <= (std::uint64_t{1} << 31)) {
        return document_.Int(static_cast<int>(-static_cast<std::int64_t>(magnitude)));
      }
      if (fits && magnitude <= (std::uint64_t{1} << 63)) {
        return document_.Int64(magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                     : -static_cast<std::int64_t>(magnitude));
      }
      // Beyond 64 bits: a double, read as any other.
    }
    double value = 0.0;
    if (ReadJsonDouble(token, &value)) return document_.Double(value);
    return Overflowing(token);
  }

 private:
  bool Deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    // The parser has just taken the opening bracket.
    excess_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at offset " +
              std::to_string(static_cast<std::size_t>(stream_.src_ - stream_.head_) - 1);
    return false;
  }

  /// A number beyond the double range: what the parser makes of it at full
  /// precision (an error, or an infinity the readers then refuse).
  bool Overflowing(std::string_view token) {
    Document alone;
    alone.Parse<RAPIDJSON_NAMESPACE::kParseFullPrecisionFlag | RAPIDJSON_NAMESPACE::kParseNanAndInfFlag>(
        token.data(), token.size());
    if (alone.HasParseError() || !alone.IsNumber()) return false;
    return document_.Double(alone.GetDouble());
  }

  Document& document_;
  const RAPIDJSON_NAMESPACE::InsituStringStream& stream_;
  std::size_t depth_ = 0;
  std::string excess_;
};

}  // namespace json_document_detail

/// Reads all of `in` into `*text` and parses it there, in place, into
/// `*document`, whose strings then live in `*text` (keep it, unchanged, as
/// long as the document). A text beyond the JSON limits throws
/// cereal::Exception("JSON Parsing failed - " + the first limit it exceeds,
/// in text order), as ParseCheckedJson does; a text the parser refuses
/// otherwise leaves the document null, which JsonDocumentArchive's root
/// refuses with cereal's own text. Whatever the parser ignores after a NUL
/// character is held to the limits as well. To name the limit a refused text
/// exceeds first, the text is read from `in` once more (from where it
/// started); a stream that cannot go back names the one the parser met.
inline void ParseCheckedDocument(std::istream& in, std::string* text, RAPIDJSON_NAMESPACE::Document* document) {
  namespace rj = RAPIDJSON_NAMESPACE;
  constexpr unsigned kFlags = rj::kParseInsituFlag | rj::kParseNanAndInfFlag | rj::kParseNumbersAsStringsFlag;
  std::streambuf* buffer = in.rdbuf();
  const std::streampos start =
      buffer != nullptr ? buffer->pubseekoff(0, std::ios::cur, std::ios::in) : std::streampos(-1);
  *text = ReadAll(in);
  rj::InsituStringStream stream(&(*text)[0]);
  std::string met;
  bool parsed = false;
  auto generate = [&](json_document_detail::Document& target) {
    json_document_detail::CheckedBuilder builder(target, stream);
    rj::Reader reader;
    parsed = !reader.Parse<kFlags>(stream, builder).IsError();
    met = builder.excess();
    return parsed;
  };
  document->Populate(generate);
  if (parsed && stream.Tell() == text->size()) return;
  // The parse changed the text: the text as it was comes from the stream.
  std::string excess = met;
  if (start != std::streampos(-1) && buffer->pubseekpos(start, std::ios::in) == start) {
    std::string again = ReadAll(in);
    excess = PrepareJsonText(&again);
  }
  if (!excess.empty()) throw cereal::Exception("JSON Parsing failed - " + excess);
}

/// Reads records from a parsed document, member lookup and failures as in
/// cereal::JSONInputArchive (see the top of this header). The document must
/// outlive the archive.
class JsonDocumentArchive {
 public:
  using Value = RAPIDJSON_NAMESPACE::Value;

  /// Starts at the root's first member (or element); a root that is neither
  /// an object nor an array, or a null document (a refused parse), throws.
  explicit JsonDocumentArchive(const Value& root) {
    cursors_.reserve(16);
    Enter(root);
  }

  template <class... Items>
  void operator()(Items&&... items) {
    (Process(items), ...);
  }

 private:
  using MemberIterator = Value::ConstMemberIterator;
  using ValueIterator = Value::ConstValueIterator;

  /// The place in one object or array.
  class Cursor {
   public:
    Cursor(MemberIterator begin, MemberIterator end)
        : members_(begin), members_end_(end), size_(static_cast<std::size_t>(end - begin)), on_members_(true) {}
    Cursor(ValueIterator begin, ValueIterator end)
        : values_(begin), size_(static_cast<std::size_t>(end - begin)), on_members_(false) {}

    const Value& value() const {
      if (index_ >= size_) throw cereal::Exception("No more objects in input");
      return on_members_ ? members_[static_cast<std::ptrdiff_t>(index_)].value : values_[index_];
    }
    /// The current member's name; null in an array or past the last member.
    const char* name() const {
      return on_members_ && index_ < size_ ? members_[static_cast<std::ptrdiff_t>(index_)].name.GetString() : nullptr;
    }
    void Next() { ++index_; }
    /// Moves to the first member named `wanted` (names compared as C texts).
    void Search(const char* wanted) {
      const std::size_t length = std::strlen(wanted);
      std::size_t index = 0;
      for (auto it = members_; it != members_end_; ++it, ++index) {
        const char* name = it->name.GetString();
        if (std::strncmp(wanted, name, length) == 0 && std::strlen(name) == length) {
          index_ = index;
          return;
        }
      }
      throw cereal::Exception("JSON Parsing failed - provided NVP (" + std::string(wanted) + ") not found");
    }

   private:
    MemberIterator members_{}, members_end_{};
    ValueIterator values_ = nullptr;
    std::size_t index_ = 0, size_ = 0;
    bool on_members_;
  };

  template <class T>
  void Process(cereal::NameValuePair<T>& item) {
    next_name_ = item.name;
    Load(item.value);
  }
  template <class T>
  void Process(T& item) {
    Load(item);
  }

  /// The value to read next: the named member when a name is pending and the
  /// current member has another name, else the current one.
  const Value& Current() {
    const char* wanted = next_name_;
    next_name_ = nullptr;
    Cursor& cursor = cursors_.back();
    if (wanted != nullptr) {
      const char* actual = cursor.name();
      if (actual == nullptr || std::strcmp(wanted, actual) != 0) cursor.Search(wanted);
    }
    return cursor.value();
  }

  void Enter(const Value& node) {
    if (node.IsArray()) {
      cursors_.emplace_back(node.Begin(), node.End());
    } else {
      cursors_.emplace_back(node.MemberBegin(), node.MemberEnd());
    }
  }
  void Leave() {
    cursors_.pop_back();
    cursors_.back().Next();
  }

  void Load(std::string& value) {
    value = Current().GetString();
    cursors_.back().Next();
  }
  void Load(bool& value) {
    value = Current().GetBool();
    cursors_.back().Next();
  }
  void Load(double& value) {
    value = Current().GetDouble();
    cursors_.back().Next();
  }
  template <class T, std::enable_if_t<std::is_unsigned<T>::value && !std::is_same<T, bool>::value &&
                                          (sizeof(T) < sizeof(std::uint64_t)),
                                      int> = 0>
  void Load(T& value) {
    value = static_cast<T>(Current().GetUint());
    cursors_.back().Next();
  }
  template <class T>
  void Load(std::vector<T>& values) {
    const Value& node = Current();
    Enter(node);
    values.resize(node.Size());
    for (T& value : values) Load(value);
    Leave();
  }
  template <class T, std::enable_if_t<std::is_class<T>::value, int> = 0>
  void Load(T& record) {
    Enter(Current());
    serialize(*this, record);
    Leave();
  }

  std::vector<Cursor> cursors_;
  const char* next_name_ = nullptr;
};

}  // namespace utils
}  // namespace common
}  // namespace orvanta
