// GTK 3 + WebKitGTK 4.1 backend of the shell.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "norvela/shell/bridge.hpp"
#include "norvela/shell/downloads.hpp"
#include "norvela/shell/gtk.hpp"
#include "norvela/shell/shell.hpp"
#include "page_watch.hpp"

namespace norvela::shell::gtk {
namespace {

bool on_main_thread() {
  return static_cast<pid_t>(gettid()) == getpid();
}

std::string address_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(url.substr(0, colon));
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

class GtkApp;

// ---- downloads: to the desktop's downloads folder, never over a file already there. The page
// hears of each one, saved or not, with the address it downloaded.

constexpr const char* kDownloadFailedKey = "norvela-download-failed";
// Why the download was stopped here before anything was written (a string).
constexpr const char* kDownloadRefusedKey = "norvela-download-refused";
// The name it was to be saved under (a string).
constexpr const char* kDownloadNameKey = "norvela-download-name";

std::string download_source(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Runs a script in the page that started the download, when it is one of the app's own.
void tell_page(WebKitDownload* download, const std::string& script) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  if (page && url_origin(page) == kAppOrigin)
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const std::filesystem::path folder = downloads_folder();
  const std::string name = download_file_name(suggested ? suggested : "");
  g_object_set_data_full(G_OBJECT(download), kDownloadNameKey, g_strdup(name.c_str()), g_free);
  auto claimed = claim_download_path(folder, name);
  gchar* uri = claimed ? g_filename_to_uri(claimed.value->c_str(), nullptr, nullptr) : nullptr;
  if (!uri) {
    const std::string why = claimed ? "bad path" : claimed.error;
    std::fprintf(stderr, "a download couldn’t be saved: %s\n", why.c_str());
    g_object_set_data_full(G_OBJECT(download), kDownloadRefusedKey,
                           g_strdup(download_failure_reason(folder, why).c_str()), g_free);
    webkit_download_cancel(download);
    return TRUE;
  }
  // The file is the empty one just claimed for it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  g_object_set_data(G_OBJECT(download), kDownloadFailedKey, GINT_TO_POINTER(1));
  const char* uri = webkit_download_get_destination(download);
  gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  const std::filesystem::path folder = path ? std::filesystem::path(path).parent_path() : downloads_folder();
  const char* refused = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadRefusedKey));
  // A download the page's side stopped (a cancel, a page that went away) isn't news to it.
  const bool cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
  if (refused || !cancelled) {
    const std::string reason = refused ? refused : download_failure_reason(folder, error ? error->message : "");
    if (!refused) std::fprintf(stderr, "a download couldn’t be saved: %s\n", error ? error->message : "unknown");
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadNameKey));
    tell_page(download, download_failed_script(name ? name : "", folder, download_source(download), reason));
  }
  // The name claimed for it is let go again, unless something was written there.
  std::error_code ec;
  if (path && std::filesystem::file_size(path, ec) == 0 && !ec) std::filesystem::remove(path, ec);
  g_free(path);
}

// The page learns where its download went.
void on_download_finished(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), kDownloadFailedKey)) return;
  const char* uri = webkit_download_get_destination(download);
  gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  if (path) tell_page(download, download_saved_script(path, download_source(download)));
  g_free(path);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // A link the page clicks while the last is still becoming a download replaces that one: the
  // page starts its next download once it hears this.
  tell_page(download, download_started_script(download_source(download)));
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

class GtkWin final : public Window {
 public:
  GtkWin(GtkApp* app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  const std::string& label() const override { return config_.label; }
  std::string title() const override { return gtk_window_get_title(GTK_WINDOW(window_)) ?: ""; }
  void set_title(const std::string& title) override;
  std::pair<int, int> inner_size() const override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return {w, h};
  }
  void present() override { gtk_window_present(GTK_WINDOW(window_)); }

  GtkApp* app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // The frame rules are in force: refused navigations may start and be stopped per frame.
  bool frame_rules_ready_ = false;
  // Byte parts the page has sent ahead of its commands; a new page starts with none.
  Uploads uploads_;
  // Drops uploads the page gave up on, also when it sends nothing more.
  guint upload_sweep_ = 0;
  std::unique_ptr<PageWatch> page_;
};

class GtkApp final : public App {
 public:
  GtkApp(Builder&& b, Context ctx)
      : ctx_(std::move(ctx)),
        key_(std::move(b.key)),
        services_(std::move(b.services)),
        handler_(std::move(b.handler)),
        setup_(std::move(b.setup_hook)) {}

  ~GtkApp() override {
    if (web_context_) g_object_unref(web_context_);
  }

  Outcome<void> init() {
    if (!on_main_thread()) return Outcome<void>::fail("the event loop must be created on the main thread");
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = g_getenv("DISPLAY");
      return Outcome<void>::fail(display && *display
                                     ? std::string("cannot open display ") + display
                                     : std::string("no display (DISPLAY and WAYLAND_DISPLAY are unset)"));
    }
    return server_.start(ctx_.assets);
  }

  const Context& context() const override { return ctx_; }
  const std::string& invoke_key() const override { return key_; }
  bool has_service(std::string_view name) const override {
    for (const auto& s : services_)
      if (s->name() == name) return true;
    return managed_.contains(std::string(name));
  }
  void manage(std::string name, std::shared_ptr<void> state) override { managed_[std::move(name)] = std::move(state); }
  std::shared_ptr<void> managed(std::string_view name) const override {
    auto it = managed_.find(std::string(name));
    return it == managed_.end() ? nullptr : it->second;
  }

  Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  Outcome<void> create_window(const WindowConfig& config) override;
  void load_first_page(GtkWin* win);
  void compile_frame_rules(GtkWin* win);

  Outcome<void> open_url(const std::string& url) override {
    if (!in_opener_scope(ctx_, url) || !has_service("opener"))
      return Outcome<void>::fail("Not allowed to open url " + url);
    return spawn_opener(url);
  }

  Outcome<void> reveal_item(const std::string& path) override {
    if (!has_service("opener")) return Outcome<void>::fail("the opener isn’t available");
    // The desktop's file manager shows the item selected in its folder; without one,
    // the folder that holds it is opened.
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
    if (!uri) {
      std::string text = err ? err->message : "bad path";
      g_clear_error(&err);
      return Outcome<void>::fail(text);
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* result = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (result) {
        shown = true;
        g_variant_unref(result);
      }
      g_object_unref(bus);
    }
    g_free(uri);
    if (shown) return Outcome<void>::ok();
    gchar* parent = g_path_get_dirname(path.c_str());
    auto out = spawn_opener(parent);
    g_free(parent);
    return out;
  }

  bool show_message(const MessageDialog& d) override {
    if (!on_main_thread()) {
      auto done = std::make_shared<std::promise<bool>>();
      auto answer = done->get_future();
      run_on_main([this, d, done] { done->set_value(show_message(d)); });
      return answer.get();
    }
    GtkWindow* parent = nullptr;
    if (auto* w = static_cast<GtkWin*>(window("main"))) parent = GTK_WINDOW(w->window_);
    GtkMessageType type = d.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : d.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                         : GTK_MESSAGE_INFO;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.empty() ? ctx_.package.product_name.c_str() : d.title.c_str());
    if (!d.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.empty() ? "OK" : d.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_OK;
  }

  void run_on_main(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  [[noreturn]] void run() override {
    // The setup hook runs once, when the loop is first ready.
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer p) -> gboolean {
          static_cast<GtkApp*>(p)->ready();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    server_.stop();
    std::fflush(nullptr);
    std::_Exit(exit_code_);
  }

  void exit(int code) override {
    if (!on_main_thread()) {
      run_on_main([this, code] { exit(code); });
      return;
    }
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void ready() {
    SetupHook hook = std::move(setup_);
    setup_ = nullptr;
    if (!hook) return;
    if (auto done = hook(*this); !done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error.c_str());
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }

  void window_closed(const std::string& label) {
    windows_.erase(label);
    if (windows_.empty()) exit(0);
  }

  Outcome<void> spawn_opener(const std::string& target) {
    // An argument vector, never a shell string: the address can't become a command.
    const gchar* argv[] = {"xdg-open", target.c_str(), nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       &err)) {
      std::string text = err ? err->message : "cannot start xdg-open";
      g_clear_error(&err);
      return Outcome<void>::fail(text);
    }
    return Outcome<void>::ok();
  }

  WebKitWebContext* web_context() {
    if (web_context_) return web_context_;
    const std::string& id = ctx_.package.identifier;
    std::string data = data_dir(id), cache = cache_dir(id);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    // The page's origin is http://norvela.localhost: http goes through the app server, while
    // loopback addresses and the API server go direct. ("localhost" can't be listed: an
    // entry also matches every host under it, the app's own included.)
    std::vector<std::string> ignore = {"127.0.0.1", "::1"};
    std::string api_host = api_host_of(ctx_.config.api_base);
    if (!api_host.empty() && api_host != "localhost" && !api_host.ends_with(".localhost")) ignore.push_back(api_host);
    std::vector<const char*> ignore_c;
    for (auto& h : ignore) ignore_c.push_back(h.c_str());
    ignore_c.push_back(nullptr);
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(nullptr, ignore_c.data());
    std::string proxy_uri = "http://127.0.0.1:" + std::to_string(server_.port());
    webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "http", proxy_uri.c_str());
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), nullptr);
    return web_context_;
  }

  static std::string api_host_of(const std::string& base) {
    std::string origin = url_origin(base);
    auto sep = origin.find("://");
    if (sep == std::string::npos) return {};
    std::string host = origin.substr(sep + 3);
    if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
    if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    return host;
  }

  std::string app_url(const std::string& url) const {
    if (url.find("://") != std::string::npos) return url;
    // The entry page is the origin's root, so the page's router sees "/".
    std::string path = url == "index.html" ? "" : url;
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    return std::string(kAppOrigin) + "/" + path;
  }

  Context ctx_;
  std::string key_;
  std::vector<std::unique_ptr<Service>> services_;
  InvokeHandler handler_;
  SetupHook setup_;
  std::map<std::string, std::shared_ptr<void>> managed_;
  std::map<std::string, std::unique_ptr<GtkWin>> windows_;
  AppServer server_;
  WebKitWebContext* web_context_ = nullptr;
  int exit_code_ = 0;
};

void GtkWin::set_title(const std::string& title) {
  if (on_main_thread()) {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return;
  }
  // From the update task's threads: the window belongs to the main thread.
  std::string label = config_.label;
  app_->run_on_main([app = app_, label, title] {
    if (auto* w = app->window(label)) w->set_title(title);
  });
}

bool same_origin_as_app(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && url_origin(uri) == kAppOrigin;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  std::string raw;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    raw = s;
    g_free(s);
  }
  InvokeOrigin from{webkit_web_view_get_uri(win->view_) ?: "", win->config_.label};
  CommandReply answer = receive_message(*win->app_, win->app_->handler_, win->uploads_, raw, from);
  json out = answer.ok ? json{{"ok", true}, {"value", answer.value}} : json{{"ok", false}, {"error", answer.error}};
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), out.dump().c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: addresses the opener may open go to the system's handler.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string scheme = address_scheme(uri ? uri : "");
    if (uri && (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel"))
      (void)win->app_->open_url(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A second look at every document that reached a response: one the rule refuses is
    // dropped, and only the top page's is handed on.
    if (!win->config_.allows) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!uri || win->config_.allows(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) && win->config_.on_navigation)
      (void)win->config_.on_navigation(uri);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) return FALSE;
  if (win->config_.allows) {
    // This decision doesn't say which frame navigates. Allowed addresses go ahead; a refused
    // one goes ahead only into the frame rules, which stop it in whichever frame it is, and
    // the top page's stop comes back as a failed load (on_load_failed). Without those rules
    // it is dropped here, quietly, whatever the frame.
    if (win->config_.allows(uri) || win->frame_rules_ready_) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (!win->config_.on_navigation) return FALSE;
  if (win->config_.on_navigation(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Only the top page's loads fail here: a refused address stopped by the frame rules is the
// top page's navigation, so the page stays and the address is handed on.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  if (!uri || !win->config_.allows || win->config_.allows(uri)) return FALSE;
  if (win->config_.on_navigation) (void)win->config_.on_navigation(uri);
  return TRUE;  // no error page: the window keeps its page
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // The dialog service brings the native alert and confirm; without it the web view's own remain.
  if (!win->app_->has_service("dialog")) return FALSE;
  // Modal over the window; the page's script waits until the dialog is answered, so
  // confirm(q) && action() runs the action only after OK.
  webkit_script_dialog_ref(dialog);
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* md = gtk_message_dialog_new(
      GTK_WINDOW(win->window_), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(md), win->app_->context().package.product_name.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(md), GTK_RESPONSE_OK);
  g_signal_connect(md, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer d) {
                     auto* sd = static_cast<WebKitScriptDialog*>(d);
                     if (webkit_script_dialog_get_dialog_type(sd) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
                     webkit_script_dialog_close(sd);
                     webkit_script_dialog_unref(sd);
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   dialog);
  gtk_widget_show(md);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The app's own pages may use the microphone, cameras, screen capture and the clipboard;
  // nothing else is granted, and nothing to other origins.
  bool wanted = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request) ||
                WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request);
  if (wanted && same_origin_as_app(view)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void enable_feature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), identifier) == 0)
      webkit_settings_set_feature_enabled(settings, f, TRUE);
  }
  webkit_feature_list_unref(features);
}

Outcome<void> GtkApp::create_window(const WindowConfig& config) {
  if (windows_.contains(config.label))
    return Outcome<void>::fail("a window labelled " + config.label + " already exists");
  auto win = std::make_unique<GtkWin>(this, config);

  win->content_ = webkit_user_content_manager_new();
  const std::string world(kBridgeWorld);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          win->content_, std::string(kBridgeHandler).c_str(), world.c_str()))
    return Outcome<void>::fail("cannot register the invoke bridge");
  g_signal_connect(win->content_, ("script-message-with-reply-received::" + std::string(kBridgeHandler)).c_str(),
                   G_CALLBACK(on_script_message), win.get());
  // The bridge and the services' scripts go only into the top frame of the app's own pages,
  // in the bridge's world; the page's world gets only the keyless half.
  std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::vector<std::string> scripts = {bridge_script(key_, "linux")};
  for (const auto& s : services_)
    if (auto js = s->page_script(); !js.empty()) scripts.push_back(std::move(js));
  for (const auto& js : scripts) {
    WebKitUserScript* us = webkit_user_script_new_for_world(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                            allow_list, nullptr);
    webkit_user_content_manager_add_script(win->content_, us);
    webkit_user_script_unref(us);
  }
  {
    const std::string page_half = page_bridge_script("linux");
    WebKitUserScript* us = webkit_user_script_new(page_half.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(win->content_, us);
    webkit_user_script_unref(us);
  }

  // No back/forward cache: a page left behind would keep its media players (and their
  // GStreamer threads) alive beside the next one, take after take.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-media-stream", TRUE, "enable-webrtc", TRUE, "enable-developer-extras", FALSE,
      "media-playback-requires-user-gesture", FALSE, "javascript-can-access-clipboard", TRUE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-page-cache", FALSE, nullptr);
  enable_feature(settings, "ScreenWakeLockAPIEnabled");
  // The cloned voice runs on the graphics chip; older WebKits simply lack the feature.
  enable_feature(settings, "WebGPU");
  // The camera's frames are read in the recording worker, off the page's thread.
  enable_feature(settings, "MediaStreamTrackProcessing");

  win->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                                            win->content_, "settings", settings, nullptr));
  g_object_unref(settings);
  if (!win->view_) return Outcome<void>::fail("cannot create the web view");
  g_signal_connect(win->view_, "decide-policy", G_CALLBACK(on_decide_policy), win.get());
  g_signal_connect(win->view_, "load-failed", G_CALLBACK(on_load_failed), win.get());
  g_signal_connect(win->view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWin*>(d)->uploads_.clear();
                   }),
                   win.get());
  g_signal_connect(win->view_, "script-dialog", G_CALLBACK(on_script_dialog), win.get());
  g_signal_connect(win->view_, "permission-request", G_CALLBACK(on_permission_request), win.get());
  g_signal_connect(win->view_, "create", G_CALLBACK(on_create), win.get());

  win->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(win->window_);
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_default_size(gw, config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (const auto& icon = ctx_.default_icon; icon && icon->width > 0) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pix =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
    gtk_window_set_icon(gw, pix);
    g_object_unref(pix);
    g_bytes_unref(bytes);
  }
  gtk_container_add(GTK_CONTAINER(win->window_), GTK_WIDGET(win->view_));
  win->page_ = std::make_unique<PageWatch>(win->view_, gw, ctx_.package.product_name);
  win->upload_sweep_ = g_timeout_add_seconds(
      10,
      +[](gpointer d) -> gboolean {
        static_cast<GtkWin*>(d)->uploads_.dropIdle();
        return G_SOURCE_CONTINUE;
      },
      win.get());
  g_signal_connect(win->window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* w = static_cast<GtkWin*>(d);
                     if (w->upload_sweep_) g_source_remove(std::exchange(w->upload_sweep_, 0));
                     w->page_->stop();
                     w->app_->window_closed(w->config_.label);
                   }),
                   win.get());

  GtkWin* raw = win.get();
  windows_[config.label] = std::move(win);
  gtk_widget_show_all(raw->window_);
  if (config.frame_rules.empty()) {
    load_first_page(raw);
  } else {
    compile_frame_rules(raw);
  }
  return Outcome<void>::ok();
}

void GtkApp::load_first_page(GtkWin* win) {
  win->page_->load(app_url(win->config_.url));
}

// The frame rules are compiled once per start, then the first page loads under them.
void GtkApp::compile_frame_rules(GtkWin* win) {
  const std::string store_dir = cache_dir(ctx_.package.identifier) + "/frame-rules";
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_dir.c_str());
  GBytes* rules = g_bytes_new(win->config_.frame_rules.data(), win->config_.frame_rules.size());
  struct Pending {
    GtkApp* app;
    std::string label;
  };
  webkit_user_content_filter_store_save(
      store, "frames", rules, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* err = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &err);
        auto* win = static_cast<GtkWin*>(pending->app->window(pending->label));
        if (!filter) {
          // Refused navigations are then dropped at once, whatever the frame.
          std::fprintf(stderr, "navigation rules for frames couldn’t be set: %s\n", err ? err->message : "unknown");
          g_clear_error(&err);
        } else if (win) {
          webkit_user_content_manager_add_filter(win->content_, filter);
          win->frame_rules_ready_ = true;
        }
        if (filter) webkit_user_content_filter_unref(filter);
        // Unless something has already sent the view elsewhere in the meantime.
        if (win && !webkit_web_view_get_uri(win->view_)) pending->app->load_first_page(win);
      },
      new Pending{this, win->config_.label});
  g_bytes_unref(rules);
  g_object_unref(store);
}

}  // namespace

WebKitWebView* web_view(Window& window) {
  auto* w = dynamic_cast<GtkWin*>(&window);
  return w ? w->view_ : nullptr;
}

GtkWindow* gtk_window(Window& window) {
  auto* w = dynamic_cast<GtkWin*>(&window);
  return w ? GTK_WINDOW(w->window_) : nullptr;
}

std::string data_dir(const std::string& identifier) {
  if (const char* dir = g_getenv("NORVELA_DATA_DIR"); dir && *dir) return dir;
  gchar* path = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

std::string cache_dir(const std::string& identifier) {
  if (const char* dir = g_getenv("NORVELA_DATA_DIR"); dir && *dir) {
    gchar* path = g_build_filename(dir, "cache", nullptr);
    std::string out = path;
    g_free(path);
    return out;
  }
  gchar* path = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

}  // namespace norvela::shell::gtk

namespace norvela::shell {

Outcome<std::unique_ptr<App>> Builder::build(Context context) && {
  using R = Outcome<std::unique_ptr<App>>;
  auto app = std::make_unique<gtk::GtkApp>(std::move(*this), std::move(context));
  if (auto ready = app->init(); !ready) return R::from(ready);
  return R::ok(std::move(app));
}

}  // namespace norvela::shell
