// Flag changes, moves and deletion checked with doveadm, on a server with
// MOVE and UIDPLUS and on one without; labels, profile and the bootstrap.
#include "imap_test_env.h"

namespace postwarden::imap_test {
namespace {

using namespace std::chrono_literals;

// Lets a table row name a service call; run() carries it out and op_name() labels it in failure
// messages.
enum class Op { Read, Unread, Star, Unstar, Archive, Spam, Delete };

const char* op_name(Op op) {
  switch (op) {
    case Op::Read: return "read";
    case Op::Unread: return "unread";
    case Op::Star: return "star";
    case Op::Unstar: return "unstar";
    case Op::Archive: return "archive";
    case Op::Spam: return "spam";
    case Op::Delete: return "delete";
  }
  return "";
}

// Adds one dispatcher to the common fixture, so that the tables below can drive all seven
// operations through the same checks.
class ImapChanges : public ImapTest {
 protected:
  // The operations share one shape: session, message id and optional folder in, success or failure
  // out. The folder goes through untouched, so a row can also test what happens when none is
  // given.
  bool run(Op op, const std::string& sid, const std::string& id, const std::optional<std::string>& folder) {
    ImapService& s = service();
    switch (op) {
      case Op::Read: return s.mark_as_read(sid, id, folder);
      case Op::Unread: return s.mark_as_unread(sid, id, folder);
      case Op::Star: return s.star_message(sid, id, folder);
      case Op::Unstar: return s.unstar_message(sid, id, folder);
      case Op::Archive: return s.archive_message(sid, id, folder);
      case Op::Spam: return s.mark_as_spam(sid, id, folder);
      case Op::Delete: return s.delete_message(sid, id, folder);
    }
    // Reached only by a value outside the enum, as each enumerator returns above.
    return false;
  }
};

// Runs every row against a server with MOVE and one without. The outcome for the user must be the
// same on both; only the commands that lead there differ. State is read back with doveadm, so the
// service's own caches cannot hide a change that never reached the server.
TEST_F(ImapChanges, OperationsByProviderWithAndWithoutMove) {
  struct Case {
    const char* name;
    Op op;
    std::string provider;
    std::vector<std::string> create;  // extra mailboxes
    // The mailbox belongs to a fresh user and gets a single message, which is why the id is "1" in
    // each row.
    std::string source;               // where message 1 lives
    std::string preset_flags;         // flags of message 1 before
    // What the caller passes, which may be a mailbox name, a lower-case alias such as "sent" or
    // "trash", or nothing.
    std::optional<std::string> folder;
    bool expected;
    std::string ends_in;              // mailbox holding the message afterwards ("" = gone)
    std::string flag;                 // flag of the message afterwards, "-x" = must lack x
    // Each of these must be counted exactly once, so a repeated command fails as well.
    std::vector<std::string> sent;    // command prefixes that must appear
    std::vector<std::string> not_sent;
  };
  // Two rows belong together: "archive gmail" creates the All Mail mailbox and finds the message
  // there, while "destination missing" leaves it out and expects false, with the message still in
  // INBOX and not marked \Deleted. In "already archived" source and destination are the same,
  // which is a success that sends no command to move, mark or expunge.
  const std::vector<Case> cases = {
      {"read", Op::Read, "other", {}, "INBOX", "", "INBOX", true, "INBOX", "\\Seen",
       {"SELECT \"INBOX\"", "UID FETCH 1 (UID)", "UID STORE 1 +FLAGS (\\Seen)"}, {}},
      {"unread", Op::Unread, "other", {}, "INBOX", "\\Seen", std::nullopt, true, "INBOX", "-\\Seen", {}, {}},
      {"star", Op::Star, "yahoo", {}, "INBOX", "", "inbox", true, "INBOX", "\\Flagged", {}, {}},
      {"unstar in sent", Op::Unstar, "other", {}, "Sent", "\\Flagged", "sent", true, "Sent", "-\\Flagged", {}, {}},
      {"archive gmail", Op::Archive, "gmail", {"[Gmail]/All Mail"}, "INBOX", "", std::nullopt, true,
       "[Gmail]/All Mail", "", {}, {}},
      {"spam yahoo", Op::Spam, "yahoo", {"Bulk Mail"}, "INBOX", "", "INBOX", true, "Bulk Mail", "", {}, {}},
      {"already archived", Op::Archive, "other", {}, "Archive", "", "Archive", true, "Archive", "", {},
       {"UID MOVE", "UID COPY", "UID STORE", "EXPUNGE"}},
      {"destination missing", Op::Archive, "gmail", {}, "INBOX", "", "INBOX", false, "INBOX", "-\\Deleted", {}, {}},
      {"delete", Op::Delete, "other", {}, "INBOX", "", "INBOX", true, "Trash", "-\\Deleted", {}, {}},
      {"delete from trash by name", Op::Delete, "icloud", {"Deleted Messages"}, "Deleted Messages", "", "trash",
       true, "", "", {}, {}},
  };
  for (bool with_move : {true, false}) {
    DovecotServer& srv = with_move ? dovecot() : dovecot_without_move();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_move ? " (MOVE)" : " (no MOVE)"));
      // Counts on across rows and both servers, so each run gets its own user, such as c4711n0 and
      // then c4711n1 for process 4711. No row sees the mail of another.
      static int n = 0;
      const std::string user = srv.add_user("c" + std::to_string(::getpid()) + "n" + std::to_string(n++), password_);
      if (!c.create.empty()) srv.create_mailboxes(user, c.create);
      srv.save(user, c.source, eml("subject of " + std::string(c.name)));
      // Flags are preset from outside, before the session exists, so the service has to find them
      // on the server.
      if (!c.preset_flags.empty())
        srv.doveadm({"flags", "add", "-u", user, c.preset_flags, "mailbox", c.source, "uid", "1"});
      const std::string sid = service().create_session(user, password_, c.provider, "127.0.0.1", std::nullopt,
                                                       srv.imaps_port());
      // Drops the commands of the login, so the counts below cover the operation alone.
      clear_commands();
      EXPECT_EQ(run(c.op, sid, "1", c.folder), c.expected);

      // An empty name means deleted for good, so only the source is left to look at.
      if (c.ends_in.empty()) {
        EXPECT_TRUE(srv.uids(user, c.source).empty());
      } else {
        EXPECT_EQ(srv.uids(user, c.ends_in).size(), 1u);
        // A copy that stayed behind in the source would pass the check above, so the source must
        // be empty too.
        if (c.ends_in != c.source) {
          EXPECT_TRUE(srv.uids(user, c.source).empty());
        }
        // The message can have another UID in its new mailbox, so it is looked up there and not
        // assumed to be 1.
        long uid = srv.uids(user, c.ends_in).front();
        std::string flags = srv.flags(user, c.ends_in, uid);
        // "-\Seen", for instance, is cut to \Seen, which must then not occur in the flags. An
        // empty entry checks nothing.
        if (!c.flag.empty() && c.flag[0] == '-') {
          EXPECT_EQ(flags.find(c.flag.substr(1)), std::string::npos) << flags;
        } else if (!c.flag.empty()) {
          EXPECT_NE(flags.find(c.flag), std::string::npos) << flags;
        }
      }
      for (const auto& prefix : c.sent) EXPECT_EQ(count(prefix), 1) << prefix;
      for (const auto& prefix : c.not_sent) EXPECT_EQ(count(prefix), 0) << prefix;
      if (c.op == Op::Archive || c.op == Op::Spam || c.op == Op::Delete) {
        // Command counts make sense only where the message really changed mailbox; failed moves,
        // moves onto itself and final deletions are left out.
        if (c.expected && !c.ends_in.empty() && c.ends_in != c.source) {
          // With the extension one UID MOVE does it all. Without it the message is copied once and
          // then expunged from the source.
          EXPECT_EQ(count("UID MOVE"), with_move ? 1 : 0);
          EXPECT_EQ(count("UID COPY"), with_move ? 0 : 1);
          EXPECT_EQ(count("EXPUNGE"), with_move ? 0 : 1);  // plain EXPUNGE: no UIDPLUS there
        }
      }

      // Ids that no candidate mailbox holds change nothing.
      for (const char* id : {"77", "1 OR 2", ""}) EXPECT_FALSE(run(c.op, sid, id, c.folder)) << id;
    }
  }
}

// Deleting one message must not take along others that are merely marked, as far as the server
// makes that possible.
TEST_F(ImapChanges, DeleteKeepsOtherDeletedMessagesWhereUidExpungeExists) {
  for (bool with_move : {true, false}) {
    DovecotServer& srv = with_move ? dovecot() : dovecot_without_move();
    const std::string user = srv.add_user("d" + std::to_string(::getpid()) + (with_move ? "a" : "b"), password_);
    srv.save(user, "INBOX", eml("marked elsewhere"));
    srv.save(user, "INBOX", eml("to delete"));
    // Marks message 1 the way another mail program would, behind the service's back; the service
    // is then asked to delete only message 2.
    srv.doveadm({"flags", "add", "-u", user, "\\Deleted", "mailbox", "INBOX", "uid", "1"});
    const std::string sid =
        service().create_session(user, password_, "other", "127.0.0.1", std::nullopt, srv.imaps_port());
    EXPECT_TRUE(service().delete_message(sid, "2", "INBOX"));
    // With UIDPLUS only the one message goes; without it EXPUNGE takes every \Deleted one.
    EXPECT_EQ(srv.uids(user, "INBOX"), with_move ? std::vector<long>{1} : std::vector<long>{});
  }
}

using ImapDeleteMovesToTrash = ImapChanges;

// The alias puts this test in a suite of its own while it uses the same fixture. It follows one
// message from the inbox to the trash and then out of it: the same call moves it the first time
// and removes it the second time.
TEST_F(ImapDeleteMovesToTrash, OutOfTheTrashAndThenForGood) {
  for (bool with_move : {true, false}) {
    SCOPED_TRACE(with_move ? "MOVE" : "no MOVE");
    DovecotServer& srv = with_move ? dovecot() : dovecot_without_move();
    const std::string user = srv.add_user("t" + std::to_string(::getpid()) + (with_move ? "a" : "b"), password_);
    // A fixed Message-ID identifies the message in the trash, where its UID need not be the old
    // one.
    srv.save(user, "INBOX", eml("keep me", "Hello.", "Message-ID: <kept-1@example.test>\r\n"));
    const std::string sid = service().create_session(user, password_, "other", "127.0.0.1", std::nullopt, srv.imaps_port());
    EXPECT_TRUE(service().delete_message(sid, "1", "inbox"));
    EXPECT_TRUE(srv.uids(user, "INBOX").empty());
    ASSERT_EQ(srv.uids(user, "Trash").size(), 1u);
    EXPECT_NE(srv.fetch(user, "Trash", "hdr.message-id").find("<kept-1@example.test>"), std::string::npos);

    // The trash as the interface lists it, then deleted from there: gone.
    const MessagePage trash = service().get_folder_messages(sid, "trash");
    ASSERT_EQ(trash.messages.size(), 1u);
    EXPECT_EQ(trash.messages[0].labels.back(), "TRASH");
    // Takes the id from the listing, as the interface would, together with the alias it listed the
    // folder by.
    EXPECT_TRUE(service().delete_message(sid, trash.messages[0].id, "trash"));
    EXPECT_TRUE(srv.uids(user, "Trash").empty());
    // The second delete must remove the message, not put it back where it came from.
    EXPECT_TRUE(srv.uids(user, "INBOX").empty());

    // iCloud's trash name is missing on this server: the mailbox marked \Trash serves.
    srv.save(user, "INBOX", eml("keep me too"));
    const std::string icloud =
        service().create_session(user, password_, "icloud", "127.0.0.1", std::nullopt, srv.imaps_port());
    // The inbox was empty, yet the new message is number 2: a mailbox does not hand out a used UID
    // again.
    ASSERT_EQ(srv.uids(user, "INBOX"), std::vector<long>{2});
    clear_commands();
    EXPECT_TRUE(service().delete_message(icloud, "2", "inbox"));
    // Exactly one, because the first message was already removed from the trash for good.
    EXPECT_EQ(srv.uids(user, "Trash").size(), 1u);
    // The fallback must use the mailbox that is there and not create one under iCloud's name.
    EXPECT_EQ(count("CREATE"), 0);
  }
}

// Two deletions in a row on a server with no trash: the first has to create it, the second has to
// find it.
TEST_F(ImapDeleteMovesToTrash, MissingTrashIsCreatedOnce) {
  // Needs its own server, as the shared ones come with the standard mailboxes. It is static, so it
  // starts when this test first runs and serves both rows.
  static DovecotServer bare(testing::DovecotOptions{.standard_mailboxes = false});
  struct Case {
    std::string provider;
    // The name the new mailbox must get, which depends on the provider.
    std::string trash;
  } cases[] = {{"other", "Trash"}, {"icloud", "Deleted Messages"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    const std::string user = bare.add_user("m" + std::to_string(::getpid()) + c.provider, password_);
    bare.save(user, "INBOX", eml("first"));
    bare.save(user, "INBOX", eml("second"));
    const std::string sid =
        service().create_session(user, password_, c.provider, "127.0.0.1", std::nullopt, bare.imaps_port());
    clear_commands();
    EXPECT_TRUE(service().delete_message(sid, "1", "INBOX"));
    EXPECT_TRUE(service().delete_message(sid, "2", "INBOX"));
    EXPECT_EQ(count("CREATE"), 1);
    // Both messages are in the mailbox under the provider's name, so the one that triggered the
    // creation was not lost on the way.
    EXPECT_EQ(bare.uids(user, c.trash).size(), 2u);
    EXPECT_TRUE(bare.uids(user, "INBOX").empty());
  }
}

// Follows the caches through a change made by the service itself, then through one made by another
// client that the service is not told about.
TEST_F(ImapChanges, StaleIdsMissAndCachesFollowChanges) {
  server().save(user_, "INBOX", eml("first"));
  server().save(user_, "INBOX", eml("second"));
  const std::string sid = session();
  MessagePage page = service().get_messages(sid);
  ASSERT_EQ(page.messages.size(), 2u);
  // The newest message comes first, so index 0 is UID 2, the one marked as read next.
  EXPECT_TRUE(page.messages[0].is_unread);

  // Marking read drops that message's preview: the next listing fetches it
  // again, and keeps the folder's ids (a flag changes no listing of all).
  EXPECT_TRUE(service().mark_as_read(sid, "2", "INBOX"));
  clear_commands();
  page = service().get_messages(sid);
  // The list of ids still comes from the cache, and only the changed message is fetched again.
  EXPECT_EQ(count("UID SEARCH"), 0);
  EXPECT_EQ(count("UID FETCH 2 (UID FLAGS"), 1);
  EXPECT_FALSE(page.messages[0].is_unread);

  // Another client expunges message 1: its id now names nothing.
  server().expunge(user_, "INBOX", 1);
  // The cached listing still contains this message, but the answer has to come from the server.
  EXPECT_FALSE(service().star_message(sid, "1", "INBOX"));
  EXPECT_FALSE(service().archive_message(sid, "1", "INBOX"));
  // The misses on message 1 must not have touched its neighbour, which keeps the flag set earlier.
  EXPECT_NE(server().flags(user_, "INBOX", 2).find("\\Seen"), std::string::npos);

  // The missing session is a false, never an exception.
  EXPECT_FALSE(service().mark_as_read("no-such-session", "2", "INBOX"));
  // The caller sees only false, so the log is where the reason can be found.
  EXPECT_TRUE(logged("ERROR:imap_service:Flag modification failed: Session not found or expired"));
}

// Reopening a big folder read-write costs the server far more than a flag
// change: once a change was made in a folder, reading it again opens it
// read-write, and no later change there selects anything.
TEST_F(ImapChanges, ChangedFolderIsNotReopenedForTheNextChange) {
  // Saved in order into an empty inbox, so the subject "inbox 1" belongs to UID 1, and so on up to
  // 3.
  for (int i = 1; i <= 3; ++i) server().save(user_, "INBOX", eml("inbox " + std::to_string(i)));
  server().save(user_, "Sent", eml("sent 1"));
  const std::string sid = session();
  // Counts both ways of opening a folder, so a reopening cannot slip by in the read-only form.
  auto selections = [&] { return count("SELECT") + count("EXAMINE"); };

  // Nothing was changed yet, so this opens the folder read-only with EXAMINE. The star that
  // follows needs write access and causes the one SELECT.
  service().get_messages(sid, "INBOX");
  ASSERT_TRUE(service().star_message(sid, "3", "INBOX"));
  EXPECT_EQ(count("EXAMINE \"INBOX\""), 1);
  EXPECT_EQ(count("SELECT \"INBOX\""), 1) << "the first change opens the folder read-write";

  struct Step {
    Op op;
    const char* id;
    const char* flag;  // the message's flag afterwards, "-x" = must lack x
  };
  // The steps build on each other: message 3 was starred above, and message 2 is read and then
  // unread again. In the end neither 1 nor 3 has been marked as read.
  const std::vector<Step> steps = {{Op::Unstar, "3", "-\\Flagged"},
                                   {Op::Read, "2", "\\Seen"},
                                   {Op::Unread, "2", "-\\Seen"},
                                   {Op::Star, "1", "\\Flagged"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(op_name(step.op));
    // Another folder read, then this one read again from the server: the
    // listing and the opened message select it once, read-write.
    service().clear_caches();
    // Moves the connection to another folder, so INBOX has to be opened again. The counters are
    // cleared only afterwards and do not include this visit.
    service().get_messages(sid, "Sent");
    clear_commands();
    EXPECT_EQ(service().get_messages(sid, "INBOX").messages.size(), 3u);
    EXPECT_EQ(service().get_message(sid, "1", "INBOX").subject, "inbox 1");
    EXPECT_EQ(count("SELECT \"INBOX\""), 1);
    // Together with the line above: one opening in all, and it was the read-write one.
    EXPECT_EQ(selections(), 1);

    // Cleared again, so the next count belongs to the flag change alone.
    clear_commands();
    EXPECT_TRUE(run(step.op, sid, step.id, "INBOX"));
    EXPECT_EQ(selections(), 0) << "the change reselected the folder";
    const std::string flags = server().flags(user_, "INBOX", std::stol(step.id));
    if (step.flag[0] == '-') {
      EXPECT_EQ(flags.find(step.flag + 1), std::string::npos) << flags;
    } else {
      EXPECT_NE(flags.find(step.flag), std::string::npos) << flags;
    }
  }
  // Opening messages of a read-write folder still never marks them read.
  EXPECT_EQ(server().flags(user_, "INBOX", 1).find("\\Seen"), std::string::npos);
  EXPECT_EQ(server().flags(user_, "INBOX", 3).find("\\Seen"), std::string::npos);
}

// A UID means something only together with its mailbox's UIDVALIDITY. When a mailbox is deleted
// and made again under the same name, UID 1 comes back for a different message, and what was
// cached for the old one must go.
TEST_F(ImapChanges, RecreatedMailboxDropsWhatWasCachedForIt) {
  server().create_mailboxes(user_, {"Box"});
  server().save(user_, "Box", eml("old message"));
  const std::string sid = session();
  // This and the next line fill both caches, the listing and the opened message, so that each has
  // something stale to give later.
  EXPECT_EQ(service().get_messages(sid, "Box").messages.at(0).subject, "old message");
  EXPECT_EQ(service().get_message(sid, "1", "Box").subject, "old message");

  // Same name, new UIDVALIDITY: UID 1 is now another message.
  server().doveadm({"mailbox", "delete", "-u", user_, "Box"});
  server().create_mailboxes(user_, {"Box"});
  server().save(user_, "Box", eml("new message"));
  // Ends the open selection of the old mailbox, so the next operation has to select it anew and
  // gets the new UIDVALIDITY.
  service().close_connection(sid);
  // Any selection of the mailbox notices it (here a download, which changes nothing itself).
  EXPECT_THROW(service().get_attachment_bytes(sid, "1", "Box", "imap-0"), ImapClientError);
  EXPECT_EQ(service().get_message(sid, "1", "Box").subject, "new message");
  EXPECT_EQ(service().get_messages(sid, "Box").messages.at(0).subject, "new message");
}

TEST_F(ImapChanges, LabelsProfileAndBootstrap) {
  // One name that looks like a sent folder and one with a hierarchy separator; for this provider
  // both must count as the user's own.
  server().create_mailboxes(user_, {"Sent Messages", "Projects/2026"});
  server().save(user_, "INBOX", eml("hello"));
  server().save(user_, "Sent", eml("sent one"));
  const std::string sid = session();

  std::map<std::string, std::string> types;
  for (const auto& l : service().get_labels(sid)) {
    EXPECT_EQ(l.id, l.name);
    types[l.name] = l.type;
  }
  EXPECT_EQ(types["INBOX"], "system");
  EXPECT_EQ(types["Sent"], "system");
  EXPECT_EQ(types["Junk"], "system");
  EXPECT_EQ(types["Sent Messages"], "user");
  EXPECT_EQ(types["Projects/2026"], "user");

  // The totals are zero although two messages were saved: they are fixed values for IMAP, not
  // counts.
  MailProfile profile = service().get_profile(sid);
  EXPECT_EQ(profile.email, user_);
  EXPECT_EQ(profile.provider, "other");
  EXPECT_EQ(profile.messages_total, 0);
  EXPECT_EQ(profile.threads_total, 0);
  EXPECT_EQ(profile.history_id, "");
  // Here an unknown session throws, unlike the flag changes, which answer false.
  EXPECT_THROW(service().get_profile("nobody"), ImapClientError);

  // The folder asked for is already in the reply's page, so it is left out of the prefetch: "sent"
  // leaves five others. "INBOX" is not equal to the key "inbox", so there all six are fetched.
  struct Case {
    std::string folder;
    std::vector<std::string> prefetched;
  } cases[] = {
      {"sent", {"drafts", "inbox", "spam", "starred", "unread"}},
      {"unread", {"drafts", "inbox", "sent", "spam", "starred"}},
      {"INBOX", {"drafts", "inbox", "sent", "spam", "starred", "unread"}},  // keys compared exactly
  };
  for (const auto& c : cases) {
    MailboxBootstrap b = service().get_bootstrap(sid, c.folder, 25, true, true, true);
    ASSERT_TRUE(b.prefetched_folders) << c.folder;
    std::vector<std::string> keys;
    for (const auto& [k, v] : *b.prefetched_folders) keys.push_back(k);
    EXPECT_EQ(keys, c.prefetched) << c.folder;
    EXPECT_TRUE(b.profile);
    EXPECT_TRUE(b.labels);
  }
  // With the defaults the reply holds the page only, and the three optional members stay unset.
  MailboxBootstrap plain = service().get_bootstrap(sid, "sent");
  EXPECT_EQ(plain.page.messages.size(), 1u);
  EXPECT_FALSE(plain.profile);
  EXPECT_FALSE(plain.labels);
  EXPECT_FALSE(plain.prefetched_folders);

  // Each command costs a second on the injected clock: the 4 s are gone
  // before the prefetch ends, and no page of it is kept.
  service().clear_caches();
  on_command = [this](const std::string&) { clock_.advance(1s); };
  MailboxBootstrap late = service().get_bootstrap(sid, "inbox", 25, false, false, true);
  on_command = nullptr;
  // The member is set but empty, which tells a prefetch that ran out of time from one that was not
  // requested.
  ASSERT_TRUE(late.prefetched_folders);
  EXPECT_TRUE(late.prefetched_folders->empty());
  // The page that was asked for arrives even when the prefetch yields nothing.
  EXPECT_EQ(late.page.messages.size(), 1u);
}

// The previous test moves an injected clock; here the server really stops answering, so the wait
// on the socket itself has to end in time.
TEST_F(ImapChanges, SilentServerCannotHoldTheBootstrapPastItsDeadline) {
  server().save(user_, "INBOX", eml("hello"));
  prefetch_deadline_ = 300ms;
  const std::string sid = session();
  bool paused = false;
  // Waits for the folder after the inbox, so the requested page has already been answered when the
  // server stops. The variable paused makes it act once and later proves that it acted at all.
  on_command = [&](const std::string& line) {
    if (!paused && line.rfind("EXAMINE \"Sent\"", 0) == 0) {
      paused = true;
      server().pause();  // the prefetch's first command gets no answer
    }
  };
  // Real time, not the fixture's clock, since the question is how long the caller is held.
  const auto started = std::chrono::steady_clock::now();
  MailboxBootstrap b = service().get_bootstrap(sid, "inbox", 25, false, false, true);
  const auto took = std::chrono::steady_clock::now() - started;
  // Resumed before the checks, so that a failing one cannot leave the server paused. The hook is
  // removed as well, because it refers to a local variable.
  server().resume();
  on_command = nullptr;
  EXPECT_TRUE(paused);
  EXPECT_EQ(b.page.messages.size(), 1u);
  ASSERT_TRUE(b.prefetched_folders);
  EXPECT_TRUE(b.prefetched_folders->empty());
  EXPECT_LT(took, 30s);  // the normal reply limit is 60 s
  // The stream that timed out was dropped; the next operation reconnects.
  EXPECT_FALSE(service().has_connection(sid));
  // Losing the connection does not end the session: the same id works again once the server
  // answers.
  EXPECT_NO_THROW(service().get_labels(sid));
}

}  // namespace
}  // namespace postwarden::imap_test
