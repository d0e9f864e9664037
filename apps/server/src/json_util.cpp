/*
 * Checks request bodies and their fields and turns every failure into an HttpError 400 whose
 * message names the field. parseBody limits nesting, parses and requires an object. The need and
 * opt readers then check the type and size or range of each field.
 */
#include "json_util.hpp"

#include <cctype>

#include <cmath>

namespace norvela {

namespace {
// Rejects deep nesting before the parser recurses into it.
bool depthWithin(const std::string& s, int limit) {
  // A single pass over the raw text that tracks whether it is inside a string, so brackets inside
  // strings and escaped quotes do not count. For example, {"a":"[[["} has depth 1.
  int depth = 0;
  bool inString = false, escape = false;
  for (char c : s) {
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') --depth;
  }
  return true;
}

// Wraps the key in double quotes for error messages, for example "title" must be a string.
std::string field(const char* key) { return std::string("\"") + key + "\""; }
}  // namespace

json parseBody(const std::string& body) {
  if (!depthWithin(body, kMaxJsonDepth)) throw HttpError(400, "The request body is nested too deeply.");
  // allow_exceptions false makes bad JSON come back as a discarded value instead of throwing.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) throw HttpError(400, "The request body is not valid JSON.");
  if (!j.is_object()) throw HttpError(400, "The request body must be a JSON object.");
  return j;
}

std::string needString(const json& j, const char* key, size_t maxLen, bool allowEmpty) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw HttpError(400, field(key) + " must be a string.");
  // The string is checked by reference and copied only on return.
  const auto& s = it->get_ref<const std::string&>();
  if (!allowEmpty && s.empty()) throw HttpError(400, field(key) + " must not be empty.");
  if (s.size() > maxLen) throw HttpError(400, field(key) + " is too long.");
  return s;
}

std::optional<std::string> optString(const json& j, const char* key, size_t maxLen) {
  auto it = j.find(key);
  // A missing key and an explicit null both mean absent. Any other non-string value is an error.
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw HttpError(400, field(key) + " must be a string.");
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > maxLen) throw HttpError(400, field(key) + " is too long.");
  return s;
}

int64_t needInt(const json& j, const char* key, int64_t lo, int64_t hi) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) throw HttpError(400, field(key) + " must be a number.");
  double d = it->get<double>();
  if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi))
    throw HttpError(400, field(key) + " is out of range.");
  // The range test uses the value as a double. An integer-typed value is then returned exactly,
  // while a fractional one is rounded to nearest, for example 2.6 gives 3.
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(std::llround(d));
}

double needNumber(const json& j, const char* key, double lo, double hi) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) throw HttpError(400, field(key) + " must be a number.");
  double d = it->get<double>();
  if (!std::isfinite(d) || d < lo || d > hi) throw HttpError(400, field(key) + " is out of range.");
  return d;
}

bool optBool(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw HttpError(400, field(key) + " must be true or false.");
  return it->get<bool>();
}

std::string cutUtf8(const std::string& s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Trims the back in place first, then takes one substring from the first non-space.
std::string trimSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t a = 0;
  while (a < s.size() && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  return s.substr(a);
}

}  // namespace norvela
