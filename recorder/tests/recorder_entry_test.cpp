/*
 * Table-driven tests of what the recorder decides before it records: reading the window id,
 * resolving the output path and checking the command line. The first two tables pair an input text
 * with its expected result. The third builds a temporary folder with files, folders and links,
 * runs the checks on absolute paths into it, and compares either the accepted request or the one
 * error event. Its expected sentences are spelled out in full, so a change of wording in the
 * recorder has to be made here too.
 */
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "recorder_entry.h"
#include "support/process.h"

using recorder::RecordingRequest;
using recorder::SupportRecordingEvent;

namespace {

// The limits are tested from both sides: 4294967295 is the largest 32-bit value and 4294967296 the
// first refused, while the 23-digit number would not fit 64 bits either. Leading zeros do not
// count towards the size, and a minus sign is accepted only when the value is zero.
TEST(WindowIDRule, AcceptsDecimalUnsigned32BitNumbersOnly) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"123", 123u},
      {"+123", 123u},
      {"0042", 42u},
      {"0", 0u},
      {"-0", 0u},
      {"-000", 0u},
      {"4294967295", 4294967295u},
      {"00004294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-01", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"١٢", std::nullopt},  // digits of other scripts are not ASCII digits
  };
  for (const auto& [text, expected] : cases) {
    // Quoted so that the empty text and the ones with spaces can be told apart in a failure
    // message.
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_EQ(recorder::parseWindowID(text), expected);
  }
}

TEST(OutputLocation, ResolvesAgainstTheWorkingFolder) {
  struct Case {
    std::string argument, path, fileName, parent;
  };
  // An absolute argument ignores the working folder. "." and ".." are resolved in the text alone,
  // as /work/dir/a need not exist, and a trailing slash is dropped, so the file name is never
  // empty here.
  const std::vector<Case> cases = {
      {"/home/u/Downloads/rec.mp4", "/home/u/Downloads/rec.mp4", "rec.mp4", "/home/u/Downloads"},
      {"rec.mp4", "/work/dir/rec.mp4", "rec.mp4", "/work/dir"},
      {"sub/rec.mp4", "/work/dir/sub/rec.mp4", "rec.mp4", "/work/dir/sub"},
      {"./a/../rec.mp4", "/work/dir/rec.mp4", "rec.mp4", "/work/dir"},
      {"/d/rec.mp4/", "/d/rec.mp4", "rec.mp4", "/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const auto location = recorder::resolveOutputLocation(c.argument, "/work/dir");
    EXPECT_EQ(location.path, c.path);
    EXPECT_EQ(location.fileName, c.fileName);
    EXPECT_EQ(location.parent, c.parent);
  }
}

// The checks run in order and the first failure is the only one reported.
TEST(CommandLineChecks, FirstFailingCheckGivesTheOneErrorEvent) {
  // The entries made below are the state every case shares. The checks must leave it unchanged, or
  // later cases would see another folder than the earlier ones.
  rectest::TempDir dir;
  { std::ofstream(dir / "taken.mp4") << "x"; }
  std::filesystem::create_directory(dir / "folder.mp4");
  { std::ofstream(dir / "plainfile") << "x"; }
  // A link that could not be made would turn its case into a plain missing path, so the test stops
  // here instead.
  ASSERT_EQ(symlink((dir / "taken.mp4").c_str(), (dir / "link-to-file.mp4").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling.mp4").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling-folder").c_str()), 0);
  // This path is never created; it serves the cases that must get past the existence check.
  const std::string free = dir / "new.mp4";
  const std::string missing = dir / "no-such-folder";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    // What the injected system check answers, so the case without an X11 session needs no change
    // to the environment.
    bool systemSupported;
    std::optional<SupportRecordingEvent> error;  // nullopt: all checks pass
  };
  auto withPath = [](std::string path, std::string fileName, std::string detail) {
    return SupportRecordingEvent{"error", path, fileName, detail};
  };
  const std::string missingArgs = "Missing the output path or app window identifier.";
  // Several rows break two rules at once to pin the order: a bad id is reported before a missing
  // folder, and an existing file before an unsupported system. Errors found before the path is
  // resolved carry no path or file name.
  const std::vector<Case> cases = {
      {"no argument", {"rec"}, true, SupportRecordingEvent{"error", {}, {}, missingArgs}},
      {"only the path", {"rec", free}, true, SupportRecordingEvent{"error", {}, {}, missingArgs}},
      {"bad window id", {"rec", free, "12 "}, true,
       SupportRecordingEvent{"error", {}, {}, "Could not read the Ostrafen window identifier: 12 ."}},
      {"empty window id", {"rec", free, ""}, true,
       SupportRecordingEvent{"error", {}, {}, "Could not read the Ostrafen window identifier: ."}},
      {"bad id and missing folder report the id", {"rec", missing + "/r.mp4", "-1"}, true,
       SupportRecordingEvent{"error", {}, {}, "Could not read the Ostrafen window identifier: -1."}},
      {"missing folder", {"rec", missing + "/r.mp4", "7"}, true,
       withPath(missing + "/r.mp4", "r.mp4", "The Downloads folder could not be found: " + missing + ".")},
      {"link to a missing folder", {"rec", dir / "dangling-folder/r.mp4", "7"}, true,
       withPath(dir / "dangling-folder/r.mp4", "r.mp4",
                "The Downloads folder could not be found: " + (dir / "dangling-folder") + ".")},
      {"existing file", {"rec", dir / "taken.mp4", "7"}, true,
       withPath(dir / "taken.mp4", "taken.mp4", "A recording already exists at " + (dir / "taken.mp4") + ".")},
      {"existing folder", {"rec", dir / "folder.mp4", "7"}, true,
       withPath(dir / "folder.mp4", "folder.mp4", "A recording already exists at " + (dir / "folder.mp4") + ".")},
      {"link to an existing file", {"rec", dir / "link-to-file.mp4", "7"}, true,
       withPath(dir / "link-to-file.mp4", "link-to-file.mp4",
                "A recording already exists at " + (dir / "link-to-file.mp4") + ".")},
      {"existing file beats the system check", {"rec", dir / "taken.mp4", "7"}, false,
       withPath(dir / "taken.mp4", "taken.mp4", "A recording already exists at " + (dir / "taken.mp4") + ".")},
      {"no X11 session", {"rec", free, "7"}, false,
       withPath(free, "new.mp4", "Support recording needs an X11 desktop session on this device.")},
      {"all pass", {"rec", free, "7"}, true, std::nullopt},
      {"arguments after the second are ignored", {"rec", free, "7", "junk", ""}, true, std::nullopt},
      // A link to nothing passes this check; the exclusive create refuses it later.
      {"dangling link passes the existence check", {"rec", dir / "dangling.mp4", "7"}, true, std::nullopt},
      {"a plain file in the folder's place passes the folder check", {"rec", dir / "plainfile/r.mp4", "7"}, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The working folder "/" has no influence, because each path given in the table is absolute.
    auto result = recorder::checkCommandLine(c.args, "/", [&] { return c.systemSupported; });
    // Each passing row uses the id "7", which is why one fixed number can be compared here.
    if (!c.error) {
      ASSERT_TRUE(std::holds_alternative<RecordingRequest>(result));
      EXPECT_EQ(std::get<RecordingRequest>(result).windowID, 7u);
      continue;
    }
    // Asserted before std::get, which would throw if the checks had accepted the command line.
    ASSERT_TRUE(std::holds_alternative<SupportRecordingEvent>(result));
    const auto& event = std::get<SupportRecordingEvent>(result);
    EXPECT_EQ(event.status, "error");
    EXPECT_EQ(event.path, c.error->path);
    EXPECT_EQ(event.fileName, c.error->fileName);
    EXPECT_EQ(event.detail, c.error->detail);
  }
  // The checks never touch the file system.
  EXPECT_FALSE(std::filesystem::exists(free));
  // Had a check opened a dangling link for writing, its target would exist now.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

}  // namespace
