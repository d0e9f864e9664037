/*
 * Table-driven checks of `asset_content_type` and `asset_signature_type`. Each case pairs a path
 * with its first bytes and the expected type, covering files of the web build,
 * signature-over-ending precedence, the ".svg" exception, many signature rows, every ending-table
 * entry and the fallbacks. A second test pins the HTML sniff's need for a space or ">" after an
 * opening.
 */
#include <gtest/gtest.h>

#include "norvela/asset_table.hpp"

namespace {

// Copies the view's characters into bytes; the length comes from the view, so embedded NULs
// survive only when the view or string was built with an explicit length, as with std::string(...,
// n) in the cases.
std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ContentType, SignatureFirstThenEnding) {
  struct Case {
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::string type;
  };
  // The length 16 is given because the literal contains NUL bytes; without it the string would end
  // at the first one and lose the bytes after the signature.
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  // Several cases trace the fallbacks: "/manifest.webmanifest" holds JSON, which no signature
  // matches, and "webmanifest" is not in the ending table, so text/html; ".onnx.000" ends in
  // "000", also text/html; "tokens.txt" starts "<blk>", which is not HTML, so "txt" gives
  // text/plain.
  const Case cases[] = {
      // the files of the web build
      {"/index.html", b("<!doctype html>\n<html lang=\"en\"><head>"), "text/html"},
      {"/index.html", b("\n  <HTML>"), "text/html"},
      {"/manifest.webmanifest", b("{\"name\":\"Norvela\",\"icons\":[]}"), "text/html"},
      {"/assets/index-Be1QUtEw.js", b("import{r as e}from\"./react.js\";"), "text/javascript"},
      {"/voice/capture-worklet.js", b("class Capture extends AudioWorkletProcessor{}"), "text/javascript"},
      {"/assets/worker.mjs", b("self.onmessage=()=>{}"), "text/javascript"},
      {"/assets/empty.js", {}, "text/javascript"},
      {"/assets/index-C0ffee.css", b("body{margin:0}"), "text/css"},
      {"/voice/packs/en-kroko-2025-08-06/manifest.json", b("{\"id\":\"en\"}"), "application/json"},
      {"/voice/packs/en-kroko-2025-08-06/tokens.txt", b("<blk> 0\n<sos/eos> 1\n"), "text/plain"},
      {"/voice/packs/en-kroko-2025-08-06/encoder.onnx.000", b("\x08\x08\x12\x07pytorch"), "text/html"},
      {"/voice/packs/en-kroko-2025-08-06/decoder.onnx", b("\x08\x08\x12\x07pytorch"), "text/html"},
      {"/voice/engine/README.md", b("# sherpa-onnx\n"), "text/html"},
      {"/icon-192.png", b(png), "image/png"},
      {"/favicon.png", b(png), "image/png"},
      {"/assets/atkinson-latin-400-normal.woff", b("wOFF\0\x01\0\0"), "application/font-woff"},
      {"/assets/atkinson-latin-400-normal.woff2", b("wOF2\0\x01\0\0"), "application/font-woff"},
      {"/voice/engine/sherpa-onnx-wasm-main-asr.wasm", b(std::string("\0asm\x01\0\0\0", 8)), "application/wasm"},
      {"/assets/ort-wasm-simd-threaded.wasm", b(std::string("\0asm\x01\0\0\0\x01", 9)), "application/wasm"},
      // the signature wins over the ending
      {"/assets/page.js", b("<!DOCTYPE html><p>"), "text/html"},
      {"/no-ending", b(png), "image/png"},
      {"/photo.txt", b("\xFF\xD8\xFF\xE0"), "image/jpeg"},
      {"/feed", b("<?xml version=\"1.0\"?><rss/>"), "text/xml"},
      {"/tools/run", b("#!/bin/sh\necho hi\n"), "text/x-shellscript"},
      // ".svg" skips the signatures
      {"/logo.svg", b("<?xml version=\"1.0\"?><svg/>"), "image/svg+xml"},
      {"/logo.svg", b("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), "image/svg+xml"},
      // signatures of other kinds
      {"/a.gif", b("GIF89a\x01\0"), "image/gif"},
      {"/a.webp", b(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp"},
      {"/favicon.ico", b(std::string("\0\0\x01\0\x01\0", 6)), "image/vnd.microsoft.icon"},
      {"/a.bmp", b(std::string("BM\x36\0\x0c\0\0\0\0\0\x36\0\0\0", 14)), "image/bmp"},
      {"/clip.mp4", b(std::string("\0\0\0\x20" "ftypisom\0\0\x02\0", 16)), "video/mp4"},
      {"/clip.webm", b("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"), "video/webm"},
      {"/a.mp3", b("ID3\x04\0\0"), "audio/mpeg"},
      {"/a.ogg", b(std::string("OggS\0\x02", 6)), "audio/ogg"},
      {"/a.wav", b(std::string("RIFF\x24\0\0\0WAVEfmt ", 16)), "audio/x-wav"},
      {"/a.flac", b("fLaC\0\0\0\x22"), "audio/x-flac"},
      {"/a.ttf", b(std::string("\0\x01\0\0\0\x10", 6)), "application/font-sfnt"},
      {"/a.otf", b("OTTO\0\x0b"), "application/font-sfnt"},
      {"/a.pdf", b("%PDF-1.7\n"), "application/pdf"},
      {"/a.zip", b("PK\x03\x04\x14\0"), "application/zip"},
      {"/a.gz", b("\x1F\x8B\x08\0"), "application/gzip"},
      {"/a.exe", b("MZ\x90\0"), "application/vnd.microsoft.portable-executable"},
      {"/a.so", b("\x7F" "ELF\x02\x01"), "application/x-executable"},
      // the ending table
      {"/a.less", b("a{}"), "text/css"},
      {"/a.sass", b("a\n  b: c"), "text/css"},
      {"/a.styl", b("a\n  b c"), "text/css"},
      {"/a.csv", b("a,b\n1,2\n"), "text/csv"},
      {"/a.ico", b("not really an icon"), "image/vnd.microsoft.icon"},
      {"/a.jsonld", b("{}"), "application/ld+json"},
      {"/a.mp4", b("no box here"), "video/mp4"},
      {"/a.rtf", b("plain"), "application/rtf"},
      {"/a.txt", b("hello"), "text/plain"},
      {"/a.bin", b("\x01\x02\x03"), "application/octet-stream"},
      {"/LICENSE", b("MIT License"), "application/octet-stream"},
      {"/a.png", b("not a png"), "text/html"},
      {"/a.htm", b("hello"), "text/html"},
      {"/dir.v2/file", b("hello"), "text/html"},  // the last "." decides
  };
  // EXPECT_EQ keeps going after a mismatch, and the streamed path names the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(norvela::asset_content_type(c.path, c.bytes), c.type) << c.path;
  }
}

TEST(ContentType, HtmlNeedsAWholeOpeningTag) {
  // "<b" must be followed by a space or ">", so a token file starting "<blk>" is not HTML.
  EXPECT_EQ(norvela::asset_signature_type(b("<blk> 0\n")), "");
  // Matches the "<B" opening because the byte after it is ">".
  EXPECT_EQ(norvela::asset_signature_type(b("<b>bold</b>")), "text/html");
  // Matches "<!--" because a space follows it.
  EXPECT_EQ(norvela::asset_signature_type(b("<!-- note -->")), "text/html");
  // After "<!DOCTYPE HTML" the next byte is 'x', and no other opening or signature applies.
  EXPECT_EQ(norvela::asset_signature_type(b("<!DOCTYPE htmlx>")), "");
  // Empty input passes no row's length check.
  EXPECT_EQ(norvela::asset_signature_type(b("")), "");
}

}  // namespace
