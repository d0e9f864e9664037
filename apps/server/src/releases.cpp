/*
 * Reads a releases folder and picks the newest signed package for one platform, using a small
 * semantic-version parser and comparator. parse strips a leading v or V and any +build suffix,
 * then splits the text into a numeric core and pre-release identifiers. cmp orders parsed versions
 * so that a release ranks above its pre-releases and numeric identifiers rank below text ones.
 * findUpdate walks the version folders and keeps the greatest version above the caller's that has
 * a package with a .sig file beside it under <target>-<arch>. It then describes that package from
 * its signature, its modification time and the optional notes.
 */
#include "releases.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "crypto.hpp"
#include "json_util.hpp"

namespace norvela {
namespace fs = std::filesystem;

namespace {

// A parsed version; pre holds the dot-separated pre-release identifiers and is empty for a plain
// release.
struct Ver {
  long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Only 1 to 18 ASCII digits count as a number, so std::stoll on an accepted part always fits a
// long long; leading zeros are accepted.
bool isNum(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<Ver> parse(std::string s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  if (auto plus = s.find('+'); plus != std::string::npos) s.resize(plus);
  std::string core = s, pre;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  std::vector<std::string> parts;
  std::stringstream ss(core);
  std::string p;
  while (std::getline(ss, p, '.')) parts.push_back(p);
  // getline emits no part for a trailing dot, so 1.2.3. still splits into three parts; the back()
  // check is what refuses it.
  if (parts.size() != 3 || core.back() == '.') return std::nullopt;
  for (auto& x : parts)
    if (!isNum(x)) return std::nullopt;
  Ver v{std::stoll(parts[0]), std::stoll(parts[1]), std::stoll(parts[2]), {}};
  std::stringstream ps(pre);
  // Each pre-release identifier must be non-empty and hold only letters, digits and hyphens, so
  // 1.0.0-a..b fails on its empty middle part.
  while (!pre.empty() && std::getline(ps, p, '.')) {
    if (p.empty()) return std::nullopt;
    for (char c : p)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    v.pre.push_back(p);
  }
  return v;
}

int cmp(const Ver& a, const Ver& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;  // a release beats its pre-releases
  // Identifiers are compared pairwise: two numbers by value, a number below any text, and two
  // texts by byte order. Example: alpha.2 < alpha.10 by value and 1 < alpha; when every shared
  // identifier ties, the shorter list ranks lower, so alpha < alpha.1.
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = isNum(x), ny = isNum(y);
    if (nx && ny) {
      long long u = std::stoll(x), w = std::stoll(y);
      if (u != w) return u < w ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every byte outside letters, digits and -_.~ becomes %XX in upper-case hex, so a space becomes
// %20 and a slash %2F, and each name stays a single URL path segment.
std::string urlEncodeSegment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<int> compareVersions(const std::string& a, const std::string& b) {
  auto x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  return cmp(*x, *y);
}

std::optional<nlohmann::json> findUpdate(const std::string& dir, const std::string& target, const std::string& arch,
                                         const std::string& current, const std::string& publicBase) {
  auto cur = parse(current);
  if (dir.empty() || !cur) return std::nullopt;
  std::error_code ec;
  std::optional<Ver> best;
  fs::path bestDir;
  std::string bestName;
  // The error_code overloads stop a missing or unreadable folder from throwing, and the loop then
  // simply finds nothing.
  for (auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_directory(ec)) continue;
    std::string name = entry.path().filename().string();
    auto v = parse(name);
    // Non-version names, versions not above current, and versions not above the best so far are
    // skipped before the disk is checked any further.
    if (!v || cmp(*v, *cur) <= 0 || (best && cmp(*v, *best) <= 0)) continue;
    fs::path platform = entry.path() / (target + "-" + arch);
    if (!fs::is_directory(platform, ec)) continue;
    // A release counts only once its package and signature are both in place.
    bool found = false;
    for (auto& f : fs::directory_iterator(platform, ec)) {
      if (!f.is_regular_file(ec) || f.path().extension() == ".sig") continue;
      if (fs::is_regular_file(f.path().string() + ".sig", ec)) {
        found = true;
        break;
      }
    }
    if (!found) continue;
    best = v;
    bestDir = entry.path();
    bestName = name;
  }
  if (!best) return std::nullopt;

  // The chosen platform folder is listed again and its qualifying packages are sorted, so when
  // there are several, the lexicographically first path is the one offered.
  fs::path platform = bestDir / (target + "-" + arch);
  std::vector<fs::path> packages;
  for (auto& f : fs::directory_iterator(platform, ec))
    if (f.is_regular_file(ec) && f.path().extension() != ".sig" && fs::is_regular_file(f.path().string() + ".sig", ec))
      packages.push_back(f.path());
  std::sort(packages.begin(), packages.end());
  if (packages.empty()) return std::nullopt;
  const fs::path pkg = packages.front();

  // The updater takes the minisign signature file base64-wrapped, like its public key.
  std::string sig = trimSpace(readFile(pkg.string() + ".sig"));
  std::string decoded;
  // A one-line signature that decodes to text starting with the minisign comment line is already
  // wrapped and is sent as it is; any other signature is the raw file, which gets base64-encoded.
  bool wrapped = sig.find('\n') == std::string::npos && base64UrlDecode(sig, decoded) &&
                 decoded.rfind("untrusted comment:", 0) == 0;
  if (!wrapped) sig = base64Encode(readFile(pkg.string() + ".sig"));

  // file_time_type's clock need not be the system clock, so the file's age against that clock's
  // now is added to system_clock::now. The result is cut to seconds and printed as UTC in ISO 8601
  // form.
  auto mtime = fs::last_write_time(pkg, ec);
  auto sys = std::chrono::time_point_cast<std::chrono::seconds>(mtime - fs::file_time_type::clock::now() +
                                                                std::chrono::system_clock::now());
  std::time_t t = std::chrono::system_clock::to_time_t(sys);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);

  std::string notes;
  if (fs::is_regular_file(bestDir / "notes.txt", ec)) notes = trimSpace(readFile(bestDir / "notes.txt"));

  // The version loses its leading v or V. Each URL piece is escaped on its own, so the slashes
  // placed between the pieces stay real path separators.
  return nlohmann::json{
      {"version", bestName[0] == 'v' || bestName[0] == 'V' ? bestName.substr(1) : bestName},
      {"notes", notes},
      {"pub_date", date},
      {"url", publicBase + "/releases/" + urlEncodeSegment(bestName) + "/" + urlEncodeSegment(target + "-" + arch) +
                  "/" + urlEncodeSegment(pkg.filename().string())},
      {"signature", sig},
  };
}

}  // namespace norvela
