/*
 * Checks serve_asset, which turns a request string into a status, a table path, a content type and
 * a body, over a small in-memory site. It also checks percent_decode_lossy on its own. The site
 * has an entry page, hashed script and style names, a wasm file, a nested index page and a .html
 * page, and names with a space, a UTF-8 accent, the replacement character and a literal percent
 * sign. That way each step of the serving rule has a file that only it can reach. Each case maps a
 * request to the table path that must answer it.
 */
#include <gtest/gtest.h>

#include <map>

#include "norvela/asset_table.hpp"
#include "memory_table.hpp"

namespace {

using norvela::serve_asset;
using norvela::testing::bytes_of;
using norvela::testing::MemoryTable;

// Built once, on first use. The tests look up a served path here with at() to get the body it must
// return.
const std::map<std::string, std::vector<std::uint8_t>>& site() {
  static const std::map<std::string, std::vector<std::uint8_t>> files = {
      {"/index.html", bytes_of("<!doctype html><html><body><div id=\"root\"></div></body></html>")},
      {"/assets/index-Be1QUtEw.js", bytes_of("import{a as b}from\"./x.js\";b();")},
      {"/assets/index-C0ffee.css", bytes_of("body{margin:0}")},
      {"/voice/engine/sherpa-onnx-wasm-main-asr.wasm", bytes_of(std::string("\0asm\x01\0\0\0\x01\x02", 10))},
      {"/voice/engine/README.md", bytes_of("# Engine\n")},
      {"/docs.html", bytes_of("<html><p>docs</p></html>")},
      {"/guide/index.html", bytes_of("<html><p>guide</p></html>")},
      {"/my file.txt", bytes_of("spaced")},
      {"/caf\xC3\xA9.txt", bytes_of("accented")},
      {"/\xEF\xBF\xBD.txt", bytes_of("replaced")},
      {"/a%zz.txt", bytes_of("literal percent")},
      {"/manifest.webmanifest", bytes_of("{\"name\":\"Norvela\"}")},
  };
  return files;
}

// The table points into the MemoryTable's own payload storage, and MemoryTable cannot be copied,
// so one static instance serves every case. It is built from the map's pairs in path order.
const MemoryTable& table() {
  static const MemoryTable t({site().begin(), site().end()});
  return t;
}

TEST(ServeAsset, FollowsTheServingRule) {
  struct Case {
    std::string request;
    std::string served;  // table path that must answer
    std::string type;
  };
  // In these cases only .js, .css, .wasm and .txt get their own types; .md and .webmanifest come
  // back as text/html. "/my%2520file.txt" is decoded only once, to "/my%20file.txt", which is not
  // in the table, so the entry page answers.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      // deep routes of the single-page application fall back to the entry page
      {"/prompter/play/8d1f0c2e-5b6a-4e7d-9a0b-1c2d3e4f5a6b", "/index.html", "text/html"},
      {"/app/script/abc/edit/", "/index.html", "text/html"},
      {"/machine/packs", "/index.html", "text/html"},
      // query and fragment are not part of the path
      {"/assets/index-Be1QUtEw.js?v=3", "/assets/index-Be1QUtEw.js", "text/javascript"},
      {"/assets/index-Be1QUtEw.js#top", "/assets/index-Be1QUtEw.js", "text/javascript"},
      {"/assets/index-C0ffee.css?a=1#b?c", "/assets/index-C0ffee.css", "text/css"},
      {"/?mode=app", "/index.html", "text/html"},
      {"/#/app", "/index.html", "text/html"},
      // the ".html" and "/index.html" places
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      // one trailing slash is dropped: "voice/engine" is no file, so the entry page answers
      {"/voice/engine/", "/index.html", "text/html"},
      {"/assets/index-C0ffee.css/", "/assets/index-C0ffee.css", "text/css"},
      {"/voice/engine/sherpa-onnx-wasm-main-asr.wasm", "/voice/engine/sherpa-onnx-wasm-main-asr.wasm",
       "application/wasm"},
      {"/voice/engine/README.md", "/voice/engine/README.md", "text/html"},
      {"/manifest.webmanifest", "/manifest.webmanifest", "text/html"},
      // percent-decoding before the lookup
      {"/my%20file.txt", "/my file.txt", "text/plain"},
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
      {"/caf%c3%a9.txt", "/caf\xC3\xA9.txt", "text/plain"},
      {"/caf\xC3\xA9.txt", "/caf\xC3\xA9.txt", "text/plain"},
      {"/%69ndex.html", "/index.html", "text/html"},
      // invalid UTF-8 becomes the replacement character
      {"/%FF.txt", "/\xEF\xBF\xBD.txt", "text/plain"},
      {"/%E2%82.txt", "/\xEF\xBF\xBD.txt", "text/plain"},
      {"/\xC3.txt", "/\xEF\xBF\xBD.txt", "text/plain"},
      // an invalid escape stays as it is
      {"/a%zz.txt", "/a%zz.txt", "text/plain"},
      // unknown files get the entry page, not an error
      {"/missing.png", "/index.html", "text/html"},
      {"/assets/index-Be1QUtEw.js.map", "/index.html", "text/html"},
      {"/my%2520file.txt", "/index.html", "text/html"},
      // a whole address: only the part after the origin counts
      {"http://norvela.localhost/assets/index-C0ffee.css?x", "/assets/index-C0ffee.css", "text/css"},
      {"http://norvela.localhost", "/index.html", "text/html"},
  };
  // Every case must answer 200 with the expected path and type, and with the site's bytes for that
  // path. Fallback cases therefore carry the entry page's bytes.
  for (const Case& c : cases) {
    const norvela::ServedAsset got = serve_asset(table().table, c.request);
    EXPECT_EQ(got.status, 200) << c.request;
    EXPECT_EQ(got.path, c.served) << c.request;
    EXPECT_EQ(got.content_type, c.type) << c.request;
    EXPECT_TRUE(got.body == site().at(c.served)) << c.request;
  }
}

// Without "/index.html" there is nothing to fall back to. A miss gives 404 with an empty body, and
// so does any request to an empty table.
TEST(ServeAsset, TableWithoutEntryPageAnswersNotFound) {
  MemoryTable t({{"/only.js", bytes_of("x")}});
  EXPECT_EQ(serve_asset(t.table, "/only.js").status, 200);
  const auto missing = serve_asset(t.table, "/other.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_EQ(serve_asset(norvela::AssetTable{}, "/").status, 404);
}

TEST(PercentDecode, DecodesAndReplacesInvalidSequences) {
  const std::string r = "\xEF\xBF\xBD";
  // An escape needs two hex digits, or it is kept as it stands: "%%41" keeps the first "%" and
  // turns "%41" into "A". A cut-short but valid start counts as one replacement ("%F0%9F%98" gives
  // one, "%E2%82%41" gives one then "A"). Bytes that can never form a valid sequence are replaced
  // one by one ("%ED%A0%80" gives three).
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain/path.js", "plain/path.js"},
      {"%20", " "},
      {"a%2Fb", "a/b"},
      {"%41%42c", "ABc"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%FF", r},
      {"%C3", r},
      {"%C3x", r + "x"},
      {"%E2%82%41", r + "A"},
      {"%ED%A0%80", r + r + r},      // a UTF-16 surrogate is not UTF-8
      {"%C0%AF", r + r},             // overlong form
      {"%F4%90%80%80", r + r + r + r},  // above U+10FFFF
      {"%F0%9F%98", r},
      {"\xE2\x82\xAC%E2%82%AC", "\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norvela::percent_decode_lossy(in), want) << in;
}

}  // namespace
