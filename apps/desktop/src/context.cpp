// The generated configuration: package information, settings, the default window icon,
// the page's permissions and the asset table.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <stdexcept>

#include "host.hpp"
#include "norvela/shell/bridge.hpp"
#include "norvela_config.hpp"

// Bounds of the embedded PNG; their difference is its size in bytes.
extern "C" const unsigned char norvela_icon_png[];
extern "C" const unsigned char norvela_icon_png_end[];

namespace norvela {
namespace {

// The large-icon size; 32 when the system reports less than 1.
constexpr int kLargeIcon = 32;

// Decodes the embedded PNG scaled to fit 32 by 32, makes sure it has an alpha channel, and copies
// it row by row into a tightly packed RGBA buffer. Any failure leaves the icon out and the context
// is built without it.
std::optional<shell::Icon> default_window_icon() {
  GInputStream* in = g_memory_input_stream_new_from_data(
      norvela_icon_png, static_cast<gssize>(norvela_icon_png_end - norvela_icon_png), nullptr);
  GError* err = nullptr;
  // TRUE keeps the aspect ratio, so a non-square image comes out smaller than 32 on one side.
  GdkPixbuf* loaded = gdk_pixbuf_new_from_stream_at_scale(in, kLargeIcon, kLargeIcon, TRUE, nullptr, &err);
  g_object_unref(in);
  if (!loaded) {
    std::fprintf(stderr, "default window icon left out: %s\n", err ? err->message : "cannot load");
    g_clear_error(&err);
    return std::nullopt;
  }
  // Either way rgba holds its own reference, so loaded can be released right away.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(loaded) ? GDK_PIXBUF(g_object_ref(loaded))
                                                     : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  // The row copy below assumes 8-bit samples and 4 bytes per pixel, so any other layout leaves the
  // icon out.
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba) g_object_unref(rgba);
    return std::nullopt;
  }
  shell::Icon icon;
  icon.width = gdk_pixbuf_get_width(rgba);
  icon.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  icon.rgba.reserve(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (int y = 0; y < icon.height; ++y)
    icon.rgba.insert(icon.rgba.end(), pixels + y * stride, pixels + y * stride + icon.width * 4);
  g_object_unref(rgba);
  return icon;
}

}  // namespace

shell::Context generated_context(const AssetTable& table) {
  shell::Context ctx;
  auto& pkg = ctx.package;
  pkg.product_name = config::kProductName;
  auto version = shell::SemVer::parse(config::kVersion);
  // A version that doesn't parse stops start-up with an exception instead of going on without one.
  if (!version) throw std::runtime_error(std::string("the version isn't a semantic version: ") + config::kVersion);
  pkg.version = *version;
  pkg.package_name = config::kPackageName;
  pkg.description = config::kDescription;
  pkg.identifier = config::kIdentifier;

  auto& cfg = ctx.config;
  cfg.dev_url = config::kDevUrl;
  cfg.frontend_dist = config::kFrontendDist;
  cfg.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  cfg.updater.endpoints = {config::kUpdateEndpoint};
  cfg.updater.pubkey = config::kUpdatePubkey;
  cfg.updater.installer.assign(std::begin(config::kUpdateInstaller), std::end(config::kUpdateInstaller));
  cfg.api_base = config::kApiBase;
  cfg.installer_kind = config::kInstallerKind;

  // Empty when the icon couldn't be loaded or converted.
  ctx.default_icon = default_window_icon();

  ctx.permission_descriptions = {
      {"core:default", "Queries of the application, windows, web views and paths; events; images, menus and tray."},
      {"opener:default", "Open mailto, tel, http and https addresses; reveal an item in the file manager."},
      {"dialog:default", "Native message dialogs, questions and file pickers."},
      {"updater:default", "Check for, download and install updates."},
  };
  // One grant: the core set and the opener's set, for the window "main", only on the app's
  // own origin. Nothing of the dialog or updater services.
  auto& grant = ctx.grant;
  grant.windows = {"main"};
  grant.origin = std::string(shell::kAppOrigin);
  grant.commands = shell::default_core_commands();
  auto opener = shell::default_opener_commands();
  grant.commands.insert(opener.begin(), opener.end());
  grant.opener_scope = shell::default_opener_scope();

  // Only the table's address is kept, so the table must outlive the returned context.
  ctx.assets = &table;
  return ctx;
}

}  // namespace norvela
