// JsonLine.cpp: a strict JSON reader for one line.
#include "tools/dump-to-edf/JsonLine.h"

#include <charconv>
#include <cstdlib>

namespace dump2edf {

namespace {

// Deeper nesting than the record ever writes is refused rather than followed down the stack.
constexpr int kMaxDepth = 32;

// Recursive descent over one text. Each parsing method begins at p_ and moves it past what it
// accepts; the first false ends the whole parse, with p_ left where the trouble was. Value picks a
// method by the next character, and Array and Object call Value again one level deeper. Characters
// are read straight from the caller's text, so that text must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<JsonValue> Document(std::string* why) {
    JsonValue v;
    SkipSpace();
    if (!Value(v, 0)) {
      if (why) *why = error_;
      return std::nullopt;
    }
    SkipSpace();
    // One value must fill the line: "1 2" reads the 1 and is refused here, because the 2 is still
    // unread.
    if (p_ != end_) {
      if (why) *why = "text after the value";
      return std::nullopt;
    }
    return v;
  }

 private:
  bool Fail(const char* why) {
    // The first reason stays, since it is the innermost. A bad escape in a member's name fails in
    // String, and Object's own failure after it does not overwrite the reason.
    if (error_.empty()) error_ = why;
    return false;
  }
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool Literal(std::string_view word) {
    // substr cuts the count to what is left, so a line ending in "tru" compares unequal and
    // nothing past the end is read. What follows the word is left to the caller: "nullx" passes
    // here and fails on the x.
    if (std::string_view(p_, std::size_t(end_ - p_)).substr(0, word.size()) != word) {
      return Fail("not a JSON value");
    }
    p_ += word.size();
    return true;
  }

  bool Value(JsonValue& v, int depth) {
    // The line's own value has depth 0, so values at depths 0 to 32 are read and one at depth 33
    // is refused. The test comes before any descent, which bounds the recursion.
    if (depth > kMaxDepth) return Fail("nested too deeply");
    if (p_ == end_) return Fail("a value is missing");
    switch (*p_) {
      case 'n':
        v.kind = JsonValue::kNull;
        return Literal("null");
      case 't':
        v.kind = JsonValue::kBool;
        v.boolean = true;
        return Literal("true");
      case 'f':
        v.kind = JsonValue::kBool;
        return Literal("false");
      case '"':
        v.kind = JsonValue::kString;
        return String(v.text);
      case '[':
        v.kind = JsonValue::kArray;
        return Array(v, depth);
      case '{':
        v.kind = JsonValue::kObject;
        return Object(v, depth);
      // Whatever starts no other kind is tried as a number, so a stray letter or bracket also ends
      // up in Number and fails there as "not a JSON value".
      default:
        v.kind = JsonValue::kNumber;
        return Number(v);
    }
  }

  bool Number(JsonValue& v) {
    const char* begin = p_;
    auto digits = [&] {
      const char* from = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > from;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* intStart = p_;
    if (!digits()) return Fail("not a JSON value");
    // intStart lies after the sign, so "0", "-0" and "0.5" pass while "01" and "-01" do not.
    if (*intStart == '0' && p_ - intStart > 1) return Fail("a number with a leading zero");
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      whole = false;
      if (!digits()) return Fail("a number without digits after its point");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      whole = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return Fail("a number without digits in its exponent");
    }
    // strtod needs a terminated string, which a piece of the line is not, hence the copy. The form
    // has been checked by now, so a number too large for a double, such as 1e999, becomes infinity
    // and not a failure.
    const std::string text(begin, p_);
    v.number = std::strtod(text.c_str(), nullptr);
    if (whole) {
      std::int64_t n = 0;
      const auto r = std::from_chars(begin, p_, n);
      // A whole number outside 64 bits, such as 9223372036854775808, leaves integer empty, while
      // number still holds the nearest double.
      if (r.ec == std::errc() && r.ptr == p_) v.integer = n;
    }
    return true;
  }

  // Writes c in one to four bytes, six bits to each byte after the first. 0x20AC takes three: 0xE0
  // | 0x2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82 AC. String refuses lone surrogates
  // beforehand, so none is encoded here.
  static void AppendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }

  bool Hex4(std::uint32_t& c) {
    // Checked once for all four digits, so the loop can read without testing for the end.
    if (end_ - p_ < 4) return Fail("a cut \\u escape");
    c = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const char h = *p_;
      const int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (d < 0) return Fail("a \\u escape that is not hexadecimal");
      c = c * 16 + std::uint32_t(d);
    }
    return true;
  }

  bool String(std::string& out) {
    ++p_;  // the opening quote
    while (p_ < end_ && *p_ != '"') {
      // Taken as unsigned, or the bytes of a UTF-8 character, 0x80 and up, could be negative and
      // be refused as control characters. They are copied as they stand.
      const unsigned char ch = static_cast<unsigned char>(*p_);
      if (ch < 0x20) return Fail("a control character inside a string");
      if (ch != '\\') {
        out += char(ch);
        ++p_;
        continue;
      }
      // A backslash that ends the text leaves the loop here and is reported below as a missing
      // closing quote.
      if (++p_ == end_) break;
      const char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t c;
          if (!Hex4(c)) return false;
          if (c >= 0xD800 && c < 0xDC00) {  // a high surrogate: its low one must follow
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return Fail("a lone surrogate");
            p_ += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low >= 0xE000) return Fail("a lone surrogate");
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          } else if (c >= 0xDC00 && c < 0xE000) {
            return Fail("a lone surrogate");
          }
          AppendUtf8(out, c);
          break;
        }
        default:
          return Fail("an unknown escape in a string");
      }
    }
    if (p_ == end_) return Fail("a string without its closing quote");
    ++p_;
    return true;
  }

  bool Array(JsonValue& v, int depth) {
    ++p_;
    SkipSpace();
    // The empty array is settled here because the loop wants a value at every turn. That is also
    // why "[1,]" fails: after the comma, Value meets the bracket.
    if (p_ < end_ && *p_ == ']') return ++p_, true;
    for (;;) {
      // The element is added first and filled in place. The reference to it holds during the call,
      // because deeper levels add only to that element's own containers.
      v.items.emplace_back();
      SkipSpace();
      if (!Value(v.items.back(), depth + 1)) return false;
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') return ++p_, true;
      return Fail("an array without its closing bracket");
    }
  }

  bool Object(JsonValue& v, int depth) {
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') return ++p_, true;
    for (;;) {
      SkipSpace();
      std::string name;
      // String skips its first character unseen, so the quote is tested before it is called. A
      // comma must be followed by another name, so {"a":1,} fails here.
      if (p_ == end_ || *p_ != '"' || !String(name)) return Fail("an object member without a name");
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return Fail("an object member without its colon");
      ++p_;
      SkipSpace();
      JsonValue member;
      if (!Value(member, depth + 1)) return false;
      v.members[name] = std::move(member);  // a repeated name: the last one holds, as in Python
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') return ++p_, true;
      return Fail("an object without its closing brace");
    }
  }

  const char* p_;
  const char* end_;
  std::string error_;
};

}  // namespace

const JsonValue* JsonValue::Member(const std::string& name) const {
  if (kind != kObject) return nullptr;
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> JsonValue::Integer(const std::string& name) const {
  const JsonValue* m = Member(name);
  // A number with a fraction or exponent, or one beyond 64 bits, gives nothing here although
  // Number gives its double.
  return m && m->kind == kNumber ? m->integer : std::nullopt;
}

std::optional<double> JsonValue::Number(const std::string& name) const {
  const JsonValue* m = Member(name);
  if (!m || m->kind != kNumber) return std::nullopt;
  return m->number;
}

std::optional<std::string> JsonValue::Text(const std::string& name) const {
  const JsonValue* m = Member(name);
  if (!m || m->kind != kString) return std::nullopt;
  return m->text;
}

std::optional<JsonValue> ParseJsonLine(std::string_view line, std::string* why) {
  // The Reader lives for this call only. The value returned holds its own strings, so it may
  // outlive the line; why may be null.
  return Reader(line).Document(why);
}

}  // namespace dump2edf
