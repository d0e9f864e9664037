/*
 * Builds the same list of 321 files on every call: a fixed index page, then 320 generated ones. A
 * xorshift generator seeded anew inside `files()` picks sizes and random bytes, so every run
 * agrees byte for byte. Paths combine seven folders with eight endings, and contents mix repeated
 * text lines, one shared text, random bytes and a few fixed sizes.
 */
#pragma once
// A few hundred generated files for the fixture asset table: nested folders, spaces and
// non-ASCII names, names without an ending, empty, binary, repeated and large contents.
#include <cstdint>
#include <string>
#include <vector>

namespace norvela::fixture {

struct File {
  std::string path;  // table path, with a leading "/"
  std::vector<std::uint8_t> bytes;
};

inline std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline std::vector<File> files() {
  std::vector<File> out;
  out.push_back({"/index.html", text_bytes("<!doctype html>\n<html><head><title>fixture</title></head>"
                                           "<body><div id=\"root\"></div></body></html>\n")});
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  static const char* const kFolders[] = {"/assets/", "/voice/packs/p-1/", "/voice/engine/", "/deep/a/b/c/d/e/",
                                         "/with space/", "/caf\xC3\xA9/", "/"};
  static const char* const kEndings[] = {".js", ".css", ".json", ".woff2", ".txt", ".onnx.000", "", ".html"};
  for (int i = 0; i < 320; ++i) {
    File f;
    // i % 7 and i % 8 cycle independently, so all 56 folder and ending pairs occur, and the index
    // in each name keeps every path distinct.
    f.path = std::string(kFolders[i % 7]) + "file-" + std::to_string(i) + kEndings[i % 8];
    // i = 5, 46, 87, ... get a name with spaces, parentheses and a literal "%20".
    if (i % 41 == 5) f.path = std::string(kFolders[i % 7]) + "name %20 with (odd) chars " + std::to_string(i) + ".txt";
    std::size_t size;
    if (i == 3) {
      size = 0;
    } else if (i == 17) {
      size = 600 * 1024;  // incompressible
    } else if (i == 42) {
      size = 1536 * 1024;  // large and repetitive
    } else {
      size = 1 + next() % 6000;
    }
    // For i = 3 the size is 0, so its text is empty; rows with i % 50 == 7 ignore the size.
    if (i % 3 == 0 || i == 42) {
      std::string text;
      while (text.size() < size) text += "line " + std::to_string(text.size() % 977) + " of file " + std::to_string(i) + "\n";
      text.resize(size);
      f.bytes = text_bytes(text);
    } else if (i % 50 == 7) {
      f.bytes = text_bytes("same content in several files\n");
    } else {
      f.bytes.resize(size);
      for (auto& b : f.bytes) b = static_cast<std::uint8_t>(next() >> 56);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace norvela::fixture
