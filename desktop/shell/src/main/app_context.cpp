/*
 * Fills an AppContext with the program's fixed identity, its single window, security and plugin
 * settings and package data. The parts from outside are the embedded files, passed in by the
 * caller, and the grant table, taken from main_window_grants.
 */
#include "app_context.h"

namespace ostrafen {

AppContext inner(const EmbeddedFiles* assets) {
  AppContext c;
  c.product_name = "Ostrafen";
  c.main_binary_name = "Ostrafen";
  c.identifier = "com.ostrafen.desktop";

  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Ostrafen";
  w.width = 1200;
  w.height = 950;
  w.title_bar_overlay = true;
  w.hidden_title = true;
  w.use_https_scheme = true;
  // main_window() returns the first entry of this list without a check, so at least one window has
  // to be pushed.
  c.windows.push_back(w);

  c.security.capabilities = {"main-capability", "migrated-capability"};
  c.frontend_dist = "../.output/public";
  c.dev_url = "http://127.0.0.1:3140/?hostkit-dev=1&build=20260305-sidecar-auth";
  c.external_bin = "bin/api/postwarden";

  c.plugins = {
      {"sql", {{"preload", {"sqlite:work_timer.db", "sqlite:image_data.db"}}}},
      {"updater",
       {{"endpoints", {"https://updates.ostrafen.invalid/downloads/updates/{{target}}-{{arch}}.json"}},
        {"pubkey",
         "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDcwNkY0Qjc5OThERDBERQpSV1RlMEkyWnQvUUcxM1J4MU04MndHQ2tmSlREUXEzcTYrZE1XQk5hK091emlxQ1hNbExTdlAyNwo="},
        {"windows", {{"installMode", "passive"}}}}},
  };

  c.package = {"Ostrafen", "0.1.3", "you",
               "A desktop shell that starts a local mail server as a side program.", "app"};
  // Kept as a pointer, so the files must outlive the context.
  c.assets = assets;
  c.grants = &main_window_grants();
  return c;
}

}  // namespace ostrafen
