#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace norvela {

// Must run once before any other call here.
void cryptoInit();

std::string randomToken(size_t bytes = 32);           // base64url, no padding
std::string randomDigits(int count);                  // uniform decimal digits
std::string newUuid();                                 // random v4
std::string tokenHash(std::string_view secret);        // hex BLAKE2b-256, what the database keeps

std::string hashPassword(std::string_view password);   // Argon2id, self-describing string
bool checkPassword(std::string_view stored, std::string_view password);

std::string base64UrlEncode(std::string_view raw);
bool base64UrlDecode(std::string_view text, std::string& out);  // also accepts '+' '/' and padding
std::string base64Encode(std::string_view raw);
bool constantTimeEqual(std::string_view a, std::string_view b);

int64_t nowMs();

}  // namespace norvela
