// The type rule: a file's signature decides first, its name's ending second.
#include <algorithm>
#include <array>
#include <cstring>

#include "norvela/asset_table.hpp"

namespace norvela {

namespace {

using Bytes = std::span<const std::uint8_t>;

// True when `sig` lies wholly inside `b` from `offset` on. The length check runs first, so short
// input gives false instead of a read past the end; e.g. `at(b, 257, "ustar")` needs at least 262
// bytes.
bool at(Bytes b, std::size_t offset, std::string_view sig) {
  return b.size() >= offset + sig.size() && std::memcmp(b.data() + offset, sig.data(), sig.size()) == 0;
}

bool starts(Bytes b, std::string_view sig) { return at(b, 0, sig); }

// Searches only the first `limit` bytes, or all of `b` when it is shorter, with the bytes read as
// chars; e.g. the WebM row looks at no more than 4096 bytes, so a marker further in is missed.
bool contains(Bytes b, std::size_t limit, std::string_view needle) {
  const auto view = std::string_view(reinterpret_cast<const char*>(b.data()), std::min(b.size(), limit));
  return view.find(needle) != std::string_view::npos;
}

// ISO base media files: "ftyp" at 4, the major brand at 8.
std::string_view ftyp_brand(Bytes b) {
  // `at` alone guarantees only 8 bytes, while the brand takes bytes 8 to 11, hence the extra size
  // check; the empty view returned otherwise is rejected by `brand_in`.
  if (!at(b, 4, "ftyp") || b.size() < 12) return {};
  return {reinterpret_cast<const char*>(b.data()) + 8, 4};
}

// An exact, case-sensitive comparison of the whole brand, so shorter brands in the lists carry
// their padding spaces ("qt  ", "M4A ") and must be written with them to match.
bool brand_in(std::string_view brand, std::initializer_list<std::string_view> brands) {
  return !brand.empty() && std::find(brands.begin(), brands.end(), brand) != brands.end();
}

// ASCII-only and independent of locale; every other byte passes unchanged, so the non-letter parts
// of openings such as "<!--" or "<H1" compare as they are.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// HTML as browsers sniff it: after leading white space, one of the usual openings
// followed by a space or ">".
bool looks_like_html(Bytes b) {
  // After the loop below, `i` is where an opening must start; only these five white-space bytes
  // are skipped.
  std::size_t i = 0;
  while (i < b.size() && (b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r' || b[i] == ' ')) ++i;
  // Openings are stored in upper case, so applying `upper` to each input byte gives a
  // case-insensitive match. Their order does not change the result: each needs the delimiter after
  // it, so for "<BODY>" the "<B" entry fails on 'O' and "<BODY" matches later.
  static constexpr std::array<std::string_view, 17> openings{
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",   "<!--"};
  for (std::string_view o : openings) {
    // The input must hold the opening plus one delimiter byte; shorter input skips this opening
    // rather than reading past the end.
    if (b.size() < i + o.size() + 1) continue;
    bool same = true;
    for (std::size_t k = 0; k < o.size() && same; ++k) same = upper(static_cast<char>(b[i + k])) == o[k];
    // Read only after the length check above. Any byte other than a space or ">" rejects the
    // match, as with "<blk>" or "<!DOCTYPE htmlx>".
    const std::uint8_t next = b[i + o.size()];
    if (same && (next == ' ' || next == '>')) return true;
  }
  return false;
}

// One row of the table: the type reported and a test that gets the whole input, so each test
// checks lengths itself before indexing.
struct Signature {
  const char* type;
  bool (*matches)(Bytes);
};

// Order matters: more specific containers come before the general ones they share a prefix with.
const Signature kSignatures[] = {
    // Executables and binary code
    {"application/wasm", [](Bytes b) { return starts(b, std::string_view("\0asm\x01\0\0\0", 8)); }},
    {"application/vnd.microsoft.portable-executable", [](Bytes b) { return starts(b, "MZ"); }},
    {"application/x-executable", [](Bytes b) { return starts(b, "\x7F" "ELF"); }},
    {"application/llvm", [](Bytes b) { return starts(b, "BC\xC0\xDE"); }},
    {"application/java",
     [](Bytes b) { return starts(b, "\xCA\xFE\xBA\xBE") && b.size() > 7 && b[6] == 0 && b[7] >= 0x2D; }},
    {"application/x-mach-binary",
     [](Bytes b) {
       // The last opening equals application/java's; that row comes first and claims it only when
       // b[6] is 0 and b[7] is at least 0x2D, so any other input with those four bytes ends here.
       return starts(b, "\xFE\xED\xFA\xCE") || starts(b, "\xFE\xED\xFA\xCF") || starts(b, "\xCE\xFA\xED\xFE") ||
              starts(b, "\xCF\xFA\xED\xFE") || starts(b, "\xCA\xFE\xBA\xBE");
     }},
    {"application/vnd.android.dex", [](Bytes b) { return starts(b, "dex\n") && b.size() > 7 && b[7] == 0; }},
    {"application/vnd.android.dey", [](Bytes b) { return starts(b, "dey\n") && b.size() > 7 && b[7] == 0; }},
    {"application/x-x509-ca-cert", [](Bytes b) { return starts(b, "\x30\x82") && at(b, 4, "\x30\x82"); }},
    // Images
    {"image/jpeg", [](Bytes b) { return starts(b, "\xFF\xD8\xFF"); }},
    {"image/jp2", [](Bytes b) { return starts(b, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)); }},
    {"image/png", [](Bytes b) { return starts(b, "\x89PNG\r\n\x1A\n"); }},
    {"image/gif", [](Bytes b) { return starts(b, "GIF87a") || starts(b, "GIF89a"); }},
    {"image/webp", [](Bytes b) { return starts(b, "RIFF") && at(b, 8, "WEBP"); }},
    {"image/x-canon-cr2", [](Bytes b) { return starts(b, std::string_view("II*\0", 4)) && at(b, 8, "CR"); }},
    {"image/tiff",
     [](Bytes b) { return starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)); }},
    {"image/bmp", [](Bytes b) { return starts(b, "BM") && b.size() >= 14 && b[6] == 0 && b[7] == 0; }},
    {"image/vnd.ms-photo", [](Bytes b) { return starts(b, "II\xBC"); }},
    {"image/vnd.adobe.photoshop", [](Bytes b) { return starts(b, "8BPS"); }},
    {"image/vnd.microsoft.icon", [](Bytes b) { return starts(b, std::string_view("\0\0\x01\0", 4)); }},
    {"image/avif", [](Bytes b) { return brand_in(ftyp_brand(b), {"avif", "avis"}); }},
    {"image/heif",
     [](Bytes b) { return brand_in(ftyp_brand(b), {"heic", "heix", "hevc", "hevx", "mif1", "msf1"}); }},
    {"image/jxl",
     [](Bytes b) {
       // Either opening matches; the second is built with an explicit length of 12 because it
       // contains NUL bytes, where a plain literal's length would stop.
       return starts(b, "\xFF\x0A") || starts(b, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12));
     }},
    {"image/vnd.djvu", [](Bytes b) { return starts(b, "AT&TFORM") && at(b, 12, "DJV"); }},
    // Video
    {"video/mp4",
     [](Bytes b) {
       // Brands compare whole and case-sensitively, so "isom" matches but "ISOM" does not, and
       // padded brands such as "F4V " need their trailing space.
       return brand_in(ftyp_brand(b), {"avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4",
                                       "mp41", "mp42", "mp4v", "mp71", "MSNV", "NDAS", "NDSC", "NSDC", "NDSH",
                                       "NDSM", "NDSP", "NDSS", "NDXC", "NDXH", "NDXM", "NDXP", "NDXS", "F4V ",
                                       "F4P "});
     }},
    {"video/x-m4v", [](Bytes b) { return brand_in(ftyp_brand(b), {"M4V ", "M4VH", "M4VP"}); }},
    {"video/quicktime", [](Bytes b) { return brand_in(ftyp_brand(b), {"qt  "}) || at(b, 4, "moov"); }},
    {"video/3gpp", [](Bytes b) { return brand_in(ftyp_brand(b), {"3gp4", "3gp5", "3gp6", "3gs7"}); }},
    {"video/webm", [](Bytes b) { return starts(b, "\x1A\x45\xDF\xA3") && contains(b, 4096, "\x42\x82\x84webm"); }},
    {"video/x-matroska",
     [](Bytes b) { return starts(b, "\x1A\x45\xDF\xA3") && contains(b, 4096, "\x42\x82\x88matroska"); }},
    {"video/x-msvideo", [](Bytes b) { return starts(b, "RIFF") && at(b, 8, "AVI "); }},
    {"video/x-ms-wmv", [](Bytes b) { return starts(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"); }},
    {"video/mpeg",
     [](Bytes b) { return starts(b, std::string_view("\0\0\x01", 3)) && b.size() > 3 && b[3] >= 0xB0 && b[3] <= 0xBF; }},
    {"video/x-flv", [](Bytes b) { return starts(b, "FLV\x01"); }},
    // Audio
    {"audio/midi", [](Bytes b) { return starts(b, "MThd"); }},
    {"audio/mpeg",
     [](Bytes b) {
       // Four alternative openings, each compared exactly; input starting with other two-byte
       // pairs falls through, e.g. to audio/aac further down.
       return starts(b, "ID3") || starts(b, "\xFF\xFB") || starts(b, "\xFF\xF3") || starts(b, "\xFF\xF2");
     }},
    {"audio/m4a", [](Bytes b) { return brand_in(ftyp_brand(b), {"M4A "}); }},
    {"audio/opus", [](Bytes b) { return starts(b, "OggS") && at(b, 28, "OpusHead"); }},
    {"audio/ogg", [](Bytes b) { return starts(b, "OggS"); }},
    {"audio/x-flac", [](Bytes b) { return starts(b, "fLaC"); }},
    {"audio/x-wav", [](Bytes b) { return starts(b, "RIFF") && at(b, 8, "WAVE"); }},
    {"audio/amr", [](Bytes b) { return starts(b, "#!AMR\n"); }},
    {"audio/aac", [](Bytes b) { return starts(b, "\xFF\xF1") || starts(b, "\xFF\xF9"); }},
    {"audio/x-aiff", [](Bytes b) { return starts(b, "FORM") && at(b, 8, "AIFF"); }},
    // Fonts
    {"application/font-woff", [](Bytes b) { return starts(b, "wOFF") || starts(b, "wOF2"); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, std::string_view("\0\x01\0\0\0", 5)); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, "OTTO"); }},
    // Documents
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](Bytes b) { return starts(b, "PK\x03\x04") && contains(b, 8192, "word/"); }},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     [](Bytes b) { return starts(b, "PK\x03\x04") && contains(b, 8192, "xl/"); }},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](Bytes b) { return starts(b, "PK\x03\x04") && contains(b, 8192, "ppt/"); }},
    {"application/vnd.oasis.opendocument.text",
     [](Bytes b) { return starts(b, "PK\x03\x04") && at(b, 30, "mimetypeapplication/vnd.oasis.opendocument.text"); }},
    {"application/vnd.oasis.opendocument.spreadsheet",
     [](Bytes b) {
       // These rows must stay before application/zip, which takes any input starting "PK\x03\x04".
       // Each needs the exact text at offset 30, so input too short for it fails the length check
       // in `at`. The three rows above only search the first 8192 bytes for a folder name, so a
       // zip mentioning "word/" early is typed as a Word document before any row here is tried.
       return starts(b, "PK\x03\x04") && at(b, 30, "mimetypeapplication/vnd.oasis.opendocument.spreadsheet");
     }},
    {"application/vnd.oasis.opendocument.presentation",
     [](Bytes b) {
       // One differing byte in this long fixed text sends the input on to the epub row and then to
       // plain zip.
       return starts(b, "PK\x03\x04") && at(b, 30, "mimetypeapplication/vnd.oasis.opendocument.presentation");
     }},
    {"application/pdf", [](Bytes b) { return starts(b, "%PDF-"); }},
    {"application/rtf", [](Bytes b) { return starts(b, "{\\rtf"); }},
    // Archives
    {"application/epub+zip",
     [](Bytes b) { return starts(b, "PK\x03\x04") && at(b, 30, "mimetypeapplication/epub+zip"); }},
    {"application/zip",
     [](Bytes b) { return starts(b, "PK\x03\x04") || starts(b, "PK\x05\x06") || starts(b, "PK\x07\x08"); }},
    {"application/x-tar", [](Bytes b) { return at(b, 257, "ustar"); }},
    {"application/vnd.rar", [](Bytes b) { return starts(b, "Rar!\x1A\x07"); }},
    {"application/gzip", [](Bytes b) { return starts(b, "\x1F\x8B\x08"); }},
    {"application/x-bzip2", [](Bytes b) { return starts(b, "BZh"); }},
    {"application/x-7z-compressed", [](Bytes b) { return starts(b, "7z\xBC\xAF\x27\x1C"); }},
    {"application/x-xz", [](Bytes b) { return starts(b, std::string_view("\xFD" "7zXZ\0", 6)); }},
    {"application/zstd", [](Bytes b) { return starts(b, "\x28\xB5\x2F\xFD"); }},
    {"application/x-lz4", [](Bytes b) { return starts(b, "\x04\x22\x4D\x18"); }},
    {"application/x-lzip", [](Bytes b) { return starts(b, "LZIP"); }},
    {"application/x-compress", [](Bytes b) { return starts(b, "\x1F\xA0") || starts(b, "\x1F\x9D"); }},
    {"application/x-shockwave-flash",
     [](Bytes b) { return (starts(b, "FWS") || starts(b, "CWS") || starts(b, "ZWS")) && b.size() > 3 && b[3] < 0x30; }},
    {"application/postscript", [](Bytes b) { return starts(b, "%!PS"); }},
    {"application/vnd.sqlite3", [](Bytes b) { return starts(b, std::string_view("SQLite format 3\0", 16)); }},
    {"application/x-nintendo-nes-rom", [](Bytes b) { return starts(b, "NES\x1A"); }},
    {"application/x-google-chrome-extension", [](Bytes b) { return starts(b, "Cr24"); }},
    {"application/vnd.ms-cab-compressed", [](Bytes b) { return starts(b, "MSCF") || starts(b, "ISc("); }},
    {"application/vnd.debian.binary-package", [](Bytes b) { return starts(b, "!<arch>\ndebian-binary"); }},
    {"application/x-unix-archive", [](Bytes b) { return starts(b, "!<arch>\n"); }},
    {"application/x-rpm", [](Bytes b) { return starts(b, "\xED\xAB\xEE\xDB"); }},
    {"application/x-ole-storage", [](Bytes b) { return starts(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); }},
    {"application/x-cpio",
     [](Bytes b) { return starts(b, "070707") || starts(b, "070701") || starts(b, "070702") || starts(b, "\xC7\x71"); }},
    {"application/dicom", [](Bytes b) { return at(b, 128, "DICM"); }},
    // Text
    {"text/html", looks_like_html},
    {"text/xml", [](Bytes b) { return starts(b, "<?xml"); }},
    {"text/x-shellscript", [](Bytes b) { return starts(b, "#!"); }},
};

}  // namespace

// Walks `kSignatures` in order and returns the first type whose test passes, so earlier, more
// specific rows win. Every test checks length before reading, so empty input matches none and
// yields "", which `asset_content_type` treats as no signature.
std::string asset_signature_type(std::span<const std::uint8_t> bytes) {
  for (const Signature& s : kSignatures) {
    if (s.matches(bytes)) return s.type;
  }
  return {};
}

std::string asset_ending_type(std::string_view path) {
  // Only the text after the last "." counts, even when that dot is in a folder name:
  // "/dir.v2/file" gives "v2/file", and "/a.onnx.000" gives "000".
  const auto dot = path.rfind('.');
  // A path with no dot at all, such as "/LICENSE", is typed as octet-stream.
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ending = path.substr(dot + 1);
  struct Ending {
    std::string_view ending;
    const char* type;
  };
  // Matching is exact and case-sensitive, so "JS" finds nothing. "ico", "mp4" and "rtf" are listed
  // too, so files whose signature did not match still get those types from their names.
  static constexpr Ending kEndings[] = {
      {"css", "text/css"},          {"less", "text/css"},         {"sass", "text/css"},
      {"styl", "text/css"},         {"csv", "text/csv"},          {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},   {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"},    {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},     {"txt", "text/plain"},        {"bin", "application/octet-stream"},
  };
  for (const Ending& e : kEndings) {
    if (e.ending == ending) return e.type;
  }
  // Any ending missing from the table, or an empty one after a trailing dot, falls back to
  // text/html; e.g. "/a.png" holding "not a png" is text/html because "png" is not listed.
  return "text/html";
}

// SVG skips the signatures because its text often starts with "<?xml", which the table would type
// as text/xml. The suffix check is case-sensitive, so "/LOGO.SVG" is still sniffed. A non-empty
// signature type returns at once.
std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> bytes) {
  if (!path.ends_with(".svg")) {
    std::string type = asset_signature_type(bytes);
    if (!type.empty() && type != "text/plain") return type;
  }
  // Reached for ".svg" paths and whenever no signature matched; the ending decides.
  return asset_ending_type(path);
}

}  // namespace norvela
