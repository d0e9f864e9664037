#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace norvela {
using nlohmann::json;

// A failure answered as {"message", "error"} with this status.
struct HttpError : std::runtime_error {
  int status;
  HttpError(int s, const std::string& m) : std::runtime_error(m), status(s) {}
};

constexpr int kMaxJsonDepth = 32;

// Parses a request body that must be a JSON object; 400 on anything else.
json parseBody(const std::string& body);

// Field readers: a missing or wrongly typed field is a 400 naming the field.
std::string needString(const json& j, const char* key, size_t maxLen, bool allowEmpty = false);
std::optional<std::string> optString(const json& j, const char* key, size_t maxLen);
int64_t needInt(const json& j, const char* key, int64_t lo, int64_t hi);
double needNumber(const json& j, const char* key, double lo, double hi);
bool optBool(const json& j, const char* key, bool fallback);

// Drops white space (in the C locale's sense) from both ends.
std::string trimSpace(std::string s);

// Cuts to at most maxBytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& s, size_t maxBytes);

}  // namespace norvela
