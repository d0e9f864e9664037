// The update task in the real window under a display, against a local release server on
// 127.0.0.1 (the API server, or a small one inside the child for streaming cases). Each
// test starts this binary again as a child that runs the host's start-up with a test key,
// endpoint and installer stand-in, answers the update dialogs by plan and prints what it
// sees (titles, dialogs) as lines on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "host.hpp"
#include "memory_table.hpp"
#include "norvela/shell/z85.hpp"
#include "update_support.hpp"
#include "updater/updater.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using norvela::json;
using namespace norvela::testing;

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// The child.

struct Child {
  // This is the reference point for every ms value the child prints.
  Clock::time_point start = Clock::now();
  GtkWindow* window = nullptr;
  std::vector<std::string> plan;  // answers: "ok", "cancel", "close"
  std::string close_when;         // "wait", "download", or after the last dialog
  std::string remove_on_prompt;   // a file removed before the question is answered
  std::string package;            // for the child's own release server
  std::string serve;              // "chunked" or "slow"
  std::string release_base;       // the child's own server
  // Set when the window's destruction starts, so any later close trigger does nothing.
  bool closing = false;
};
// The GTK callbacks and the soup handler here get no user data, so they share this one global.
// child_main fills it before the app runs.
Child c;

long since_start() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.start).count());
}

// Each report is one line: a kind word, a space, then JSON, which matches how the parent splits
// it. Flushing sends each line at once through the pipe, so the parent's arrival times follow the
// events.
void say(const std::string& kind, const json& value) {
  std::printf("%s %s\n", kind.c_str(), value.dump().c_str());
  std::fflush(stdout);
}

void close_window(const char* why) {
  if (c.closing || !c.window) return;
  c.closing = true;
  say("CLOSE", {{"why", why}, {"ms", since_start()}});
  gtk_widget_destroy(GTK_WIDGET(c.window));
}

std::string button_label(GtkDialog* dialog, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, response);
  // The result is empty when the dialog has no button for that response or the button has no
  // label.
  return b && GTK_IS_BUTTON(b) ? (gtk_button_get_label(GTK_BUTTON(b)) ?: "") : "";
}

// Polled every 20 ms: each visible message dialog not yet marked is reported and answered with the
// next planned answer, or "ok" once the plan is used up. The "answered" mark stops a dialog that
// is still visible after its response from being answered twice.
gboolean answer_dialogs(gpointer) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    auto* dialog = GTK_DIALOG(l->data);
    if (g_object_get_data(G_OBJECT(dialog), "answered")) continue;
    g_object_set_data(G_OBJECT(dialog), "answered", GINT_TO_POINTER(1));
    gchar* text = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
    std::string plan = c.plan.empty() ? "ok" : c.plan.front();
    if (!c.plan.empty()) c.plan.erase(c.plan.begin());
    int buttons = 0;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(dialog)));
    G_GNUC_END_IGNORE_DEPRECATIONS
    buttons = static_cast<int>(g_list_length(kids));
    g_list_free(kids);
    say("DIALOG", {{"text", text ? text : ""},
                   {"title", gtk_window_get_title(GTK_WINDOW(dialog)) ?: ""},
                   {"kind", type == GTK_MESSAGE_WARNING ? "warning"
                            : type == GTK_MESSAGE_INFO  ? "info"
                                                        : "other"},
                   {"ok", button_label(dialog, GTK_RESPONSE_OK)},
                   {"cancel", button_label(dialog, GTK_RESPONSE_CANCEL)},
                   {"buttons", buttons},
                   {"modal", static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(dialog)))},
                   {"answer", plan},
                   {"ms", since_start()}});
    g_free(text);
    // The file is removed at the first dialog, before it is answered, so the check has already
    // seen the release but the download will not find it.
    if (!c.remove_on_prompt.empty()) {
      std::error_code ec;
      fs::remove(c.remove_on_prompt, ec);
      c.remove_on_prompt.clear();
    }
    // "close" is sent as GTK_RESPONSE_DELETE_EVENT, as if the dialog's window had been closed.
    gtk_dialog_response(dialog, plan == "ok"       ? GTK_RESPONSE_OK
                                : plan == "cancel" ? GTK_RESPONSE_CANCEL
                                                   : GTK_RESPONSE_DELETE_EVENT);
    // Yes to the question hands the end to the task: the installer ends the program, or the
    // failure notice comes up. Any other last answer leaves a program with nothing more to do.
    const bool update_goes_ahead = plan == "ok" && buttons == 2;
    // The window is closed only when the plan is used up, no other close rule is set and the
    // update is not going ahead. The 1.5 s delay lets the program act on the answer first.
    if (c.plan.empty() && c.close_when.empty() && !update_goes_ahead)
      g_timeout_add(
          1500,
          [](gpointer) -> gboolean {
            close_window("after the last dialog");
            return G_SOURCE_REMOVE;
          },
          nullptr);
  }
  g_list_free(tops);
  // Returning G_SOURCE_CONTINUE keeps the poll running for as long as the main loop does.
  return G_SOURCE_CONTINUE;
}

void on_title(GObject* window, GParamSpec*, gpointer) {
  std::string title = gtk_window_get_title(GTK_WINDOW(window)) ?: "";
  say("TITLE", {{"title", title}, {"ms", since_start()}});
  // With close_when "download", the first "updating" title closes the window in the middle of the
  // download.
  if (c.close_when == "download" && title.find("updating") != std::string::npos) close_window("during the download");
}

// Runs once the main window exists: it records the window, reports title changes, starts polling
// for dialogs and arms the timed closes. "quiet" closes at 6.5 s, past the 4-second wait the tests
// expect before the question. "wait" closes at 0.5 s, inside that wait.
void found_window(GtkWindow* window, WebKitWebView*) {
  c.window = window;
  g_signal_connect(c.window, "notify::title", G_CALLBACK(on_title), nullptr);
  say("WINDOW", {{"title", gtk_window_get_title(c.window) ?: ""}, {"ms", since_start()}});
  g_timeout_add(20, answer_dialogs, nullptr);
  if (c.close_when == "quiet")
    g_timeout_add(
        6500,
        [](gpointer) -> gboolean {
          close_window("after the check");
          return G_SOURCE_REMOVE;
        },
        nullptr);
  if (c.close_when == "wait")
    g_timeout_add(
        500,
        [](gpointer) -> gboolean {
          close_window("during the wait");
          return G_SOURCE_REMOVE;
        },
        nullptr);
}

// The child's own release server: the same description as the API server's, with the
// package sent chunked (no length) or slowly with its length.
struct Slow {
  SoupServerMessage* msg;
  std::string bytes;
  std::size_t at = 0;
};

void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  std::string p = path;
  const std::string bytes = read_file(c.package);
  if (p.rfind("/api/updates/", 0) == 0) {
    say("ASKED", {{"ms", since_start()}});
    json release = {{"version", "0.2.0"},
                    {"notes", ""},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"url", c.release_base + "/pkg/" + fs::path(c.package).filename().string()},
                    {"signature", base64(read_file(c.package + ".sig"))}};
    std::string body = release.dump();
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
    return;
  }
  // The package is asked for as bytes; anything else gets no package.
  const char* accept = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Accept");
  // The answer is 406 unless Accept is exactly application/octet-stream, so a download without
  // that header gets no package.
  if (!accept || std::string(accept) != "application/octet-stream") {
    soup_server_message_set_status(msg, 406, nullptr);
    return;
  }
  auto* headers = soup_server_message_get_response_headers(msg);
  auto* body = soup_server_message_get_response_body(msg);
  soup_server_message_set_status(msg, 200, nullptr);
  soup_message_headers_set_content_type(headers, "application/octet-stream", nullptr);
  if (c.serve == "chunked") {
    // In "chunked" mode, the whole package goes out in 40000-byte pieces with no Content-Length,
    // so the client has no total to compute a percentage from.
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    for (std::size_t at = 0; at < bytes.size(); at += 40000)
      soup_message_body_append(body, SOUP_MEMORY_COPY, bytes.data() + at,
                               std::min<std::size_t>(40000, bytes.size() - at));
    soup_message_body_complete(body);
    return;
  }
  // In "slow" mode, the length is announced first and the body is not accumulated. The message is
  // paused so each timer tick releases one more part.
  soup_message_headers_set_content_length(headers, static_cast<goffset>(bytes.size()));
  soup_message_body_set_accumulate(body, FALSE);
  // The state is kept on the heap because it outlives this handler, and the timer deletes it after
  // the last part.
  auto* slow = new Slow{msg, bytes};
  soup_server_message_pause(msg);
  g_timeout_add(
      100,
      [](gpointer d) -> gboolean {
        auto* s = static_cast<Slow*>(d);
        auto* b = soup_server_message_get_response_body(s->msg);
        // Each tick sends size/200 + 1 bytes: for 3 MiB that is 15729 bytes, so 200 ticks of 100
        // ms take about 20 s.
        std::size_t n = std::min<std::size_t>(s->bytes.size() / 200 + 1, s->bytes.size() - s->at);
        soup_message_body_append(b, SOUP_MEMORY_COPY, s->bytes.data() + s->at, n);
        s->at += n;
        bool done = s->at >= s->bytes.size();
        if (done) {
          soup_message_body_complete(b);
          say("SERVED", {{"ms", since_start()}});
        }
        // Unpausing after each append lets libsoup write the new part, and on the last tick it
        // happens before the state is freed.
        soup_server_message_unpause(s->msg);
        if (done) delete s;
        return done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      slow);
}

std::string env(const char* name) {
  return std::getenv(name) ?: "";
}

// Runs in the re-executed binary. It reads its setup from the UPDATE_TEST_* variables and, when
// UPDATE_TEST_SERVE is set, starts its own release server on a free loopback port. It then builds
// the app with the test's endpoint, key and installer and runs it. It exits with 3 if its server
// can't listen and 4 if the app can't be built, and aborts if run returns.
[[noreturn]] void child_main() {
  std::stringstream plan(env("UPDATE_TEST_PLAN"));
  // The plan is comma-separated: "ok,ok" answers the question and then the notice.
  for (std::string a; std::getline(plan, a, ',');) c.plan.push_back(a);
  c.close_when = env("UPDATE_TEST_CLOSE");
  c.remove_on_prompt = env("UPDATE_TEST_REMOVE_ON_PROMPT");
  c.package = env("UPDATE_TEST_PACKAGE");
  c.serve = env("UPDATE_TEST_SERVE");

  std::string endpoint = env("UPDATE_TEST_ENDPOINT");
  if (!c.serve.empty()) {
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, serve, nullptr, nullptr);
    GError* err = nullptr;
    // Port 0 lets the system pick a free port, which is read back from the server's URI.
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) std::exit(3);
    GSList* uris = soup_server_get_uris(server);
    c.release_base = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (!env("UPDATE_TEST_VIA_PROXY").empty()) {
      // The server stands in for the system's proxy: a host that resolves nowhere is only
      // reachable through it.
      setenv("http_proxy", c.release_base.c_str(), 1);
      unsetenv("no_proxy");
      unsetenv("NO_PROXY");
      // A .invalid host never resolves, so the download can only succeed through the proxy set
      // above.
      c.release_base = "http://updates.norvela.invalid";
    }
    endpoint = c.release_base + "/api/updates/{{target}}/{{arch}}/{{current_version}}";
  }

  // Being static, the table lives for the whole run of the app whose context is built from it.
  static auto table = make_test_table({{"/index.html", "<!doctype html><title>page</title><p>page</p>"}});
  norvela::shell::Context ctx = norvela::generated_context(table->table);
  // The build's own settings, with the test's endpoint, key and installer stand-in.
  ctx.config.updater.endpoints = {endpoint};
  ctx.config.updater.pubkey = env("UPDATE_TEST_PUBKEY");
  ctx.config.updater.installer = {env("UPDATE_TEST_INSTALLER"), "--package", "{package}"};

  norvela::shell::Builder builder(norvela::shell::make_invoke_key());
  builder.service(std::make_unique<norvela::shell::OpenerService>());
  builder.service(std::make_unique<norvela::shell::DialogService>());
  builder.invoke_handler(norvela::invoke_handler);
  builder.setup(norvela::setup_hook);
  auto app = std::move(builder).build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "child: %s\n", app.error.c_str());
    std::exit(4);
  }
  when_main_window(found_window, false);
  (*app.value)->run();
  std::abort();
}

// ---------------------------------------------------------------------------------------
// The tests.

struct Line {
  std::string kind;
  json value;
  Clock::time_point when;
};

// Gathers everything one child run produced: its exit state, the raw output, the parsed report
// lines with their arrival times, and the stderr chunks with their times. The test uses these to
// check the order of events.
struct ChildRun {
  int exit_code = -1;
  bool timed_out = false;
  std::string out, err;
  std::vector<Line> lines;
  std::vector<std::pair<Clock::time_point, std::string>> err_chunks;
  std::map<std::string, Clock::time_point> first_seen;  // kind → when its first line arrived
  Clock::time_point ended;

  std::vector<json> all(const std::string& kind) const {
    std::vector<json> out;
    for (const auto& l : lines)
      if (l.kind == kind) out.push_back(l.value);
    return out;
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& t : all("TITLE")) out.push_back(t["title"]);
    return out;
  }
  // Picks out the program's lines for a skipped update check, which the tests count: none on
  // success and one for each failure.
  std::vector<std::string> skipped_lines() const {
    std::vector<std::string> out;
    std::stringstream ss(err);
    for (std::string l; std::getline(ss, l);)
      if (l.rfind("update check skipped: ", 0) == 0) out.push_back(l);
    return out;
  }
};

const char* const kQuestion =
    "Norvela 0.2.0 is ready.\n\nUpdate now? It downloads in the background, then Norvela restarts. Your scripts and "
    "recordings are kept.";
const char* const kNotice =
    "The update couldn’t be installed. Norvela will try again next time you open it.\n\nYou can also get the newest "
    "version from norvela.app/download.";

class UpdateWindowTest : public ::testing::Test {
 protected:
  // home_ refers to temp_'s path, which works only because temp_ is declared first and members are
  // initialised in declaration order.
  norvela::testing::TempDir temp_{"update-test"};
  const fs::path& home_ = temp_.path();
  void SetUp() override {
    keys_ = make_keys(home_ / "keys", "maker");
    // A stand-in installer: records its arguments, its folder's mode and a copy of the package.
    installer_ = home_ / "bin" / "installer";
    // The script writes its arguments one per line, then the octal mode of the package's folder,
    // and copies the package to installer.log.pkg. It renames the log into place only at the end,
    // so a reader never sees half a record.
    write_file(installer_, "#!/bin/sh\nlog=\"" + (home_ / "installer.log").string() +
                               "\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$log.tmp\"\n"
                               "eval last=\\${$#}\nstat -c %a \"$(dirname \"$last\")\" >> \"$log.tmp\"\n"
                               "cp \"$last\" \"$log.pkg\"\nmv \"$log.tmp\" \"$log\"\n");
    fs::permissions(installer_, fs::perms::owner_all);
    fs::create_directories(home_ / "tmp");
    // Sizeable and not compressible, so the download comes in many chunks.
    std::mt19937 rng(7);
    // The package is 3 MiB of bytes from a fixed seed: the same on every run, and not
    // compressible.
    package_.resize(3 << 20);
    for (auto& ch : package_) ch = static_cast<char>(rng());
  }
  void TearDown() override {
    // Stops the API server if this test started one and reaps it, so no server outlives its test.
    if (server_pid_ > 0) {
      kill(server_pid_, SIGTERM);
      waitpid(server_pid_, nullptr, 0);
    }
  }

  fs::path releases() const { return home_ / "releases"; }
  // Builds releases/<version>/<target>-<arch>, the layout the API server reads through
  // NORVELA_RELEASES.
  fs::path platform_dir(const std::string& version) const {
    return releases() / version /
           (std::string(norvela::updater::current_target()) + "-" + std::string(norvela::updater::current_arch()));
  }

  // Puts a signed package of the given version into the releases folder.
  fs::path publish(const std::string& version, const std::string& bytes, const std::string& trusted,
                   const KeyPair& keys) {
    fs::path pkg = platform_dir(version) / ("norvela_" + version + "_amd64.deb");
    write_file(pkg, bytes);
    EXPECT_EQ(sign(keys, pkg, trusted), 0);
    write_file(releases() / version / "notes.txt", "Notes for " + version);
    return pkg;
  }

  // The API server over the releases folder; its base address.
  std::string start_server() {
    // Forks the built server with a system-chosen loopback port and with its database and releases
    // folder in the test home. It then reads the server's output for up to 20 s until the first
    // line, which must name the listening address. An empty result means the server isn't built or
    // no address came, and NEED_SERVER turns that into a skipped test.
    if (!fs::exists(NORVELA_SERVER_EXE)) return {};
    int out[2];
    if (pipe(out) != 0) return {};
    server_pid_ = fork();
    if (server_pid_ == 0) {
      dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(out[0]);
      setenv("NORVELA_LISTEN", "127.0.0.1:0", 1);
      setenv("NORVELA_DB", (home_ / "server.db").c_str(), 1);
      setenv("NORVELA_RELEASES", releases().c_str(), 1);
      // Removing these keeps settings from the parent's environment away from the server.
      unsetenv("NORVELA_CONFIG");
      unsetenv("NORVELA_PUBLIC_BASE");
      execl(NORVELA_SERVER_EXE, "norvela-server", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string got;
    pollfd fd{out[0], POLLIN, 0};
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (got.find('\n') == std::string::npos && Clock::now() < deadline) {
      // The 200 ms poll timeout makes the loop recheck the deadline even when nothing arrives.
      if (poll(&fd, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    std::smatch m;
    if (!std::regex_search(got, m, std::regex("listening on (http://[0-9.]+:[0-9]+)"))) return {};
    return m[1];
  }

  std::string endpoint(const std::string& base) const {
    return base + "/api/updates/{{target}}/{{arch}}/{{current_version}}";
  }

  ChildRun start(std::map<std::string, std::string> env, int timeout_s = 90) {
    ChildRun run;
    ChildStart child;
    // /proc/self/exe is this binary's own path, so the child runs the same build with
    // --update-child.
    child.argv = {fs::read_symlink("/proc/self/exe").string(), "--update-child"};
    child.timeout_s = timeout_s;
    child.env = home_env(home_);
    child.env.insert(child.env.end(), {{"TMPDIR", (home_ / "tmp").string()},
                                       // Loopback goes direct even where a proxy is set for the machine.
                                       {"no_proxy", "127.0.0.1,localhost"},
                                       {"NO_PROXY", "127.0.0.1,localhost"},
                                       {"UPDATE_TEST_PUBKEY", keys_.wrapped()},
                                       {"UPDATE_TEST_INSTALLER", installer_.string()}});
    // The caller's variables are appended after the defaults set above.
    for (const auto& [k, v] : env) child.env.emplace_back(k, v);
    child.on_err_chunk = [&run](const std::string& chunk) { run.err_chunks.emplace_back(Clock::now(), chunk); };
    // Lines with no space, or with text after it that isn't valid JSON, are dropped. first_seen
    // keeps only the first arrival of each kind because emplace does not overwrite.
    child.on_out_line = [&run](const std::string& line) {
      auto sp = line.find(' ');
      if (sp == std::string::npos) return;
      json v = json::parse(line.substr(sp + 1), nullptr, false);
      if (v.is_discarded()) return;
      std::string kind = line.substr(0, sp);
      run.first_seen.emplace(kind, Clock::now());
      run.lines.push_back({kind, v, Clock::now()});
    };
    // run_child returns when the child ends or the timeout passes, and the callbacks above fill
    // run as output arrives.
    auto done = run_child(child);
    run.ended = Clock::now();
    run.exit_code = done.exit_code;
    run.timed_out = done.timed_out;
    run.out = std::move(done.out);
    run.err = std::move(done.err);
    return run;
  }

  static std::string describe(const ChildRun& r) {
    return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" +
           r.out.substr(0, 6000) + "\nstderr:\n" + r.err.substr(0, 4000);
  }

  // The installer stand-in's record, once it has run (it outlives the program).
  std::vector<std::string> installer_log(int wait_ms = 5000) const {
    // Polls every 50 ms, up to wait_ms, because the installer may finish after the program. A log
    // that never appears reads as empty and gives no lines.
    const fs::path log = home_ / "installer.log";
    for (int waited = 0; !fs::exists(log) && waited < wait_ms; waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> lines;
    std::stringstream ss(read_file(log));
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }

  // An accepted update must show exactly one modal two-button question after the 4-second wait,
  // and no skipped-check line. With titles, they must form a strictly rising series of percentages
  // ending at 100. Without, there must be none. The installer must then record "--package", a path
  // in a private folder under tmp, mode 700 and the exact package bytes.
  void expect_accepted(const ChildRun& r, bool with_titles) {
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    auto dialogs = r.all("DIALOG");
    ASSERT_EQ(dialogs.size(), 1u) << describe(r);
    EXPECT_EQ(dialogs[0]["text"], kQuestion);
    EXPECT_EQ(dialogs[0]["title"], "Update Norvela");
    EXPECT_EQ(dialogs[0]["kind"], "info");
    EXPECT_EQ(dialogs[0]["ok"], "Update now");
    EXPECT_EQ(dialogs[0]["cancel"], "Later");
    EXPECT_EQ(dialogs[0]["buttons"], 2);
    EXPECT_TRUE(dialogs[0]["modal"].get<bool>());
    EXPECT_GE(dialogs[0]["ms"].get<long>(), 4000) << "asked only after the 4-second wait";
    EXPECT_TRUE(r.skipped_lines().empty()) << r.err;

    auto titles = r.titles();
    if (with_titles) {
      ASSERT_GE(titles.size(), 2u) << describe(r);
      EXPECT_LE(titles.size(), 101u);
      long previous = -1;
      const std::regex pattern("Norvela · updating ([0-9]+)%");
      for (const auto& t : titles) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(t, m, pattern)) << t;
        long p = std::stol(m[1]);
        EXPECT_GT(p, previous) << "each percent once, rising";
        previous = p;
      }
      EXPECT_EQ(previous, 100);
    } else {
      EXPECT_TRUE(titles.empty()) << describe(r);
    }

    auto log = installer_log();
    ASSERT_EQ(log.size(), 3u) << "installer not started\n" << describe(r);
    EXPECT_EQ(log[0], "--package");
    const fs::path pkg = log[1];
    EXPECT_EQ(pkg.filename(), "norvela_0.2.0_amd64.deb");
    EXPECT_EQ(pkg.parent_path().parent_path(), home_ / "tmp") << "a private folder in the temporary folder";
    EXPECT_EQ(log[2], "700") << "the package's folder is private";
    EXPECT_TRUE(read_file(home_ / "installer.log.pkg") == package_) << "the installer gets the verified bytes";
  }

  // A refused update must show the question, then a one-button warning notice, and end with the
  // title back to the plain name. There must be exactly one skipped-check line, containing
  // error_part and written after the notice, and the installer must never have run.
  void expect_failed(const ChildRun& r, const std::string& error_part) {
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    auto dialogs = r.all("DIALOG");
    ASSERT_EQ(dialogs.size(), 2u) << describe(r);
    EXPECT_EQ(dialogs[0]["text"], kQuestion);
    EXPECT_EQ(dialogs[1]["text"], kNotice);
    EXPECT_EQ(dialogs[1]["title"], "Update Norvela");
    EXPECT_EQ(dialogs[1]["kind"], "warning");
    EXPECT_EQ(dialogs[1]["buttons"], 1);
    auto titles = r.titles();
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.back(), "Norvela");
    auto lines = r.skipped_lines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(error_part), std::string::npos) << lines[0];
    // The line follows the notice's answer.
    Clock::time_point notice_seen{};
    // This keeps the last DIALOG's time, which is the notice's.
    for (const auto& l : r.lines)
      if (l.kind == "DIALOG") notice_seen = l.when;
    for (const auto& [when, chunk] : r.err_chunks)
      if (chunk.find("update check skipped") != std::string::npos) EXPECT_GE(when, notice_seen);
    EXPECT_FALSE(fs::exists(home_ / "installer.log"));
  }

  KeyPair keys_;
  fs::path installer_;
  std::string package_;
  pid_t server_pid_ = -1;
};

// Declares base and skips the test when no server address came back.
#define NEED_SERVER(base)            \
  std::string base = start_server(); \
  if (base.empty()) GTEST_SKIP() << "norvela-server isn't built: " << NORVELA_SERVER_EXE

TEST_F(UpdateWindowTest, AcceptedUpdateShowsProgressVerifiesAndStartsTheInstaller) {
  // An older 0.1.5 release sits beside the new one, and the question must still be for 0.2.0.
  publish("0.1.5", "an older package", "version:0.1.5", keys_);
  // 0.2.0's trusted comment carries a file: tag beside the version.
  write_file(platform_dir("0.2.0") / "norvela_0.2.0_amd64.deb", package_);
  ASSERT_EQ(
      sign(keys_, platform_dir("0.2.0") / "norvela_0.2.0_amd64.deb", "version:0.2.0\tfile:norvela_0.2.0_amd64.deb"), 0);
  NEED_SERVER(base);
  ChildRun r = start({{"UPDATE_TEST_ENDPOINT", endpoint(base)}, {"UPDATE_TEST_PLAN", "ok"}});
  expect_accepted(r, true);
}

TEST_F(UpdateWindowTest, ASlowDownloadShowsEachPercentUntilTheInstallerTakesOver) {
  // The stand-in server sends the package in 200 steps, 100 ms apart: every whole percent comes
  // up, however long the machine takes, and the program ends only through the installer.
  fs::path pkg = home_ / "pkg" / "norvela_0.2.0_amd64.deb";
  write_file(pkg, package_);
  ASSERT_EQ(sign(keys_, pkg, "version:0.2.0"), 0);
  ChildRun r =
      start({{"UPDATE_TEST_SERVE", "slow"}, {"UPDATE_TEST_PACKAGE", pkg.string()}, {"UPDATE_TEST_PLAN", "ok"}});
  expect_accepted(r, true);
  EXPECT_EQ(r.titles().size(), 101u) << describe(r);
  EXPECT_TRUE(r.all("CLOSE").empty()) << describe(r);
}

TEST_F(UpdateWindowTest, ThroughTheSystemProxyWithoutALengthThereIsNoPercentageAndItStillInstalls) {
  fs::path pkg = home_ / "pkg" / "norvela_0.2.0_amd64.deb";
  write_file(pkg, package_);
  ASSERT_EQ(sign(keys_, pkg, "version:0.2.0"), 0);
  ChildRun r = start({{"UPDATE_TEST_SERVE", "chunked"},
                      {"UPDATE_TEST_VIA_PROXY", "1"},
                      {"UPDATE_TEST_PACKAGE", pkg.string()},
                      {"UPDATE_TEST_PLAN", "ok"}});
  // false: with no Content-Length, no percentage title may appear.
  expect_accepted(r, false);
}

TEST_F(UpdateWindowTest, LaterOrClosingTheQuestionStoresNothingAndTheNextStartAsksAgain) {
  publish("0.2.0", package_, "version:0.2.0", keys_);
  NEED_SERVER(base);
  // Lists the test home without the web data, cache and server database, which are left out of the
  // comparison.
  auto files = [this] {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home_)) {
      auto rel = fs::relative(e.path(), home_).string();
      if (rel.rfind("webdata", 0) == 0 || rel.rfind("cache", 0) == 0 || rel.rfind("server.db", 0) == 0) continue;
      out.insert(rel);
    }
    return out;
  };
  fs::create_directories(home_ / "tmp");
  const auto before = files();
  // Three starts in a row must each ask again, which shows that no answer was stored.
  for (const char* answer : {"cancel", "close", "cancel"}) {
    ChildRun r = start({{"UPDATE_TEST_ENDPOINT", endpoint(base)}, {"UPDATE_TEST_PLAN", answer}});
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    auto dialogs = r.all("DIALOG");
    ASSERT_EQ(dialogs.size(), 1u) << answer << "\n" << describe(r);
    EXPECT_EQ(dialogs[0]["text"], kQuestion);
    EXPECT_GE(dialogs[0]["ms"].get<long>(), 4000);
    EXPECT_TRUE(r.titles().empty()) << describe(r);
    EXPECT_TRUE(r.skipped_lines().empty()) << r.err;
    EXPECT_EQ(files(), before) << "nothing is stored";
  }
  EXPECT_FALSE(fs::exists(home_ / "installer.log"));
}

TEST_F(UpdateWindowTest, NoUpdateOrAFailedCheckShowsNothing) {
  NEED_SERVER(base);  // no releases: 204
  struct Case {
    std::string endpoint;
    std::string line;  // the error line's text, or empty for none
  };
  // The three cases are a 204 with no line, a wrong path giving 404, and port 9 on loopback, where
  // nothing is expected to listen.
  const std::vector<Case> cases = {
      {endpoint(base), ""},
      {base + "/api/nowhere/{{target}}/{{arch}}/{{current_version}}", "status 404"},
      {"http://127.0.0.1:9/api/updates/{{target}}/{{arch}}/{{current_version}}", "couldn’t be reached"},
  };
  for (const auto& c : cases) {
    // "quiet" closes the window after 6.5 s, since no dialog will come to end the run.
    ChildRun r = start({{"UPDATE_TEST_ENDPOINT", c.endpoint}, {"UPDATE_TEST_CLOSE", "quiet"}});
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(r.all("DIALOG").empty()) << describe(r);
    EXPECT_TRUE(r.titles().empty()) << describe(r);
    auto lines = r.skipped_lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << r.err;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.endpoint << "\n" << r.err;
      EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
  }
}

TEST_F(UpdateWindowTest, TamperedPackageIsRefused) {
  fs::path pkg = publish("0.2.0", package_, "version:0.2.0", keys_);
  std::string bad = package_;
  // Flipping one bit in the middle keeps the size and the signature file, so only verification can
  // catch it.
  bad[bad.size() / 2] ^= 1;
  write_file(pkg, bad);
  NEED_SERVER(base);
  // "ok,ok" means yes to the question, then OK on the failure notice.
  expect_failed(start({{"UPDATE_TEST_ENDPOINT", endpoint(base)}, {"UPDATE_TEST_PLAN", "ok,ok"}}), "signature");
}

TEST_F(UpdateWindowTest, PackageSignedWithAnotherKeyIsRefused) {
  KeyPair other = make_keys(home_ / "keys", "other");
  publish("0.2.0", package_, "version:0.2.0", other);
  NEED_SERVER(base);
  expect_failed(start({{"UPDATE_TEST_ENDPOINT", endpoint(base)}, {"UPDATE_TEST_PLAN", "ok,ok"}}), "different key");
}

TEST_F(UpdateWindowTest, ReplayedOlderPackageIsRefused) {
  // The genuine 0.1.5 package and its signature, put up again as 0.2.0.
  fs::path old = publish("0.1.5", package_, "version:0.1.5", keys_);
  // The file name is unchanged under 0.2.0, and 0.1.5's signature is copied with it.
  fs::path replay = platform_dir("0.2.0") / old.filename();
  fs::create_directories(replay.parent_path());
  fs::copy_file(old, replay);
  fs::copy_file(old.string() + ".sig", replay.string() + ".sig");
  NEED_SERVER(base);
  expect_failed(start({{"UPDATE_TEST_ENDPOINT", endpoint(base)}, {"UPDATE_TEST_PLAN", "ok,ok"}}),
                "signed for version 0.1.5, not 0.2.0");
}

TEST_F(UpdateWindowTest, MissingPackageIsRefused) {
  fs::path pkg = publish("0.2.0", package_, "version:0.2.0", keys_);
  NEED_SERVER(base);
  // Gone between the check and the download: the server answers 404.
  expect_failed(start({{"UPDATE_TEST_ENDPOINT", endpoint(base)},
                       {"UPDATE_TEST_PLAN", "ok,ok"},
                       {"UPDATE_TEST_REMOVE_ON_PROMPT", pkg.string()}}),
                "Download request failed with status: 404");
}

TEST_F(UpdateWindowTest, AnInstallerThatCannotStartIsReported) {
  publish("0.2.0", package_, "version:0.2.0", keys_);
  NEED_SERVER(base);
  expect_failed(start({{"UPDATE_TEST_ENDPOINT", endpoint(base)},
                       {"UPDATE_TEST_PLAN", "ok,ok"},
                       {"UPDATE_TEST_INSTALLER", (home_ / "bin" / "no-such-installer").string()}}),
                "the installer couldn’t be started");
}

TEST_F(UpdateWindowTest, ClosingTheWindowDuringTheWaitEndsTheProgram) {
  fs::path pkg = home_ / "pkg" / "norvela_0.2.0_amd64.deb";
  write_file(pkg, package_);
  ASSERT_EQ(sign(keys_, pkg, "version:0.2.0"), 0);
  // The window closes half a second after it shows; a machine so loaded that this comes
  // after the wait is over can't show anything, so that start is tried again.
  ChildRun r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = start({{"UPDATE_TEST_SERVE", "slow"}, {"UPDATE_TEST_PACKAGE", pkg.string()}, {"UPDATE_TEST_CLOSE", "wait"}});
    ASSERT_FALSE(r.timed_out) << describe(r);
    // Exactly one CLOSE is required. A close at 3500 ms or later counts as missing the wait, and
    // the start is repeated, up to three times.
    ASSERT_EQ(r.all("CLOSE").size(), 1u) << describe(r);
    if (r.all("CLOSE")[0]["ms"].get<long>() < 3500) break;
  }
  EXPECT_LT(r.all("CLOSE")[0]["ms"].get<long>(), 3500) << "the window never closed within the wait";
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  // Ended then and there: the release server was never asked, and no question came up.
  EXPECT_TRUE(r.all("ASKED").empty()) << describe(r);
  EXPECT_TRUE(r.all("DIALOG").empty());
  // The program must end within 30 s of the close.
  EXPECT_LT(r.ended - r.first_seen.at("CLOSE"), std::chrono::seconds(30));
  EXPECT_TRUE(r.err.find("update check skipped") == std::string::npos) << r.err;
}

TEST_F(UpdateWindowTest, ClosingTheWindowDuringTheDownloadEndsTheProgram) {
  fs::path pkg = home_ / "pkg" / "norvela_0.2.0_amd64.deb";
  write_file(pkg, package_);
  ASSERT_EQ(sign(keys_, pkg, "version:0.2.0"), 0);
  ChildRun r = start({{"UPDATE_TEST_SERVE", "slow"},
                      {"UPDATE_TEST_PACKAGE", pkg.string()},
                      {"UPDATE_TEST_PLAN", "ok"},
                      {"UPDATE_TEST_CLOSE", "download"}});
  ASSERT_FALSE(r.timed_out) << describe(r);
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  ASSERT_EQ(r.all("CLOSE").size(), 1u) << describe(r);
  // Ended without taking the rest of the download: the paced server (20 s for the whole
  // package) never finished sending it.
  EXPECT_TRUE(r.all("SERVED").empty()) << describe(r);
  EXPECT_LT(r.ended - r.first_seen.at("CLOSE"), std::chrono::seconds(30));
  // Only the question came up: it was answered yes, and the close came before any notice.
  EXPECT_EQ(r.all("DIALOG").size(), 1u);
  EXPECT_TRUE(r.err.find("update check skipped") == std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home_ / "installer.log"));
  // Nothing of the download was left on disk.
  EXPECT_TRUE(!fs::exists(home_ / "tmp") || fs::is_empty(home_ / "tmp"));
}

}  // namespace

int main(int argc, char** argv) {
  // The same binary is both test runner and child. child_main never returns, so gtest is never set
  // up in the child.
  if (argc >= 2 && std::string(argv[1]) == "--update-child") child_main();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
