// The real window with no network at all: the embedded web application, started in a
// network namespace of its own that has only loopback, opens the desk's editor and the
// reader's prompter, since every file the page loads comes from the host's own table.
// Each start runs this binary again as a child and prints one "RESULT {json}".
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "host.hpp"
#include "window_harness.hpp"

namespace fs = std::filesystem;
using norvela::json;

namespace {

// ---------------------------------------------------------------------------------------
// The child.

norvela::testing::PageChild g;

// A desk script, stored as an earlier visit would have left it.
const char* const kSeedJs = R"JS(
const now = Date.now();
localStorage.setItem('norvela.desk.scripts', JSON.stringify([{
  id: 's1', title: 'Field notes', folder: '', tags: [], createdAt: now, updatedAt: now,
  body: 'Welcome to the show.\n\nTonight there is no network.',
}]));
return true;
)JS";

// From the library: the editor, then the prompter, each reached inside the page.
const char* const kOpenJs = R"JS(
const go = (path) => { history.pushState(null, '', path); dispatchEvent(new PopStateEvent('popstate')); };
const text = () => document.body.innerText;
const out = {};
// Plain http goes through the host's own server (it answers any host), so the way out is
// tried over https.
try {
  await fetch('https://example.com/', { mode: 'no-cors', cache: 'no-store' });
  out.outside = 'reached';
} catch (e) {
  out.outside = 'unreachable';
}
await until('the library', () => [...document.querySelectorAll('.dk-card-title')].some((e) => e.textContent.includes('Field notes')));
go('/app/script/s1');
const body = await until('the editor', () => document.querySelector('textarea[aria-label="Script"]'));
out.editor = body.value;
out.status = await until('the save status', () =>
  [...document.querySelectorAll('span, div')].map((e) => e.textContent).find((t) => t === 'Saved on this computer'));
go('/prompter/play/tablet-sample');
await until('the prompter', () => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start'));
out.words = document.querySelectorAll('.pr-w').length;
out.path = location.pathname;
out.calm = text().includes('This screen needs a connection once');
out.crash = text().includes('This screen hit a problem.');
return out;
)JS";

void found_window(GtkWindow* window, WebKitWebView* view) {
  g.attach(window, view);
  g.run_js(kSeedJs, json::object(), [](json seeded) {
    if (seeded != true) return g.finish({{"child_error", "seeding failed: " + seeded.dump()}});
    g.load_then("/app", [] { g.run_js(kOpenJs, {{"timeoutMs", 60000}}, [](json out) { g.finish(out); }); });
  });
}

[[noreturn]] void child_main() {
  norvela::testing::when_main_window(found_window, true);
  norvela::run_with(norvela::asset_table());
}

// ---------------------------------------------------------------------------------------
// The test.

class OfflineWindowTest : public ::testing::Test {
 protected:
  norvela::testing::TempDir temp_{"offline-window-test"};
  const fs::path& home_ = temp_.path();
};

TEST_F(OfflineWindowTest, EditorAndPrompterOpenWithTheNetworkOff) {
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespaces here";
  norvela::testing::ChildStart child;
  // Only loopback inside: no name lookups and no route out.
  child.exe = "/usr/bin/unshare";
  child.argv = {"unshare",
                "-n",
                "--",
                "/bin/sh",
                "-c",
                "ip link set lo up && exec \"$0\" --child",
                fs::read_symlink("/proc/self/exe").string()};
  child.env = norvela::testing::home_env(home_);
  child.timeout_s = 120;
  auto done = norvela::testing::run_child(child);
  ASSERT_FALSE(done.timed_out) << done.err;
  json res = norvela::testing::result_line(done.out);
  ASSERT_TRUE(res.is_object()) << "no result; exit " << done.exit_code << "\n" << done.err;
  ASSERT_FALSE(res.contains("child_error")) << res["child_error"] << "\n" << done.err;
  EXPECT_EQ(res["outside"], "unreachable");
  EXPECT_EQ(res["editor"], "Welcome to the show.\n\nTonight there is no network.");
  EXPECT_EQ(res["status"], "Saved on this computer");
  EXPECT_EQ(res["path"], "/prompter/play/tablet-sample");
  EXPECT_GT(res["words"].get<int>(), 100);
  EXPECT_EQ(res["calm"], false);
  EXPECT_EQ(res["crash"], false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") child_main();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
