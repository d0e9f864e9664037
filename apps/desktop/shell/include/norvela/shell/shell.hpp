#pragma once
// A thin desktop web-view application shell: builder, invoke bridge with a per-start key,
// per-window page permissions, the app origin serving the asset table, a navigation hook,
// native message dialogs and an opener. The interface is platform-neutral; the GTK 3 +
// WebKitGTK backend lives in shell/src/gtk.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvela/asset_table.hpp"
#include "norvela/shell/outcome.hpp"

namespace norvela::shell {

using json = nlohmann::json;

// The page's own origin: an http host under ".localhost", served by the shell.
inline constexpr std::string_view kAppHost = "norvela.localhost";
inline constexpr std::string_view kAppOrigin = "http://norvela.localhost";
// The shell's own app and asset schemes (the page never needs them, navigation allows them).
inline constexpr std::string_view kAppScheme = "norvela";
inline constexpr std::string_view kAssetScheme = "asset";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static std::optional<SemVer> parse(std::string_view text);
  std::string str() const;
};

struct PackageInfo {
  std::string product_name;
  SemVer version;
  std::string package_name;
  std::string description;
  std::string identifier;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::vector<std::string> installer;  // the installer's argument vector ("{package}": the package's path)
};

struct AppConfig {
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  UpdaterConfig updater;
  std::string api_base;        // the API server's base address; its host bypasses the app proxy
  std::string installer_kind;  // the package kind the self-updater installs
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the page of a window may call: shell commands ("plugin:<group>|<name>") by name,
// for pages of one origin, in windows with the given labels. Program commands need no grant.
struct Grant {
  std::set<std::string> windows;
  std::string origin;
  std::set<std::string> commands;
  std::vector<std::string> opener_scope;  // glob patterns: "mailto:*", "https://*", ...
};

struct Context {
  PackageInfo package;
  AppConfig config;
  std::optional<Icon> default_icon;
  std::map<std::string, std::string> permission_descriptions;
  Grant grant;
  const AssetTable* assets = nullptr;
};

// The bridge's reply to the page: a JSON value, or a plain sentence. Made only by the
// bridge, from a command's Outcome.
struct CommandReply {
  bool ok = true;
  json value;
  std::string error;
  static CommandReply success(json v) { return {true, std::move(v), {}}; }
  static CommandReply failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

class App;

// Answers a program command; nothing means "not mine" and the shell answers instead.
using InvokeHandler = std::function<std::optional<Outcome<json>>(App&, const std::string& cmd, const json& args)>;
// Runs once when the event loop is ready; a failure ends the program.
using SetupHook = std::function<Outcome<void>(App&)>;
// Called before each top-level navigation of a window: true allows it.
using NavigationHandler = std::function<bool(const std::string& url)>;

struct WindowConfig {
  std::string label;
  std::string url;  // a path on the app origin ("index.html") or a full address
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool center = false;
  // The top-level page's navigations (and those of other windows): true allows it. It may
  // hand a refused address on; it is never asked about a subframe's navigation.
  NavigationHandler on_navigation;
  // Which addresses a document of any frame may come from, with the same rule as a content
  // rule list (JSON) that the web view holds every frame's document loads to. A subframe's
  // refused load is dropped quietly; the top page's goes to on_navigation.
  std::function<bool(const std::string& url)> allows;
  std::string frame_rules;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::string title() const = 0;
  // Safe from any thread: off the main thread the change is handed to it.
  virtual void set_title(const std::string& title) = 0;
  virtual std::pair<int, int> inner_size() const = 0;
  // Brings the window to the front of the desktop, out of the dock if it was minimised.
  virtual void present() = 0;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::string ok_label;      // empty: the default acknowledgement button
  std::string cancel_label;  // empty: no second button
};

// Services registered on the builder, in order.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  // Script injected at document start into pages of the app origin.
  virtual std::string page_script() const { return {}; }
};

class OpenerService : public Service {
 public:
  std::string name() const override { return "opener"; }
  std::string page_script() const override;
};

class DialogService : public Service {
 public:
  std::string name() const override { return "dialog"; }
};

class App {
 public:
  virtual ~App() = default;
  virtual const Context& context() const = 0;
  virtual const std::string& invoke_key() const = 0;
  virtual bool has_service(std::string_view name) const = 0;
  // Services registered later (the self-updater) keep their state here.
  virtual void manage(std::string name, std::shared_ptr<void> state) = 0;
  virtual std::shared_ptr<void> managed(std::string_view name) const = 0;

  virtual Outcome<void> create_window(const WindowConfig& config) = 0;
  virtual Window* window(std::string_view label) = 0;

  // Opener: the system's default handler for an address (scope-checked), the file manager.
  virtual Outcome<void> open_url(const std::string& url) = 0;
  virtual Outcome<void> reveal_item(const std::string& path) = 0;

  // Shows a modal message dialog and blocks until answered. From the main thread the
  // loop keeps running meanwhile; from another thread the dialog is handed to the main
  // thread. True when the affirmative button was chosen.
  virtual bool show_message(const MessageDialog& dialog) = 0;

  // Runs fn on the main thread (from any thread), without waiting.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Hands the main thread to the event loop; the process ends when the last window closes.
  [[noreturn]] virtual void run() = 0;
  // Ends the loop and then the process with this code; safe from any thread.
  virtual void exit(int code) = 0;
};

class Builder {
 public:
  explicit Builder(std::string invoke_key);
  Builder& service(std::unique_ptr<Service> service);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);

  // Creates the event loop, the invoke bridge and the services' state. A failure says why
  // ("no display", ...).
  Outcome<std::unique_ptr<App>> build(Context context) &&;

  // For backends.
  std::string key;
  std::vector<std::unique_ptr<Service>> services;
  InvokeHandler handler;
  SetupHook setup_hook;
};

// Glob match with "*" only, as the opener's scope uses it.
bool glob_match(std::string_view pattern, std::string_view text);
// Whether the opener may open the address (its scope of the page's grant).
bool in_opener_scope(const Context& context, std::string_view url);
// The address's origin ("scheme://host[:port]"), lower-cased; empty if it has none.
std::string url_origin(std::string_view url);

}  // namespace norvela::shell
