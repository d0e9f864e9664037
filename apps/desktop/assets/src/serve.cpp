// The app protocol's serving rule: which table file answers a request path.
#include <array>

#include "norvela/asset_table.hpp"

namespace norvela {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or the length of its maximal invalid
// prefix negated (at least 1), so each such prefix becomes one replacement character.
int utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

// The part of a request address after its origin.
std::string_view path_part(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (!address.starts_with('/') && scheme_end != std::string_view::npos &&
      address.find_first_of("/?#") > scheme_end) {
    const auto after = address.substr(scheme_end + 3);
    const auto slash = after.find_first_of("/?#");
    return slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
  }
  return address;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

ServedAsset serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = path_part(request_path);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = percent_decode_lossy(path);
  if (name.empty()) {
    name = "index.html";
  } else if (name.front() == '/') {
    name.erase(0, 1);
  }

  const std::array<std::string, 4> places{"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                          std::string("/index.html")};
  ServedAsset served;
  for (const std::string& place : places) {
    if (auto body = asset_lookup(table, place)) {
      served.status = 200;
      served.path = place;
      served.body = std::move(*body);
      served.content_type = asset_content_type(served.path, served.body);
      return served;
    }
  }
  // Only a table without an entry page gets here.
  served.status = 404;
  served.content_type = "text/plain";
  return served;
}

}  // namespace norvela
