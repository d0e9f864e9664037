/*
 * Parses JSON text strictly into an nlohmann::json value and gives nothing on any syntax error or
 * trailing text. read_json clears the caller's repeated-key slot and runs one Reader over the
 * whole text. value looks at the first character and hands off to object, array, string, number or
 * a literal, passing a depth count down as it recurses. Along the way Reader tracks the key path
 * to the current value and records the first repeated key with that path. It also turns arrays of
 * plain bytes into binary values, and turns a one-member object under kBytesKey into binary,
 * decoded from base64 or taken from the handed parts.
 */
#include "norvela/shell/json_reader.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace norvela::shell {
namespace {

using json = nlohmann::json;

// One cursor over the text: i_ only moves forward, except when array rewinds to retry a general
// array.
class Reader {
 public:
  // repeated and parts may be null; used_ gets one flag per part so that each part can be taken at
  // most once per document.
  Reader(std::string_view text, std::optional<RepeatedKey>* repeated, const ByteParts* parts)
      : s_(text), repeated_(repeated), parts_(parts) {
    if (parts_) used_.assign(parts_->size(), false);
  }

  // A document is one value with only whitespace after it; e.g. "1 2" reads 1, stops at '2' and
  // fails because i_ is not at the end.
  std::optional<json> document() {
    std::optional<json> v = value(0);
    skip_space();
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Nesting past this depth fails instead of recursing further, which bounds stack use for inputs
  // such as thousands of '['.
  static constexpr int kMaxDepth = 256;

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // substr clamps at the end of the text, so a cut-off word such as "tru" compares unequal and
  // fails without reading past the text.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Leading whitespace is skipped here; any other first character goes to number, which fails if
  // no number starts there.
  std::optional<json> value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    skip_space();
    if (i_ >= s_.size()) return std::nullopt;
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        auto str = string();
        if (!str) return std::nullopt;
        return json(std::move(*str));
      }
      case 't': return literal("true") ? std::optional<json>(true) : std::nullopt;
      case 'f': return literal("false") ? std::optional<json>(false) : std::nullopt;
      case 'n': return literal("null") ? std::optional<json>(nullptr) : std::nullopt;
      default: return number();
    }
  }

  // Later duplicates overwrite earlier values in out, but only the first duplicate in the whole
  // document is reported, together with the path of the object that holds it.
  std::optional<json> object(int depth) {
    ++i_;  // {
    json out = json::object();
    // Keys already seen in this object, searched one by one, so the check for duplicates grows
    // with the square of the member count.
    std::vector<std::string> keys;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return out;
    }
    for (;;) {
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
      ++i_;
      // The key stays on path_ only while its value is parsed, so a repeated key deeper down is
      // reported with its full path.
      path_.push_back(*key);
      auto v = value(depth + 1);
      path_.pop_back();
      if (!v) return std::nullopt;
      bool seen = false;
      for (const auto& k : keys) seen = seen || k == *key;
      if (seen) {
        if (repeated_ && !*repeated_) *repeated_ = RepeatedKey{path_, *key};
      } else {
        keys.push_back(*key);
      }
      out[*key] = std::move(*v);
      skip_space();
      if (i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        // An object whose only key is kBytesKey is replaced by bytes; out.size() counts distinct
        // keys, so an object that gives that key twice also qualifies and uses its last value.
        if (out.size() == 1 && out.begin().key() == kBytesKey) return bytes_of(out.begin().value());
        return out;
      }
      return std::nullopt;
    }
  }

  // {"\u0000norvela-bytes": n} stands for the n-th part handed over with the message.
  std::optional<json> part_of(const json& index) {
    // Only a non-negative whole number is an index: 1.5, 1e0 and -1 fail, and so does any index
    // when the message came with no parts.
    if (!parts_ || !index.is_number_unsigned()) return std::nullopt;
    const auto n = index.get<std::uint64_t>();
    // Each part may be used once; a second reference to the same index in one document fails.
    if (n >= parts_->size() || used_[n]) return std::nullopt;
    used_[n] = true;
    const auto& part = (*parts_)[n];
    // The part's bytes are copied into the binary value.
    return json::binary(std::vector<std::uint8_t>(part.begin(), part.end()));
  }

  // {"\u0000norvela-bytes": "<base64>"} stands for those bytes.
  std::optional<json> bytes_of(const json& text) {
    // A number is an index into the parts; anything else that isn't a string fails.
    if (text.is_number()) return part_of(text);
    if (!text.is_string()) return std::nullopt;
    const std::string& b64 = text.get_ref<const std::string&>();
    // Only padded base64 is accepted: a length that isn't a multiple of 4 fails, and an empty
    // string gives empty bytes.
    if (b64.size() % 4 != 0) return std::nullopt;
    // Built once: each alphabet character maps to its 6-bit value and every other byte maps to -1.
    static const auto table = [] {
      std::array<std::int8_t, 256> t{};
      t.fill(-1);
      const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
      return t;
    }();
    std::vector<std::uint8_t> out;
    out.reserve(b64.size() / 4 * 3);
    for (std::size_t i = 0; i < b64.size(); i += 4) {
      int pad = 0;
      std::uint32_t group = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const char c = b64[i + k];
        // '=' counts as padding only in the third or fourth place of the last group; it shifts in
        // zero bits so the group stays 24 bits wide.
        if (c == '=' && i + 4 == b64.size() && k >= 2) {
          ++pad;
          group <<= 6;
          continue;
        }
        const int v = table[static_cast<unsigned char>(c)];
        // A real character after padding, e.g. "ab=c", fails, as does any character outside the
        // alphabet.
        if (v < 0 || pad) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(v);
      }
      // A group gives three bytes, minus one for each '=': with one '=' the top two bytes are
      // pushed, with two only the top byte.
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
      if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return json::binary(std::move(out));
  }

  // First tries to read the array as bytes and returns binary; at the first element that isn't a
  // plain byte it rewinds and parses the same text as a general array.
  std::optional<json> array(int depth) {
    ++i_;  // [
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return json::array();
    }
    // Fast path: whole numbers 0 to 255 only.
    const std::size_t start = i_;
    std::vector<std::uint8_t> bytes;
    for (;;) {
      skip_space();
      std::size_t j = i_;
      unsigned v = 0;
      std::size_t digits = 0;
      // Stopping after four digits keeps v from overflowing; such a value is over 255, or a fifth
      // digit follows, so the check below falls back.
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9' && digits < 4) {
        v = v * 10 + static_cast<unsigned>(s_[j] - '0');
        ++j;
        ++digits;
      }
      // Not a plain byte (a sign, a fraction, an exponent, a leading zero, too big): fall back.
      if (digits == 0 || v > 255 || (digits > 1 && s_[i_] == '0') ||
          (j < s_.size() && (s_[j] == '.' || s_[j] == 'e' || s_[j] == 'E' || (s_[j] >= '0' && s_[j] <= '9'))))
        break;
      // e.g. [1, 2, 255] becomes three bytes, while [1, 256] or [1, -2] falls back and stays an
      // array of numbers.
      bytes.push_back(static_cast<std::uint8_t>(v));
      i_ = j;
      skip_space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return json::binary(std::move(bytes));
      }
      // Anything other than ',' or ']' after a byte, such as a nested value, also falls back; the
      // general path then reports any real error.
      break;
    }
    // General arrays.
    i_ = start;
    json out = json::array();
    for (;;) {
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
      skip_space();
      if (i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return out;
      }
      return std::nullopt;
    }
  }

  // Checks the JSON number grammar by hand (optional minus, no leading zeros, digits required
  // after '.' and after the exponent mark) and converts only the scanned span. Whole numbers go to
  // int64 when negative and to uint64 otherwise; those out of range, and any number with a
  // fraction or exponent, become double.
  std::optional<json> number() {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    // A leading 0 ends the whole part, so "01" reads 0 and then fails one level up on the stray
    // '1'.
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return std::nullopt;
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      const std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == d) return std::nullopt;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      const std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == d) return std::nullopt;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral) {
      if (*first == '-') {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return json(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return json(v);
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // Besides success, only result_out_of_range is let through; any other error fails the number.
    if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return std::nullopt;
    return json(d);
  }

  // Writes a code point as one to four UTF-8 bytes, chosen by range; e.g. 0xE9 gives 0xC3 0xA9.
  // string never passes a surrogate half here except as part of a combined pair.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits of either case into a 16-bit value and advances i_; fewer than
  // four characters left fails.
  std::optional<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // Copies runs of plain characters with one append and handles escapes one at a time. Raw control
  // characters below 0x20, unknown escapes and a missing closing quote fail; on success the cursor
  // ends just past the closing quote.
  std::optional<std::string> string() {
    ++i_;  // "
    std::string out;
    for (;;) {
      const std::size_t run = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return std::nullopt;
      if (s_[i_] == '"') {
        ++i_;
        return out;
      }
      ++i_;  // backslash
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            // A surrogate pair; a lone half becomes the replacement character.
            if (i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              auto low = hex4();
              if (!low) return std::nullopt;
              if (*low >= 0xDC00 && *low <= 0xDFFF) {
                // e.g. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                put_utf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
              } else {
                // A high half followed by an escape that isn't a low half gives U+FFFD and then
                // that second code point, or a second U+FFFD when it is itself a surrogate half,
                // which is not paired further.
                put_utf8(out, 0xFFFD);
                put_utf8(out, *low >= 0xD800 && *low <= 0xDFFF ? 0xFFFD : *low);
              }
            } else {
              put_utf8(out, 0xFFFD);
            }
          } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
            // A low half with no high half before it also becomes U+FFFD.
            put_utf8(out, 0xFFFD);
          } else {
            put_utf8(out, *cp);
          }
          break;
        }
        default: return std::nullopt;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // Where the first repeated key goes; null when the caller doesn't ask.
  std::optional<RepeatedKey>* repeated_;
  const ByteParts* parts_;
  // One flag per part, set once that part has been used.
  std::vector<bool> used_;
  // Keys from the root down to the value being parsed.
  std::vector<std::string> path_;
};

}  // namespace

// The earlier report is cleared first so that any repeated key set after the call comes from this
// text; it can be set even when the parse then fails.
std::optional<nlohmann::json> read_json(std::string_view text, std::optional<RepeatedKey>* repeated,
                                        const ByteParts* parts) {
  if (repeated) repeated->reset();
  return Reader(text, repeated, parts).document();
}

}  // namespace norvela::shell
