// Settings discovery on temp trees: .env lists, precedence, mode files,
// the Google fallback, data roots and refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "config/dotenv.h"

namespace fs = std::filesystem;
using postwarden::config::Inputs;
using postwarden::config::LoadResult;
using postwarden::config::load;

namespace {

// <root>/repo/.git, program folder <root>/repo/desktop/sidecar, working
// folder <root>/elsewhere/a/b/c/d/e, home <root>/home.
class ConfigTree : public ::testing::Test {
 protected:
  // Builds a fresh tree for each test, so files written by one test can't be found by the next.
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/postwarden-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    repo = root / "repo";
    program = repo / "desktop" / "sidecar";
    // Deep enough that the working folder's chain stays inside the temp tree.
    work = root / "elsewhere" / "a" / "b" / "c" / "d" / "e";
    home = root / "home";
    // create_directories also makes the missing parents, such as <repo>/desktop. The empty .git
    // folder is enough to mark the repository root for the search.
    for (const fs::path& p : {repo / ".git", program, work, home}) fs::create_directories(p);
  }
  // Everything a test creates lies below root. A symlink is removed as a link, without following
  // it to its target.
  void TearDown() override { fs::remove_all(root); }

  // Replaces the content of an existing file. The temporary stream closes at the end of its
  // statement, so the text is on disk before a following load reads it.
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // emplace adds the two defaults only when the key is absent, so a test's own value stays, even
  // an empty one. That is how a test passes an empty OSTRAFEN_DATA_DIR; to have no SECRET_KEY at
  // all, it must erase the key from the returned env.
  Inputs inputs(std::map<std::string, std::string> env = {}, bool packaged = false) const {
    Inputs in;
    env.emplace("SECRET_KEY", "k");
    env.emplace("OSTRAFEN_DATA_DIR", (root / "data").string());
    in.env = std::move(env);
    in.program_dir = program;
    in.working_dir = work;
    in.home = home;
    in.packaged = packaged;
    return in;
  }

  // The marker keeps a variable that is absent apart from one that is set to an empty value.
  static std::string value(const LoadResult& r, const std::string& name) {
    auto it = r.env.find(name);
    return it == r.env.end() ? "<unset>" : it->second;
  }

  fs::path root, repo, program, work, home;
};

// The layers apply in this order: environment, list A, list B, mode files. List A only fills gaps,
// so its first file wins; list B and the mode files overwrite, so their last file wins. MODE_ROOT
// shows the overwriting: "candidate" from list B, then "candidate-mode", and at last "root-mode".
TEST_F(ConfigTree, PrecedenceAcrossEnvironmentListsAndModeFiles) {
  // One variable per layer pair; each row names the file that must win.
  write(program.parent_path() / ".env", "A_VS_ENV=listA\nA_EARLY_VS_LATE=desktop\n");  // list A 2
  write(repo / "server" / ".env", "A_EARLY_VS_LATE=server\n");                          // list A 6
  write(program / ".env", "A1_VS_ENV=program\n");  // list A 1, although also a service folder's file
  write(repo / "sidecar" / ".env", "B_VS_ENV=candidate\nB_LATE_VS_EARLY=candidate\nMODE_ROOT=candidate\n");  // list B 1
  write(work / "sidecar" / ".env", "B_LATE_VS_EARLY=cwd-sidecar\nENVFILE_VS_B=cwd-sidecar\n");        // list B 2
  // The mode itself comes from this file, so it can be chosen only after list B has been applied.
  // The blanks and the capital letter check that " Production " still selects .env.production.
  write(root / "named.env", "ENVFILE_VS_B=named\nMODE_VS_ENVFILE=named\nOSTRAFEN_ENV= Production \n");
  write(program / ".env.production", "MODE_VS_ENVFILE=candidate-mode\nMODE_ROOT=candidate-mode\n");
  write(repo / ".env.production", "MODE_ROOT=root-mode\n");

  LoadResult r = load(inputs({{"A_VS_ENV", "env"},
                              {"A1_VS_ENV", "env"},
                              {"B_VS_ENV", "env"},
                              {"OSTRAFEN_ENV_FILE", (root / "named.env").string()}}));
  ASSERT_TRUE(r.settings) << r.refusal;

  const std::pair<const char*, const char*> expected[] = {
      {"A_VS_ENV", "env"},                    // environment beats list A
      {"A1_VS_ENV", "env"},
      {"A_EARLY_VS_LATE", "desktop"},         // earlier list-A file beats a later one
      {"B_VS_ENV", "candidate"},              // list B beats the environment
      {"B_LATE_VS_EARLY", "cwd-sidecar"},     // later list-B file beats an earlier one
      {"ENVFILE_VS_B", "named"},              // OSTRAFEN_ENV_FILE beats the other list-B files
      {"MODE_VS_ENVFILE", "candidate-mode"},  // mode files beat OSTRAFEN_ENV_FILE
      {"MODE_ROOT", "root-mode"},             // the repository root's mode file is last
  };
  for (auto [name, want] : expected) EXPECT_EQ(value(r, name), want) << name;

  // The sources appear in the order they are applied, not by strength: three list A files, three
  // list B files with the named one last, then the two mode files. The program folder's .env
  // appears once, at its list A place.
  EXPECT_EQ(r.settings->env_sources,
            (std::vector<std::string>{(program / ".env").string(), (program.parent_path() / ".env").string(),
                                      (repo / "server" / ".env").string(), (repo / "sidecar" / ".env").string(),
                                      (work / "sidecar" / ".env").string(),
                                      (root / "named.env").string(), (program / ".env.production").string(),
                                      (repo / ".env.production").string()}));
  EXPECT_EQ(r.settings->runtime_env, "production");
  // Finding at least one file suppresses the warning about a missing .env.
  EXPECT_TRUE(r.warnings.empty());
}

// The value is trimmed and lower-cased before it picks a file. "staging" has no file here but is
// still reported as the runtime environment. A blank value reports "development" yet does not read
// .env.development, so the default name and an explicit "development" behave differently.
TEST_F(ConfigTree, ModeSelection) {
  write(program / ".env.production", "FROM_MODE=production\n");
  write(program / ".env.development", "FROM_MODE=development\n");
  const struct {
    const char* ostrafen_env;
    const char* from_mode;
    const char* runtime_env;
  } cases[] = {
      {"  PRODUCTION ", "production", "production"},
      {"development", "development", "development"},
      {"staging", "<unset>", "staging"},
      {"   ", "<unset>", "development"},
  };
  for (const auto& c : cases) {
    LoadResult r = load(inputs({{"OSTRAFEN_ENV", c.ostrafen_env}}));
    ASSERT_TRUE(r.settings) << r.refusal;
    EXPECT_EQ(value(r, "FROM_MODE"), c.from_mode) << "'" << c.ostrafen_env << "'";
    EXPECT_EQ(r.settings->runtime_env, c.runtime_env) << "'" << c.ostrafen_env << "'";
  }
}

TEST_F(ConfigTree, FilesNamedTwiceLoadOnceAtTheirFirstPlace) {
  // The program folder's parent is <repo>/desktop: list A steps 2 and 4 and
  // the parent of the <repo>/desktop/sidecar candidate are one file. A
  // symlinked path to the same file counts as the same file.
  write(repo / "desktop" / ".env", "X=1\n");
  fs::create_directories(root / "alias");
  // The link gives the file a second path, so comparing path strings would not detect the repeat.
  // The expected source is the real path, under which list A met the file first.
  fs::create_symlink(repo / "desktop" / ".env", root / "alias" / "same.env");
  LoadResult r = load(inputs({{"OSTRAFEN_ENV_FILE", (root / "alias" / "same.env").string()}}));
  ASSERT_TRUE(r.settings) << r.refusal;
  EXPECT_EQ(r.settings->env_sources, std::vector<std::string>{(program.parent_path() / ".env").string()});
}

TEST_F(ConfigTree, NoFileGivesOneWarningWithEveryPathTried) {
  // The tree has no .env files at this point, and the start still succeeds on the environment
  // alone.
  LoadResult r = load(inputs());
  ASSERT_TRUE(r.settings) << r.refusal;
  // Must be fatal, since the next line reads the first element.
  ASSERT_EQ(r.warnings.size(), 1u);
  const std::string& w = r.warnings[0];
  // rfind with position 0 matches only at the start, so this is a prefix test. It also fixes the
  // program folder's .env as the first path tried.
  EXPECT_EQ(w.rfind(".env file not found in checked paths. Using system environment variables or defaults. "
                    "Checked paths: ['" + (program / ".env").string() + "', ",
                    0),
            0u)
      << w;
  // The position of this path is left open; it only has to be in the list, which shows that the
  // working folder's service folders were searched too.
  EXPECT_NE(w.find("'" + (work / "server" / ".env").string() + "'"), std::string::npos);
  EXPECT_TRUE(r.settings->env_sources.empty());
}

// The same tree is loaded twice and only the packaged flag differs. Files reached through the
// working folder or its parents drop out of a packaged run, while a file named by
// OSTRAFEN_ENV_FILE counts in both.
TEST_F(ConfigTree, PackagedRunIgnoresTheWorkingFoldersChain) {
  write(work / ".env", "FROM_CWD=a\n");
  write(work.parent_path() / "sidecar" / ".env", "FROM_CWD_SIDECAR=b\n");
  write(root / "deploy.env", "FROM_NAMED=c\n");
  for (bool packaged : {false, true}) {
    LoadResult r = load(inputs({{"OSTRAFEN_ENV_FILE", (root / "deploy.env").string()}}, packaged));
    ASSERT_TRUE(r.settings) << r.refusal;
    EXPECT_EQ(value(r, "FROM_CWD"), packaged ? "<unset>" : "a") << packaged;
    EXPECT_EQ(value(r, "FROM_CWD_SIDECAR"), packaged ? "<unset>" : "b") << packaged;
    EXPECT_EQ(value(r, "FROM_NAMED"), "c") << packaged;
  }
}

TEST_F(ConfigTree, RepositoryRootFoundFromTheWorkingFolderInARunFromSource) {
  // Program folder outside any repository; the working folder's grandparent has .git.
  fs::remove_all(repo / ".git");
  // The marker lies five levels above the working folder, so the search has to climb through its
  // parents to find it.
  fs::create_directories(root / "elsewhere" / ".git");
  write(root / "elsewhere" / ".env", "ROOT_FILE=yes\n");
  EXPECT_EQ(value(load(inputs()), "ROOT_FILE"), "yes");
  // A packaged run does not search from the working folder. With no .git above the program folder
  // either, the root falls back to a fixed place two levels above it: <repo>/desktop/sidecar gives
  // <repo>.
  LoadResult packaged = load(inputs({}, true));
  EXPECT_EQ(value(packaged, "ROOT_FILE"), "<unset>");
  EXPECT_EQ(packaged.settings->repo_root, repo);  // the program folder's parent's parent ("desktop")
}

// The fallback works on the merged result: the id is read from the program folder's .env, emptied
// by the mode file that overwrites it, and then filled again from that .env. An empty client value
// therefore can't switch the id off in this setup.
TEST_F(ConfigTree, GoogleFallbackFillsEmptyClientValuesFromTheFirstServiceFolderFile) {
  write(program / ".env", "GMAIL_OAUTH_CLIENT_ID=from-candidate\nGMAIL_OAUTH_CLIENT_SECRET=cs\n");
  // A mode file empties the id afterwards.
  write(program / ".env.production", "GMAIL_OAUTH_CLIENT_ID=\n");
  LoadResult r = load(inputs({{"OSTRAFEN_ENV", "production"}}));
  ASSERT_TRUE(r.settings);
  EXPECT_EQ(r.settings->gmail_client_id, "from-candidate");

  // With a named file that lacks the id, the value from the program folder's .env is not restored,
  // and the empty id from the mode file stands.
  write(root / "deploy.env", "UNRELATED=1\n");
  LoadResult named = load(inputs({{"OSTRAFEN_ENV", "production"}, {"OSTRAFEN_ENV_FILE", (root / "deploy.env").string()}}));
  ASSERT_TRUE(named.settings);
  EXPECT_EQ(named.settings->gmail_client_id, "");
}

TEST_F(ConfigTree, AliasesDefaultsAndSwitches) {
  // An empty GMAIL_CLIENT_ID does not block its alias: the search goes on to GOOGLE_CLIENT_ID. A
  // blank bind host likewise gives the default, while port, token and admin address are trimmed,
  // and the address loses all its trailing slashes.
  LoadResult r = load(inputs({{"PORT_API", " 9123 "},
                              {"GMAIL_CLIENT_ID", ""},
                              {"GOOGLE_CLIENT_ID", "google-id"},
                              {"GOOGLE_CLIENT_SECRET", "google-secret"},
                              {"AZURE_CLIENT_ID", "azure"},
                              {"SIDECAR_BIND_HOST", "   "},
                              {"MAIL_OAUTH_BRIDGE_TOKEN", "  tok  "},
                              {"OSTRAFEN_ADMIN_BACKEND_URL", " https://admin.example.test/base/// "}}));
  ASSERT_TRUE(r.settings) << r.refusal;
  const auto& s = *r.settings;
  EXPECT_EQ(s.port, 9123);
  EXPECT_EQ(s.gmail_client_id, "google-id");
  EXPECT_EQ(s.gmail_client_secret, "google-secret");
  // No redirect address is set, so it is built from the port: " 9123 " becomes 9123 and then
  // appears in the URL. The Microsoft address gets the same default.
  EXPECT_EQ(s.gmail_redirect_uri, "http://127.0.0.1:9123/api/auth/callback");
  EXPECT_EQ(s.microsoft_client_id, "azure");
  EXPECT_EQ(s.microsoft_redirect_uri, s.gmail_redirect_uri);
  EXPECT_EQ(s.bind_host, "127.0.0.1");
  EXPECT_EQ(s.mail_oauth_bridge_token, "tok");
  EXPECT_EQ(s.admin_backend_url, "https://admin.example.test/base");
  // The default of 52560000 minutes equals 36500 days at 1440 minutes a day.
  EXPECT_EQ(s.session_expire_minutes, 52560000);
  EXPECT_EQ(s.attachment_ai_timeout_seconds, 90);
  EXPECT_TRUE(s.admin_backend_verify_tls);
  // The default address ends in ".invalid", so this checks that nothing of it remains once an
  // address is given.
  EXPECT_EQ(s.admin_backend_url.find("invalid"), std::string::npos);

  // Here PORT_API is absent, which gives the default port; a PORT_API that is present but empty is
  // refused instead.
  LoadResult defaults = load(inputs());
  ASSERT_TRUE(defaults.settings);
  EXPECT_EQ(defaults.settings->admin_backend_url, "https://admin.ostrafen.invalid");
  EXPECT_EQ(defaults.settings->port, 8009);
}

TEST_F(ConfigTree, DataRoot) {
  // A blank OSTRAFEN_DATA_DIR counts as not set, and the rows have to pass it explicitly because
  // inputs() would otherwise add a folder of its own. A chosen folder is used as it stands, while
  // the packaged defaults append "Ostrafen". The tilde row is trimmed first and then expands to
  // the home folder given in Inputs, so " ~/rt " becomes <home>/rt.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool packaged;
    fs::path expected;
  } cases[] = {
      {"explicit", {{"OSTRAFEN_DATA_DIR", (root / "explicit").string()}}, false, root / "explicit"},
      {"home expanded", {{"OSTRAFEN_DATA_DIR", " ~/rt "}}, true, home / "rt"},
      {"three blanks, packaged, XDG", {{"OSTRAFEN_DATA_DIR", "   "}, {"XDG_DATA_HOME", (root / "xdg").string()}}, true,
       root / "xdg" / "Ostrafen"},
      {"packaged without XDG", {{"OSTRAFEN_DATA_DIR", ""}}, true, home / ".local" / "share" / "Ostrafen"},
      {"run from source", {{"OSTRAFEN_DATA_DIR", ""}}, false, program},
  };
  for (const auto& c : cases) {
    LoadResult r = load(inputs(c.env, c.packaged));
    ASSERT_TRUE(r.settings) << c.name << ": " << r.refusal;
    EXPECT_EQ(r.settings->data_root, c.expected) << c.name;
    EXPECT_EQ(r.settings->db_path, c.expected / "data" / "db" / "email_client.db") << c.name;
    // load itself creates the database folder; the test only names it.
    EXPECT_TRUE(fs::is_directory(c.expected / "data" / "db")) << c.name;
  }
}

TEST_F(ConfigTree, RefusalsAndWarnings) {
  // Refusals and warnings are compared as whole texts, so a change of wording in the program has
  // to be made here as well.
  const std::string packaged_http =
      "Packaged Ostrafen sidecar requires OSTRAFEN_ADMIN_BACKEND_URL to use https:// for remote backends. For a local "
      "admin API use http://127.0.0.1:<port>, or set OSTRAFEN_ADMIN_BACKEND_ALLOW_INSECURE_HTTP=1 (insecure on "
      "untrusted networks).";
  const std::string insecure_warning =
      "OSTRAFEN_ADMIN_BACKEND_ALLOW_INSECURE_HTTP: packaged sidecar is using HTTP to a non-loopback admin host — not "
      "encrypted in transit.";
  // The same setting can pass, warn or refuse depending on the packaged flag. Plain http to a
  // remote admin host passes from source but is refused when packaged, unless the override is set;
  // " Yes" shows that the switch ignores blanks and case. Skipping TLS checks only warns from
  // source, and no override is shown for the packaged refusal. Loopback http passes in both forms,
  // by name or by address.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool packaged;
    std::string refusal;  // empty: starts
    std::string warning;  // expected warning when it starts (besides the .env one)
  } cases[] = {
      {"bare host", {{"OSTRAFEN_ADMIN_BACKEND_URL", "admin.example.test"}}, false,
       "OSTRAFEN_ADMIN_BACKEND_URL must be an absolute URL with scheme and host (got 'admin.example.test')", ""},
      {"blanks only", {{"OSTRAFEN_ADMIN_BACKEND_URL", "   "}}, false,
       "OSTRAFEN_ADMIN_BACKEND_URL must be an absolute URL with scheme and host (got '')", ""},
      {"packaged http remote", {{"OSTRAFEN_ADMIN_BACKEND_URL", "http://admin.example.test"}}, true, packaged_http, ""},
      {"packaged http remote allowed",
       {{"OSTRAFEN_ADMIN_BACKEND_URL", "http://admin.example.test"}, {"OSTRAFEN_ADMIN_BACKEND_ALLOW_INSECURE_HTTP", " Yes"}},
       true, "", insecure_warning},
      {"source http remote", {{"OSTRAFEN_ADMIN_BACKEND_URL", "http://admin.example.test"}}, false, "", ""},
      {"packaged http loopback", {{"OSTRAFEN_ADMIN_BACKEND_URL", "http://localhost:8123"}}, true, "", ""},
      {"packaged http loopback ip", {{"OSTRAFEN_ADMIN_BACKEND_URL", "http://127.0.0.1:1"}}, true, "", ""},
      {"packaged skip tls", {{"OSTRAFEN_ADMIN_BACKEND_INSECURE_SKIP_TLS_VERIFY", "true"}}, true,
       "Packaged Ostrafen sidecar does not allow OSTRAFEN_ADMIN_BACKEND_INSECURE_SKIP_TLS_VERIFY — use a valid TLS "
       "certificate on the backend.",
       ""},
      {"source skip tls", {{"OSTRAFEN_ADMIN_BACKEND_INSECURE_SKIP_TLS_VERIFY", "1"}}, false, "",
       "OSTRAFEN_ADMIN_BACKEND_INSECURE_SKIP_TLS_VERIFY is set — TLS verification to the admin backend is disabled "
       "(local debugging only)."},
      {"packaged wildcard bind", {{"SIDECAR_BIND_HOST", "0.0.0.0"}}, true, "",
       "SIDECAR_BIND_HOST=0.0.0.0 — sidecar is reachable on all network interfaces. Use 127.0.0.1 for default secure "
       "desktop deployments."},
      {"empty port", {{"PORT_API", ""}}, false, "PORT_API must be a whole number (got '')", ""},
      {"text port", {{"PORT_API", "80a"}}, false, "PORT_API must be a whole number (got '80a')", ""},
      {"fraction minutes", {{"SESSION_EXPIRE_MINUTES", "1.5"}}, false,
       "SESSION_EXPIRE_MINUTES must be a whole number (got '1.5')", ""},
      {"seam http remote", {{"OSTRAFEN_GRAPH_BASE", "http://graph.example.test/v1.0"}}, false,
       "OSTRAFEN_GRAPH_BASE must be an https:// URL, or http:// to a loopback address (got "
       "'http://graph.example.test/v1.0')",
       ""},
  };
  for (const auto& c : cases) {
    LoadResult r = load(inputs(c.env, c.packaged));
    if (!c.refusal.empty()) {
      EXPECT_FALSE(r.settings) << c.name;
      EXPECT_EQ(r.refusal, c.refusal) << c.name;
      // A refused start has no settings, so the checks below would have nothing to read.
      continue;
    }
    ASSERT_TRUE(r.settings) << c.name << ": " << r.refusal;
    // No row writes a .env file, so a successful start also brings the missing-file warning. It is
    // filtered out here, and the rest must match exactly, so an unexpected extra warning fails the
    // row too.
    std::vector<std::string> others;
    for (const auto& w : r.warnings)
      if (w.rfind(".env file not found", 0) != 0) others.push_back(w);
    EXPECT_EQ(others, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning}) << c.name;
  }
}

// An empty key and an absent key are both refused, with a message that names the variable. No
// fallback key is made up for either.
TEST_F(ConfigTree, SigningKeyIsRequiredAndNeverDefaulted) {
  for (auto env : {std::map<std::string, std::string>{{"SECRET_KEY", ""}}, std::map<std::string, std::string>{}}) {
    Inputs in = inputs(env);
    // inputs() fills in "k" when the key is absent, so the absent case has to be made afterwards.
    if (env.empty()) in.env.erase("SECRET_KEY");
    LoadResult r = load(in);
    EXPECT_FALSE(r.settings);
    EXPECT_NE(r.refusal.find("SECRET_KEY"), std::string::npos) << r.refusal;
  }
  write(program / ".env", "SECRET_KEY=from-file\n");
  Inputs in = inputs();
  // With the default key gone, the file is the only source, which shows that a key from a .env
  // file is enough to start.
  in.env.erase("SECRET_KEY");
  LoadResult r = load(in);
  ASSERT_TRUE(r.settings) << r.refusal;
  EXPECT_EQ(r.settings->secret_key, "from-file");
}

// A regular file stands where the data root should be, so <blocker>/data/db can't be created. The
// failure must come back as a refusal that names the full path; an exception leaving load would
// fail the test.
TEST_F(ConfigTree, DataFolderThatCannotBeCreatedRefusesTheStart) {
  write(root / "blocker", "a file where a folder is needed");
  LoadResult r = load(inputs({{"OSTRAFEN_DATA_DIR", (root / "blocker").string()}}));
  EXPECT_FALSE(r.settings);
  EXPECT_NE(r.refusal.find((root / "blocker" / "data" / "db").string()), std::string::npos) << r.refusal;
}

TEST(RemoteEndpoints, SecureOrLoopbackOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://gmail.googleapis.com", true},    {"HTTPS://Example.test/x", true},
      {"http://127.0.0.1:5000/token", true},      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},                 {"http://example.test", false},
      {"http://127.0.0.1.example.test/", false},  {"ftp://127.0.0.1/", false},
      {"127.0.0.1:5000", false},                  {"https://", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(postwarden::config::is_secure_or_loopback_url(url), ok) << url;
}

TEST(Dotenv, ParsesTheCommonForms) {
  // The text is escaped twice: "\\n" reaches the parser as a backslash and an n, which it turns
  // into a line break inside double quotes, while the "\n" in MULTI is a real line break within
  // the quotes. Single quotes keep everything literally. An unquoted "#" starts a comment only
  // after a blank, so "abc#def" stays whole, and ${PLAIN} is not expanded.
  const char* text =
      "# comment\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "  SPACED = padded value  \n"
      "SINGLE='a # not comment $HOME'\n"
      "DOUBLE=\"line\\nbreak \\\"q\\\"\" # trailing comment\n"
      "INLINE=abc # comment\n"
      "HASH=abc#def\n"
      "EMPTY=\n"
      "NOEQUALS\n"
      "MULTI=\"first\nsecond\"\n"
      "REF=${PLAIN}\n"
      "CRLF=x\r\n";
  auto pairs = postwarden::config::dotenv::parse(text);
  // The map drops the order of the pairs but lets the whole result be compared at once, so an
  // entry for NOEQUALS or for the comment line would fail the test.
  std::map<std::string, std::string> got(pairs.begin(), pairs.end());
  const std::map<std::string, std::string> expected = {
      {"PLAIN", "value"},       {"EXPORTED", "yes"},          {"SPACED", "padded value"},
      {"SINGLE", "a # not comment $HOME"}, {"DOUBLE", "line\nbreak \"q\""}, {"INLINE", "abc"},
      {"HASH", "abc#def"},      {"EMPTY", ""},                {"MULTI", "first\nsecond"},
      {"REF", "${PLAIN}"},      {"CRLF", "x"},
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
