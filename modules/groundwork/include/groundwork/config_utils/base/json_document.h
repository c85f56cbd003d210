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
//   ReadCheckedRecord(stream, &record);      // the same outcome; a text laid out
//                                            // as the record names its members
//                                            // is read without a document
//
// Reading a document of hundreds of megabytes through cereal's archive takes
// several times as long as the parse itself (the archive reads its stream a
// character at a time, and the limit pass copies the text once more); this
// path parses once, in place in the text read, and takes each number's text
// from the parser.
//
// What a reader sees is what ParseCheckedJson and cereal::JSONInputArchive
// give it: the same limits and refusal texts (json_limits.h), the same
// numbers (each read by ReadJsonNumber: correctly rounded, integers with the
// parser's kinds, a number beyond the double range refused), the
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

/// Where `in` stands now; -1 when its buffer cannot tell (a pipe).
std::streampos StartOf(std::istream& in);

/// ParseCheckedDocument once `*text` holds what was read from `in` since
/// `start`.
void ParseReadText(std::istream& in, std::streampos start, std::string* text, Document* document);

}  // namespace json_document_detail

/// Reads all of `in` into `*text` and parses it there, in place, into
/// `*document`, whose strings then live in `*text` (keep it, unchanged, as
/// long as the document). A text that PrepareJsonText refuses (beyond the
/// JSON limits, not one JSON document, a string it refuses) throws
/// cereal::Exception("JSON Parsing failed - " + what comes first in the text
/// and its offset), as ParseCheckedJson does. A refused parse, or one that
/// stopped early (at a NUL character), reads the text from `in` once more
/// (from where it started) to name the refusal and parses it again with its
/// numbers rewritten as ParseCheckedJson gives them to its parser; a stream
/// that cannot go back has its text checked and rewritten so before the
/// parse.
void ParseCheckedDocument(std::istream& in, std::string* text, RAPIDJSON_NAMESPACE::Document* document);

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

namespace json_document_detail {

/// Reads a record straight from the text, without a document, when the text
/// is plain: every member a reader names stands where it asks for it (unknown
/// members only after the last one it names), strings without escapes,
/// numbers that are finite and within the limits, shallow nesting. Within
/// those bounds the parser accepts the text and the document's archive reads
/// it in order, member after member, with no search; so what this reader
/// gives equals what the document path gives. Anything else throws Unplain,
/// and the caller goes the document's way from the start.
class InOrderReader {
 public:
  struct Unplain {};

  /// Reads the text held in memory; `text` is NUL-terminated just past its
  /// end (a std::string's data).
  InOrderReader(const char* text, std::size_t size) : p_(text), end_(text + size), exhausted_(true) {}

  /// Reads the text of `source` as it comes, a window at a time, so that a
  /// text of hundreds of megabytes is never held whole.
  explicit InOrderReader(std::streambuf* source);

  /// The root's first member or element into `record`; the rest of the text
  /// is held to the grammar.
  template <class Record>
  void ReadRoot(Record& record) {
    SkipSpace();
    const char close = *p_ == '{' ? '}' : *p_ == '[' ? ']' : Fail<char>();
    ++p_;
    SkipSpace();
    if (close == '}') {
      names_.Open();
      Name(ScanString());
      Colon();
    }
    Load(record);
    SkipRest(close, 0);
    SkipSpace();
    if (p_ != end_ || !exhausted_) Fail<void>();
  }

  template <class... Items>
  void operator()(Items&&... items) {
    (Process(items), ...);
  }

 private:
  static constexpr int kMaxSkippedDepth = 64;
  static constexpr std::size_t kWindow = std::size_t{1} << 20;
  // Every token starts after SkipSpace, which keeps this much text ahead (or
  // all that is left): a longer token (a string; numbers are shorter) meets
  // the window's end, a NUL, and is unplain.
  static constexpr std::size_t kLookahead = 4096;

  template <class R>
  [[noreturn]] static R Fail() {
    throw Unplain{};
  }

  void SkipSpace() {
    for (;;) {
      while (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t') ++p_;
      if (exhausted_ || static_cast<std::size_t>(end_ - p_) >= kLookahead) return;
      Refill();
    }
  }

  /// Moves the text not yet read to the window's front and fills the rest.
  void Refill();
  void Colon() {
    SkipSpace();
    if (*p_ != ':') Fail<void>();
    ++p_;
    SkipSpace();
  }

  /// The characters of a string without escapes or control characters, in
  /// well-formed UTF-8; the cursor stands on its opening quote.
  std::string_view ScanString() {
    if (*p_ != '"') Fail<void>();
    const char* begin = ++p_;
    bool ascii = true;
    while (static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') {
      ascii = ascii && static_cast<unsigned char>(*p_) < 0x80;
      ++p_;
    }
    if (*p_ != '"') Fail<void>();
    const std::string_view text(begin, static_cast<std::size_t>(p_++ - begin));
    if (!ascii && !IsValidUtf8(text)) Fail<void>();
    return text;
  }

  /// A member name of the innermost open object; one given twice is for
  /// the document's way to refuse.
  void Name(std::string_view name) {
    if (!names_.Add(name)) Fail<void>();
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  /// A JSON number (no NaN or infinity: the document's way reads those),
  /// read by ReadJsonNumber, and the cursor past it.
  JsonNumber ScanNumber() {
    if (*p_ != '-' && !Digit(*p_)) Fail<void>();
    const std::size_t length = JsonNumberLength(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    const JsonNumber number = ReadJsonNumber(std::string_view(p_, length));
    if (!number.ok() || (number.kind == JsonNumber::kDouble && !std::isfinite(number.value))) Fail<void>();
    p_ += length;
    return number;
  }

  void Literal(const char* word, std::size_t length) {
    if (std::strncmp(p_, word, length) != 0) Fail<void>();
    p_ += length;
  }

  /// One value of any kind, held to the grammar.
  void SkipValue(int depth);

  /// The remaining members or elements of an object or array up to `close`.
  void SkipRest(char close, int depth);

  /// Moves to the value of the next member, which must be named `wanted`
  /// (null: any name).
  void Member(const char* wanted) {
    SkipSpace();
    if (!first_) {
      if (*p_ != ',') Fail<void>();
      ++p_;
      SkipSpace();
    }
    first_ = false;
    const std::string_view name = ScanString();
    if (wanted != nullptr && name != wanted) Fail<void>();
    Name(name);
    Colon();
  }

  template <class T>
  void Process(cereal::NameValuePair<T>& item) {
    Member(item.name);
    Load(item.value);
  }
  template <class T>
  void Process(T& item) {
    Member(nullptr);
    Load(item);
  }

  void Load(std::string& value) {
    const std::string_view text = ScanString();
    value.assign(text.data(), text.size());
  }
  void Load(bool& value) {
    if (*p_ == 't') {
      Literal("true", 4);
      value = true;
    } else {
      Literal("false", 5);
      value = false;
    }
  }
  void Load(double& value) { value = ScanNumber().AsDouble(); }
  template <class T, std::enable_if_t<std::is_unsigned<T>::value && !std::is_same<T, bool>::value &&
                                          (sizeof(T) < sizeof(std::uint64_t)),
                                      int> = 0>
  void Load(T& value) {
    // What the document's GetUint takes: an unsigned 32-bit value or a
    // signed zero.
    const JsonNumber number = ScanNumber();
    if (number.kind == JsonNumber::kUint) {
      value = static_cast<T>(static_cast<unsigned>(number.magnitude));
    } else if (number.kind == JsonNumber::kInt && number.negative == 0) {
      value = 0;
    } else {
      Fail<void>();
    }
  }
  template <class T>
  void Load(std::vector<T>& values) {
    // As the document's archive: the first elements loaded again, the size
    // that of the array.
    if (*p_ != '[') Fail<void>();
    ++p_;
    SkipSpace();
    std::size_t count = 0;
    if (*p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        LoadElement(values, count++);
        SkipSpace();
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') Fail<void>();
        ++p_;
        SkipSpace();
      }
    }
    values.resize(count);
    if (std::is_trivially_copyable<T>::value && count != 0) {
      std::memcpy(static_cast<void*>(values.data()), scratch_.data(), count * sizeof(T));
      scratch_.clear();
    }
  }
  /// Plain values (numbers, points) gather in one buffer that the whole read
  /// shares, so that a list takes one allocation of its own size instead of
  /// one per doubling.
  template <class T, std::enable_if_t<std::is_trivially_copyable<T>::value, int> = 0>
  void LoadElement(std::vector<T>& values, std::size_t index) {
    T element = index < values.size() ? values[index] : T();
    Load(element);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&element);
    scratch_.insert(scratch_.end(), bytes, bytes + sizeof(T));
  }
  template <class T, std::enable_if_t<!std::is_trivially_copyable<T>::value, int> = 0>
  void LoadElement(std::vector<T>& values, std::size_t index) {
    if (index == values.size()) values.emplace_back();
    Load(values[index]);
  }
  template <class T, std::enable_if_t<std::is_class<T>::value, int> = 0>
  void Load(T& record) {
    if (*p_ != '{') Fail<void>();
    ++p_;
    names_.Open();
    const bool outer_first = first_;
    first_ = true;
    serialize(*this, record);
    SkipRest('}', 1);
    first_ = outer_first;
  }

  std::streambuf* source_ = nullptr;
  std::string window_;
  std::vector<unsigned char> scratch_;  // the plain values of the list being read
  MemberNames names_;                   // of the objects open
  const char* p_;
  const char* end_;     // a NUL stands here
  bool exhausted_;      // nothing lies beyond end_
  bool first_ = true;  // the next member is its object's first
};

}  // namespace json_document_detail

/// Reads `*record` from the root's first member (or element) of the JSON
/// text in `in`, as ParseCheckedDocument and JsonDocumentArchive together
/// would, with the same limits, refusals and texts. A plain text (see
/// InOrderReader) is read straight from the text, as it comes when `in` can
/// go back to where it started, without a document; anything else goes
/// through the document, from the start. The first try writes only members
/// that the record's serialize names, and the document's way writes each of
/// them again: for records whose serialize names every member (the map's
/// do), what the first try left in `*record` does not show.
template <class Record>
void ReadCheckedRecord(std::istream& in, Record* record) {
  const std::streampos start = json_document_detail::StartOf(in);
  const bool can_go_back = start != std::streampos(-1) && in.rdbuf()->pubseekpos(start, std::ios::in) == start;
  std::string text;
  try {
    if (can_go_back) {
      json_document_detail::InOrderReader(in.rdbuf()).ReadRoot(*record);
    } else {
      text = ReadAll(in);
      json_document_detail::InOrderReader(text.c_str(), text.size()).ReadRoot(*record);
    }
    return;
  } catch (...) {
    // Not plain, or refused: the document's way names the refusal.
  }
  if (can_go_back) {
    in.rdbuf()->pubseekpos(start, std::ios::in);
    text = ReadAll(in);
  }
  RAPIDJSON_NAMESPACE::Document document;
  json_document_detail::ParseReadText(in, start, &text, &document);
  JsonDocumentArchive archive(document);
  archive(*record);
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
