/*
 * Holds read_json to nlohmann::json's own parser and to the extras it adds. Arrays made only of
 * integers from 0 to 255 become binary. An object keyed by the NUL-prefixed norvela-bytes key
 * becomes binary, either from base64 text or from an index into byte parts handed over. An
 * optional out-parameter notes a key repeated within one object, with the keys above it. Malformed
 * text and very deep nesting are refused.
 */
#include <gtest/gtest.h>

#include "norvela/shell/json_reader.hpp"

namespace norvela::shell {
namespace {

using json = nlohmann::json;

TEST(JsonReader, ReadsWhatTheStandardReaderReads) {
  // The big numbers sit at the edges of unsigned and signed 64-bit integers, and every array here
  // holds a string, a fraction, a negative or 256, so none may turn into binary.
  for (const char* text : {
           R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
           R"(  {"n":-12,"f":1.5,"e":2e3,"big":18446744073709551615,"neg":-9223372036854775808}  )",
           R"(["x",[],{},[1,"two"],[1.5,2],[-1,2],[256,1]])",
           R"({"s":"tab\there \"quoted\" \\ \/ \u00e9 \u2019 \ud83d\ude00"})",
           R"("just a string")",
           R"(0)",
       }) {
    auto got = read_json(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, json::parse(text)) << text;
  }
}

TEST(JsonReader, TurnsByteArraysIntoBinary) {
  // Only "bytes" qualifies: an empty array stays an array, and a string, a fraction or a value
  // above 255 keeps the whole array as plain numbers.
  auto got = read_json(R"({"bytes":[0, 1 ,255,104,105],"empty":[],"mixed":[1,"a"],"frac":[1,1.5],"over":[1,256]})");
  ASSERT_TRUE(got);
  ASSERT_TRUE((*got)["bytes"].is_binary());
  EXPECT_EQ((*got)["bytes"].get_binary(), (std::vector<std::uint8_t>{0, 1, 255, 104, 105}));
  EXPECT_TRUE((*got)["empty"].is_array());
  EXPECT_EQ((*got)["mixed"], json::parse(R"([1,"a"])"));
  EXPECT_EQ((*got)["frac"], json::parse("[1,1.5]"));
  EXPECT_EQ((*got)["over"], json::parse("[1,256]"));
}

TEST(JsonReader, ReadsBase64BytesFromTheBridge) {
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> good = {
      {"", {}}, {"YQ==", {'a'}}, {"YWI=", {'a', 'b'}}, {"YWJj", {'a', 'b', 'c'}}, {"AP8H", {0, 255, 7}}};
  for (const auto& [b64, bytes] : good) {
    auto got = read_json(R"({"f":{"\u0000norvela-bytes":")" + b64 + R"("}})");
    ASSERT_TRUE(got) << b64;
    ASSERT_TRUE((*got)["f"].is_binary()) << b64;
    EXPECT_EQ((*got)["f"].get_binary(), bytes) << b64;
  }
  // These are refused: padding that leaves a group short, a character after padding, one outside
  // the alphabet, two joined groups and padding at the start; a non-string value is refused too.
  for (const char* bad : {"YQ=", "Y===", "YQ=a", "a$==", "YQ==YQ==", "=AAA"})
    EXPECT_FALSE(read_json(R"({"\u0000norvela-bytes":")" + std::string(bad) + R"("})")) << bad;
  EXPECT_FALSE(read_json(R"({"\u0000norvela-bytes":5})"));
  // Only the key with its leading NUL counts.
  auto plain = read_json(R"({"norvela-bytes":"YQ=="})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->is_object());
}

TEST(JsonReader, FillsBytePlaceholdersFromThePartsHandedOver) {
  const std::vector<std::uint8_t> a = {1, 2, 3}, b = {};
  const ByteParts parts = {a, b};
  // Index 1 names the empty part b and index 0 names a, each used once.
  auto got = read_json(R"({"x":{"\u0000norvela-bytes":1},"y":[{"\u0000norvela-bytes":0}]})", nullptr, &parts);
  ASSERT_TRUE(got);
  ASSERT_TRUE((*got)["x"].is_binary());
  EXPECT_TRUE((*got)["x"].get_binary().empty());
  EXPECT_EQ((*got)["y"][0].get_binary(), a);
  // Each part stands in one place only; an index must name a part; without parts there is none.
  for (const char* bad : {R"([{"\u0000norvela-bytes":0},{"\u0000norvela-bytes":0}])", R"({"\u0000norvela-bytes":2})",
                          R"({"\u0000norvela-bytes":-1})", R"({"\u0000norvela-bytes":0.5})"})
    EXPECT_FALSE(read_json(bad, nullptr, &parts)) << bad;
  // With no parts pointer, even index 0 names nothing, so the read fails.
  EXPECT_FALSE(read_json(R"({"\u0000norvela-bytes":0})"));
}

TEST(JsonReader, RefusesWhatIsNotJson) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":}", "[01]", "[1 2]", "{\"a\" 1}", "nul", "\"unterminated",
                           "\"ctrl\x01\"", "[1e]", "-", "{} {}", "\"\\x\""}) {
    EXPECT_FALSE(read_json(text)) << text;
  }
  std::string deep(1000, '[');
  // The text is well-formed, yet a thousand nested arrays must still be refused.
  EXPECT_FALSE(read_json(deep + std::string(1000, ']')));
}

TEST(JsonReader, NotesAKeyGivenTwiceWithWhereItWas) {
  std::optional<RepeatedKey> repeated;
  ASSERT_TRUE(read_json(R"({"args":{"files":[{"path":"a","path":"b"}]}})", &repeated));
  ASSERT_TRUE(repeated);
  // where lists only object keys: the array between files and the object holding the repeat adds
  // no entry.
  EXPECT_EQ(repeated->where, (std::vector<std::string>{"args", "files"}));
  EXPECT_EQ(repeated->key, "path");
  ASSERT_TRUE(read_json(R"({"args":{"a":{"x":1},"b":{"x":2}}})", &repeated));
  // The same out-parameter is cleared by a read with no repeat, so the earlier result doesn't
  // linger.
  EXPECT_FALSE(repeated);  // the same key in two objects is fine
}

}  // namespace
}  // namespace norvela::shell
