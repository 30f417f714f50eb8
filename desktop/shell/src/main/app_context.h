// The application's constant configuration: identity, the window "main",
// web-view security settings, plugin settings and the embedded files.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "embedded_files.h"
#include "grants.h"

namespace ostrafen {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  bool title_bar_overlay = false;
  bool hidden_title = false;
  bool use_https_scheme = false;
  bool resizable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
};

struct SecurityConfig {
  std::string content_security_policy;  // empty: no policy
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> capabilities;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  std::string product_name;
  std::string main_binary_name;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::string frontend_dist;
  std::string dev_url;  // only development builds load it
  std::string external_bin;
  nlohmann::json plugins;  // plugin key -> settings
  PackageInfo package;
  const EmbeddedFiles* assets = nullptr;
  const GrantTable* grants = nullptr;

  const WindowConfig& main_window() const { return windows.front(); }
  std::string version() const { return package.version; }
};

// Builds the context over the embedded files; constant values only.
AppContext inner(const EmbeddedFiles* assets);

}  // namespace ostrafen
