/*
 * Checks the Z85 codec both ways against fixed byte and text pairs, its refusal of bad lengths,
 * foreign characters and groups over 32 bits, and that make_invoke_key gives 20-character keys
 * that decode to 16 bytes and differ on every call.
 */
#include <gtest/gtest.h>

#include <set>

#include "norvela/shell/z85.hpp"

namespace norvela::shell {
namespace {

struct Vector {
  std::vector<std::uint8_t> bytes;
  std::string text;
};

TEST(Z85, EncodesKnownVectors) {
  const std::vector<Vector> table = {
      {{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}, "HelloWorld"},  // the ZeroMQ reference vector
      {{0x00, 0x00, 0x00, 0x00}, "00000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "%nSc0"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "009c61o!#m2NH?C3>iWS"},
      {{}, ""},
  };
  for (const auto& v : table) {
    EXPECT_EQ(z85_encode(v.bytes), v.text);
    // Each row is also decoded back, so it tests the round trip too.
    EXPECT_EQ(z85_decode(v.text), v.bytes) << v.text;
  }
}

TEST(Z85, RefusesLengthsOutsideTheGroups) {
  const std::vector<std::uint8_t> three = {1, 2, 3};
  // Encoding takes 4-byte groups and decoding 5-character groups, so 3 bytes and 4 characters both
  // fail.
  EXPECT_FALSE(z85_encode(three));
  EXPECT_FALSE(z85_decode("abcd"));
  EXPECT_FALSE(z85_decode("abc d"));  // a space is not in the alphabet
  EXPECT_FALSE(z85_decode("#####"));  // more than 32 bits
}

TEST(InvokeKey, IsTwentyZ85CharactersOfSixteenRandomBytesFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string key = make_invoke_key();
    ASSERT_EQ(key.size(), 20u);
    auto bytes = z85_decode(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(bytes->size(), 16u);
    seen.insert(key);
  }
  // A repeated key would shrink the set below 50.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace norvela::shell
