// The self-updater over libcurl, libsodium (minisign) and the system's installer.
#include "updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "updater/minisign.hpp"

namespace norvela::updater {
namespace {

// Upper bound on a release description's size. When append_text would pass 1 MiB in total, it
// refuses the chunk and libcurl aborts the transfer.
constexpr std::size_t kMaxDescription = 1 << 20;
// Upper bound on a package's size, 4 GiB. The whole package is held in memory in
// DownloadState::body, so this also limits memory use.
constexpr std::uint64_t kMaxPackage = 4ull << 30;

// curl_global_init runs only once, even when several threads create Easy handles at the same time,
// and always before the first curl_easy_init.
void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one libcurl handle and its header list for a single transfer. The error buffer lives here
// because CURLOPT_ERRORBUFFER points into it until the handle is cleaned up.
struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Easy() {
    curl_ready();
    h = curl_easy_init();
  }
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
  // Common options. The system's proxy variables (http_proxy, https_proxy, no_proxy) are
  // libcurl's own defaults and stay in force.
  void prepare(const std::string& url, const char* accept) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Stops libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Only http and https are allowed, including on every redirect, so a redirect can't lead the
    // handle to another scheme.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "norvela-desktop");
    // Each call to prepare appends one Accept line to the handle's header list; the destructor
    // frees the list.
    headers = curl_slist_append(headers, (std::string("Accept: ") + accept).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  // Uses libcurl's detailed message from the error buffer when it filled it, and otherwise the
  // generic text for the code.
  std::string failure(CURLcode rc) const { return error[0] ? std::string(error) : curl_easy_strerror(rc); }
  // Gives 0 while no response has been received.
  long status() const {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// Returning 0 instead of the chunk length makes libcurl abort with a write error. Example:
// 1,048,000 bytes held plus a 1,000-byte chunk exceeds 1,048,576, so the transfer stops and
// check() reports the server as unreachable.
std::size_t append_text(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > kMaxDescription) return 0;
  out->append(data, size * n);
  return size * n;
}

// Shared between download() and append_package for one curl_easy_perform. The pointers refer to
// download()'s own locals, so they stay valid for that call.
struct DownloadState {
  Easy* easy;
  const ChunkCallback* on_chunk;
  std::vector<std::uint8_t> body;
  long bad_status = 0;
  bool too_large = false;
};

std::size_t append_package(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  const std::size_t len = size * n;
  // An error page is never taken for the package, nor counted as progress.
  long code = st->easy->status();
  // The status is checked on every chunk. A non-2xx answer stops the transfer at its first byte,
  // and its code is kept for download() to report.
  if (code < 200 || code > 299) {
    st->bad_status = code;
    return 0;
  }
  // Example: with 4 GiB minus 10 bytes already held, a 16-byte chunk sets too_large and aborts the
  // transfer.
  if (st->body.size() + len > kMaxPackage) {
    st->too_large = true;
    return 0;
  }
  st->body.insert(st->body.end(), data, data + len);
  // A total of -1 means the answer gave no length, and the callback then receives nullopt.
  curl_off_t total = -1;
  curl_easy_getinfo(st->easy->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  // An empty callback is allowed and is simply skipped.
  if (*st->on_chunk)
    (*st->on_chunk)(len, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  return len;
}

// A file name for the package from its address: its last path segment, made harmless.
std::string package_name(const Release& release) {
  // Drops the query and the fragment first. When the path has no '/', find_last_of gives npos,
  // npos + 1 wraps to 0, and the whole path becomes the name. Example: ".../dl/app
  // 1.2.AppImage?t=1" gives "app_1.2.AppImage".
  std::string path = release.url.substr(0, release.url.find_first_of("?#"));
  std::string name = path.substr(path.find_last_of('/') + 1);
  for (char& c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) c = '_';
  while (!name.empty() && name[0] == '.') name.erase(0, 1);
  // Leading dots are removed, so ".." turns into an empty name, and an empty name is replaced by
  // "norvela-" plus the version.
  if (name.empty()) name = "norvela-" + release.version;
  return name;
}

}  // namespace

// The target is fixed to "linux" for this build.
std::string_view current_target() { return "linux"; }

// The architecture name is chosen at compile time from the compiler's predefined macros.
std::string_view current_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Every occurrence of each key is replaced. Each search resumes after the inserted value, so a
// value that itself contains the key is not expanded again and can't loop forever.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view version) {
  std::string out(endpoint);
  auto replace = [&out](std::string_view key, std::string_view value) {
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
      out.replace(at, key.size(), value);
  };
  replace("{{target}}", target);
  replace("{{arch}}", arch);
  replace("{{current_version}}", version);
  return out;
}

int compare_versions(const shell::SemVer& a, const shell::SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release part ranks above the same version with one: 1.0.0 >
  // 1.0.0-rc.1. Two empty pre-release parts are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // Splits the pre-release text on dots. "rc.1" gives {"rc","1"}, and "" gives a single empty
  // identifier.
  auto ids = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (auto dot = s.find('.'); ; dot = s.find('.', at)) {
      out.push_back(s.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    return out;
  };
  auto numeric = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  auto x = ids(a.pre), y = ids(b.pre);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    bool nx = numeric(x[i]), ny = numeric(y[i]);
    if (nx && ny) {
      // Numeric identifiers are compared by length first and then by text, so "10" > "9" without
      // any integer conversion.
      if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
      if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
      return nx ? -1 : 1;
    } else if (x[i] != y[i]) {
      return x[i] < y[i] ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the longer list wins: "alpha" < "alpha.1".
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return 0;
}

CheckResult read_release(const std::string& body, const shell::SemVer& current) {
  auto j = shell::json::parse(body, nullptr, false);
  // Any body that doesn't yield a JSON object fails here.
  if (!j.is_object()) return CheckResult::fail("the release description isn’t a JSON object");
  auto text = [&j](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Release r;
  auto version = text("version");
  auto url = text("url");
  auto signature = text("signature");
  if (!version || !url || url->empty() || !signature || signature->empty())
    return CheckResult::fail("the release description lacks its version, url or signature");
  std::string v = *version;
  // Example: "v1.4.0" is stored as "1.4.0". verify() later parses Release::version in this
  // stripped form.
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  auto parsed = shell::SemVer::parse(v);
  if (!parsed) return CheckResult::fail("the release description’s version isn’t a version: " + *version);
  // A version that is equal or older means there is no update. That is a success carrying nullopt,
  // not an error.
  if (compare_versions(*parsed, current) <= 0) return CheckResult::ok(std::nullopt);
  r.version = v;
  r.url = *url;
  r.signature = *signature;
  r.notes = text("notes").value_or("");
  r.pub_date = text("pub_date").value_or("");
  return CheckResult::ok(std::move(r));
}

// Endpoints are tried in order. The first 200 that reads as a valid description, or any 204, ends
// the search; otherwise only the last failure's text is returned.
CheckResult Updater::check() const {
  if (settings_.endpoints.empty()) return CheckResult::fail("no update endpoint is configured");
  std::string error;
  for (const auto& endpoint : settings_.endpoints) {
    Easy easy;
    if (!easy.h) return CheckResult::fail("the HTTP client couldn’t start");
    const std::string url = fill_endpoint(endpoint, settings_.target, settings_.arch, settings_.current.str());
    std::string body;
    easy.prepare(url, "application/json");
    // The description gets a 60-second total limit. download() sets no total limit, since a
    // package can legitimately take long; it relies on the low-speed limit instead.
    curl_easy_setopt(easy.h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, append_text);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(easy.h);
    if (rc != CURLE_OK) {
      error = "the update server couldn’t be reached: " + easy.failure(rc);
      continue;
    }
    const long status = easy.status();
    // 204 means the server has no update, which stops the search at once.
    if (status == 204) return CheckResult::ok(std::nullopt);
    if (status != 200) {
      error = "the update server answered with status " + std::to_string(status);
      continue;
    }
    auto result = read_release(body, settings_.current);
    if (!result) {
      error = result.error;
      continue;
    }
    return result;
  }
  return CheckResult::fail(error);
}

Outcome<std::vector<std::uint8_t>> Updater::download(const Release& release, const ChunkCallback& on_chunk) const {
  using R = Outcome<std::vector<std::uint8_t>>;
  Easy easy;
  if (!easy.h) return R::fail("the HTTP client couldn’t start");
  DownloadState st{&easy, &on_chunk, {}, 0, false};
  easy.prepare(release.url, "application/octet-stream");
  // A stalled connection ends the download instead of hanging it.
  curl_easy_setopt(easy.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy.h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, append_package);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &st);
  CURLcode rc = curl_easy_perform(easy.h);
  // A status recorded by append_package comes first, because its abort also shows up as a write
  // error in rc.
  const long status = st.bad_status ? st.bad_status : easy.status();
  // This catches a non-2xx answer with an empty body, for which the callback never ran. Example: a
  // 404 with no body gives rc OK and status 404, so the download fails.
  if (rc == CURLE_OK && (status < 200 || status > 299)) st.bad_status = status;
  // The checks run in this order: the abort flags are tested before rc, so the cause is reported
  // rather than libcurl's generic write error.
  if (st.bad_status) return R::fail("Download request failed with status: " + std::to_string(st.bad_status));
  if (st.too_large) return R::fail("the update package is too large");
  if (rc != CURLE_OK) return R::fail("the download failed: " + easy.failure(rc));
  return R::ok(std::move(st.body));
}

// The checks run in order: key parse, signature parse, the signatures themselves, then the version
// named in the signed trusted comment.
Outcome<void> Updater::verify(const Release& release, const std::vector<std::uint8_t>& package) const {
  using R = Outcome<void>;
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return R::from(key);
  auto sig = parse_signature(release.signature);
  if (!sig) return R::from(sig);
  // Only after this succeeds can the trusted comment be relied on, since its global signature has
  // been checked.
  if (auto checked = updater::verify(*key.value, *sig.value, package.data(), package.size()); !checked) return checked;
  // The signed version must be the announced one, and newer than this program: an older
  // signed package replayed under a new version number is refused.
  auto signed_text = trusted_field(sig.value->trusted_comment, "version");
  if (!signed_text) return R::fail("the package’s signature names no version");
  auto signed_version = shell::SemVer::parse(*signed_text);
  auto announced = shell::SemVer::parse(release.version);
  if (!signed_version || !announced || compare_versions(*signed_version, *announced) != 0)
    return R::fail("the package is signed for version " + *signed_text + ", not " + release.version);
  // Example: with 1.3.0 running, a package signed for 1.3.0 and announced as 1.3.0 is refused
  // here, even though read_release was passed.
  if (compare_versions(*signed_version, settings_.current) <= 0)
    return R::fail("the package’s version " + *signed_text + " isn’t newer than " + settings_.current.str());
  return R::ok();
}

// Every "{package}" is replaced by the path. Example: {"xdg-open"} gives {"xdg-open", path}, and
// {"a","{package}","-y"} gives {"a", path, "-y"}.
std::vector<std::string> installer_argv(const std::vector<std::string>& installer, const std::string& package) {
  std::vector<std::string> argv;
  bool placed = false;
  for (const auto& arg : installer) {
    if (arg == "{package}") {
      argv.push_back(package);
      placed = true;
    } else {
      argv.push_back(arg);
    }
  }
  if (!placed) argv.push_back(package);
  return argv;
}

Outcome<void> Updater::install(const Release& release, const std::vector<std::uint8_t>& package) const {
  using R = Outcome<void>;
  if (settings_.installer.empty()) return R::fail("no installer is configured");
  GError* err = nullptr;
  // g_dir_make_tmp makes the folder with mode 0700: only this user can reach the package.
  gchar* dir = g_dir_make_tmp("norvela-update-XXXXXX", &err);
  if (!dir) {
    std::string text = std::string("the package couldn’t be saved: ") + (err ? err->message : "no temporary folder");
    g_clear_error(&err);
    return R::fail(text);
  }
  // The file name comes from package_name, so the URL can't add separators or a leading dot.
  const std::string path = std::string(dir) + "/" + package_name(release);
  g_free(dir);
  // O_EXCL fails if the name already exists instead of reusing that file, and 0600 keeps the file
  // private to this user.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return R::fail("the package couldn’t be saved: " + std::string(g_strerror(errno)));
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop continues from done. A signal interruption
  // is retried.
  while (done < package.size()) {
    ssize_t n = ::write(fd, package.data() + done, package.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string text = "the package couldn’t be saved: " + std::string(g_strerror(errno));
      ::close(fd);
      return R::fail(text);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write failure that was delayed, so its result is checked before the
  // installer is started.
  if (::close(fd) != 0) return R::fail("the package couldn’t be saved: " + std::string(g_strerror(errno)));

  // An argument vector, never a shell line: the path can't become a command.
  auto args = installer_argv(settings_.installer, path);
  std::vector<gchar*> argv;
  // The pointers point into args' strings, so args must outlive the spawn call. The vector is
  // null-terminated, as g_spawn_async requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // G_SPAWN_SEARCH_PATH looks up the installer's first element in PATH.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
    std::string text = std::string("the installer couldn’t be started: ") + (err ? err->message : args[0]);
    g_clear_error(&err);
    return R::fail(text);
  }
  // The installer has taken over; the program ends at once.
  std::fflush(nullptr);
  std::_Exit(0);
}

Outcome<void> Updater::download_and_install(const Release& release, const ChunkCallback& on_chunk,
                                            const std::function<void()>& on_done) const {
  auto package = download(release, on_chunk);
  if (!package) return Outcome<void>::from(package);
  // on_done marks the end of the download; it runs before verification, whose failure is still
  // returned afterwards.
  if (on_done) on_done();
  if (auto checked = verify(release, *package.value); !checked) return checked;
  return install(release, *package.value);
}

}  // namespace norvela::updater
