#include "app/config.h"

namespace vx::app {

// Only the page's own origin, inline data and the asset: scheme (which nothing
// serves): no source may name a host, since a name like *.localhost reaches
// whatever listens on this machine.
std::string content_security_policy() {
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset:; "
         "font-src 'self' data:; media-src 'self' asset:";
}

shell::Grant main_window_grant() {
  using shell::Operation;
  return shell::Grant{
      "main",
      std::string(kScheme) + "://app",
      {Operation::WindowMinimize, Operation::WindowToggleMaximize, Operation::WindowClose,
       Operation::WindowStartDragging, Operation::WindowSetAlwaysOnTop,
       Operation::WindowIsMaximized, Operation::WindowIsAlwaysOnTop, Operation::EventListen,
       Operation::EventUnlisten, Operation::DialogOpen},
  };
}

shell::Config build_app_context(shell::AssetTable assets, std::span<const unsigned char> icon_png) {
  shell::Config c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.description = kDescription;
  c.scheme = kScheme;
  c.window.label = "main";
  c.window.title = "Vexmoor";
  c.window.url = "index.html";
  c.window.width = 1180;
  c.window.height = 780;
  c.window.min_width = 940;
  c.window.min_height = 640;
  c.window.background = shell::Rgba{0x1c, 0x12, 0x10, 0xff};
  c.window.dark_controls = true;
  c.content_security_policy = content_security_policy();
  c.assets = assets;
  c.window_icon_png = icon_png;
  c.grant = main_window_grant();
  return c;
}

}  // namespace vx::app
