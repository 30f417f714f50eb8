/*
 * Checks which folders the paths functions return for a given environment and user-dirs.dirs file.
 * Each test points HOME at a TempDir and clears the XDG variables through Env, so the account
 * running the tests does not affect the results. The functions are called again after the
 * environment or the file has changed, so they must not keep their first answer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_app.h"
#include "paths.h"

using namespace ostrafen;
using ostrafen::testing::TempDir;

namespace {

// Sets the environment of one case and restores a clean one afterwards.
class Env {
 public:
  Env() {
    for (const char* v : kVars) unsetenv(v);
  }
  ~Env() {
    for (const char* v : kVars) unsetenv(v);
  }
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  // HOME is not in this list, so each test sets it itself.
  static constexpr const char* kVars[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                          "XDG_STATE_HOME"};
};

}  // namespace

TEST(Paths, FoldersFollowXdgOnlyWhenAbsolute) {
  TempDir home;
  Env env;
  env.set("HOME", home.path());
  const std::string h = home.path();
  EXPECT_EQ(paths::app_data_dir(), h + "/.local/share/com.ostrafen.desktop");
  EXPECT_EQ(paths::app_config_dir(), h + "/.config/com.ostrafen.desktop");
  EXPECT_EQ(paths::app_cache_dir(), h + "/.cache/com.ostrafen.desktop");
  EXPECT_EQ(paths::app_log_dir(), h + "/.local/state/com.ostrafen.desktop/logs");

  env.set("XDG_DATA_HOME", "/x/data");
  env.set("XDG_CONFIG_HOME", "/x/config");
  env.set("XDG_CACHE_HOME", "relative/cache");  // ignored
  env.set("XDG_STATE_HOME", "/x/state");
  EXPECT_EQ(paths::app_data_dir(), "/x/data/com.ostrafen.desktop");
  EXPECT_EQ(paths::app_config_dir(), "/x/config/com.ostrafen.desktop");
  EXPECT_EQ(paths::app_cache_dir(), h + "/.cache/com.ostrafen.desktop");
  EXPECT_EQ(paths::app_log_dir(), "/x/state/com.ostrafen.desktop/logs");

  char exe[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string self(exe, static_cast<std::size_t>(n));
  EXPECT_EQ(paths::resource_dir(), self.substr(0, self.rfind('/')));
}

TEST(Paths, DownloadFolderComesFromUserDirs) {
  TempDir home;
  Env env;
  env.set("HOME", home.path());
  const std::string h = home.path();
  struct Case {
    const char* name;
    std::string file;  // content of user-dirs.dirs; empty = no file
    std::string expected;
  };
  // An entry that is missing or holds a relative path gives the same result as a missing file:
  // Downloads below HOME.
  const Case cases[] = {
      {"no file", "", h + "/Downloads"},
      {"home-relative", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", h + "/Fetched"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"other entries only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", h + "/Downloads"},
      {"unusable value", "XDG_DOWNLOAD_DIR=\"relative\"\n", h + "/Downloads"},
  };
  std::string cfg = h + "/.config";
  std::filesystem::create_directories(cfg);
  for (const auto& c : cases) {
    // Removes the previous case's file, so that "no file" is true where it is meant; a missing
    // file is no error here.
    std::filesystem::remove(cfg + "/user-dirs.dirs");
    if (!c.file.empty()) std::ofstream(cfg + "/user-dirs.dirs") << c.file;
    EXPECT_EQ(paths::download_dir(), c.expected) << c.name;
  }
}
