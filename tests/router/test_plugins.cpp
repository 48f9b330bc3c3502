// Plug-in mailboxes through the router, with the sample libraries built in <build>/plugins/: one
// stores the message, one forwards it, one refuses it with its own reason (the sender gets a
// bounce with that text), one crashes and one hangs (the message stays queued and the server
// goes on), one gives no title, a slot that is empty or out of range; libraries in places that
// others may change are not loaded; the "From:" header handed over.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dynlib.h"
#include "platform/profile.h"
#include "server/router/plugins.h"
#include "tests/router/fixture.h"

namespace {

const std::string kPlugins = TORVANE_PLUGIN_DIR;

std::string FindFile(const std::string& d, const char* ext, const std::string& needle) {
  for (const auto& n : FilesIn(d, ext)) {
    std::string text = ReadAll(d + n);
    if (text.find(needle) != std::string::npos) return text;
  }
  return "";
}

std::string Lib(const char* name) { return kPlugins + "mailext_" + name + ".so"; }

class Plugins : public RouterDirs {
 protected:
  void SetUp() override {
    RouterDirs::SetUp();
    PluginSetCallTimeout(1000);
  }
  void TearDown() override {
    PluginSetCallTimeout(0);
    RouterDirs::TearDown();
  }
  // The bounce (an outgoing file from the null sender) that contains `needle`, or "".
  std::string Bounce(const std::string& needle) {
    for (const auto& n : FilesIn(out, "out")) {
      std::string text = ReadAll(out + n);
      if (text.rfind("From: <>\r\n", 0) == 0 && text.find(needle) != std::string::npos) return text;
    }
    return "";
  }
  // Slots 1.. hold the given paths ("" for a free slot); box=d;Box;<slot> for each record.
  void Listed(const std::vector<std::string>& paths, const std::string& records) {
    WriteConfig(records);
    WritePrivateProfileString("LoadCustomDlls", "NumLoadDlls", std::to_string(paths.size()).c_str(),
                              cfg.c_str());
    for (size_t i = 0; i < paths.size(); i++) {
      std::string key = "CustomDll" + std::to_string(i + 1);
      WritePrivateProfileString("LoadCustomDlls", key.c_str(), paths[i].c_str(), cfg.c_str());
    }
    UserCacheFlush();
  }
};

}  // namespace

TEST_F(Plugins, EachSampleLibraryMeetsTheRouter) {
  WriteAll(dir + "passon.forward", "joe\r\n");
  Listed({Lib("store"), Lib("forward"), Lib("refuse"), Lib("crash"), Lib("hang"), Lib("notitle"), "",
          dir + "missing.so"},
         "store=d;Store;1\r\npasson=d;PassOn;2\r\nshut=d;Shut;3\r\ncrash=d;Crash;4\r\nhang=d;Hang;5\r\n"
         "notitle=d;NoTitle;6\r\nfree=d;Free;7\r\nmissing=d;Missing;8\r\nbeyond=d;Beyond;9\r\n"
         "pat=u;Pat;" + users + "pat.mbx;;\r\n");
  struct Case {
    const char* rcpt;
    enum { STORED, FORWARDED, BOUNCED, PENDING } outcome;
    const char* bounceText;  // what the sender's bounce says
  } cases[] = {
      {"store", Case::STORED, ""},
      {"passon", Case::FORWARDED, ""},
      {"shut", Case::BOUNCED, "Reason: Mailbox shut is closed to new mail. Error processing special format.\r\n"},
      // Unusable libraries: the bounce gives the general reason, the log the details.
      {"notitle", Case::BOUNCED, "Reason: Error processing special format.\r\n"},
      {"free", Case::BOUNCED, "Reason: Error processing special format.\r\n"},
      {"missing", Case::BOUNCED, "Reason: Error processing special format.\r\n"},
      {"beyond", Case::BOUNCED, "Reason: Error processing special format.\r\n"},
      // Last: a pending file is offered again at every later scan.
      {"crash", Case::PENDING, ""},
      {"hang", Case::PENDING, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rcpt);
    std::string subject = std::string("to-") + c.rcpt;
    std::string q = Queue("0000010" + std::to_string(n++), R_SENDER, {c.rcpt, "pat"},
                          Message(subject, "body of " + subject + "\r\n"));
    ScanAll();
    // The other recipient is delivered whatever the library did.
    EXPECT_NE(Box("pat").find("Subject: " + subject), std::string::npos);
    std::string bounce = Bounce("Subject: " + subject);
    switch (c.outcome) {
      case Case::STORED: {
        std::string stored = ReadAll(dir + "store.store");
        EXPECT_EQ(stored.rfind("X-Store-From: " R_SENDER "\n", 0), 0u) << stored.substr(0, 80);
        EXPECT_NE(stored.find("body of " + subject + "\r\n"), std::string::npos);
        EXPECT_FALSE(FileExists(q.c_str()));
        break;
      }
      case Case::FORWARDED: {
        // The forward goes back through the incoming directory to joe's mailbox.
        auto joe = MailboxMessages(Box("joe"));
        ASSERT_EQ(joe.size(), 1u);
        EXPECT_NE(joe[0].find("body of " + subject), std::string::npos);
        EXPECT_FALSE(FileExists(q.c_str()));
        break;
      }
      case Case::BOUNCED:
        EXPECT_NE(bounce.find(c.bounceText), std::string::npos) << bounce;
        EXPECT_EQ(bounce.rfind("From: <>\r\nTo: " R_SENDER "\r\n", 0), 0u) << bounce.substr(0, 60);
        EXPECT_FALSE(FileExists(q.c_str()));
        break;
      case Case::PENDING:
        // Nothing bounced, nothing lost: the recipient waits in its queue file, pat is marked.
        EXPECT_EQ(bounce, "");
        ASSERT_TRUE(FileExists(q.c_str()));
        EXPECT_NE(ReadAll(q).find(std::string("\r\nTo: ") + c.rcpt + "\r\nto: pat\r\n\r\n"),
                  std::string::npos);
        break;
    }
  }
  // The crashing library scribbled a forward address into its buffers before it died: nothing of
  // it was taken up.
  EXPECT_EQ(FindFile(in, "in", "scribbled@elsewhere.example"), "");
  EXPECT_EQ(FindFile(out, "out", "scribbled@elsewhere.example"), "");
}

TEST_F(Plugins, ForwardAddressMustBeOnePlainAddress) {
  // A library that hands back an address with a line end would write a recipient of its own
  // into the new envelope.
  Listed({Lib("forward")}, "passon=d;PassOn;1\r\n");
  struct Case { const char* address; bool forwarded; } cases[] = {
      {"someone@remote.example", true},
      {"evil@x.example\rTo: other@y.example", false},
      {"two words@x.example", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    WriteAll(dir + "passon.forward", std::string(c.address) + "\n");
    std::string subject = "fw" + std::to_string(n);
    Queue("0000020" + std::to_string(n++), R_SENDER, {"passon"}, Message(subject, "x\r\n"));
    ScanIncoming();
    std::string queued = FindFile(in, "in", "Subject: " + subject);
    std::string bounce = Bounce("Subject: " + subject);
    if (c.forwarded) {
      EXPECT_NE(queued.find(std::string("To: ") + c.address + "\r\n\r\n"), std::string::npos) << queued;
      EXPECT_EQ(bounce, "");
    } else {
      EXPECT_EQ(queued, "");
      EXPECT_NE(bounce.find("no usable address to forward to"), std::string::npos) << bounce;
      EXPECT_EQ(FindFile(in, "in", "other@y.example"), "");
    }
  }
}

TEST_F(Plugins, LibrariesOthersMayChangeAreNotLoaded) {
  std::string store = ReadAll(Lib("store"));
  ASSERT_FALSE(store.empty());
  std::string open = dir + "open/";     // writable by everyone
  std::string shared = dir + "shared/"; // sticky and writable by everyone: fine above, not as its own
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((shared + "lib/").c_str(), 0755), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  auto put = [&](const std::string& path, mode_t mode) {
    WriteAll(path, store);
    chmod(path.c_str(), mode);
  };
  put(open + "store.so", 0755);
  put(shared + "store.so", 0755);
  put(shared + "lib/store.so", 0755);
  put(dir + "groupw.so", 0775);
  ASSERT_EQ(symlink((open + "store.so").c_str(), (dir + "link.so").c_str()), 0);
  struct Case { std::string path; bool safe; } cases[] = {
      {Lib("store"), true},
      {shared + "lib/store.so", true},
      {open + "store.so", false},
      {shared + "store.so", false},
      {dir + "groupw.so", false},
      {dir + "link.so", false},  // the link's target is what counts
      {"plugins/mailext_store.so", false},
      {dir + "absent.so", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    EXPECT_EQ(DynPathIsSafe(c.path.c_str(), &why), c.safe) << why;
    char title[PLUGIN_TITLE_MAX] = "", reason[256] = "";
    EXPECT_EQ(LoadPlugin(c.path.c_str(), title, sizeof title, reason, sizeof reason) != 0, c.safe) << reason;
    if (c.safe) {
      EXPECT_STREQ(title, "Sample Message Store");
    }
  }
  // Routed to an unsafe library, the message is bounced and the library never ran.
  Listed({open + "store.so"}, "store=d;Store;1\r\n");
  Queue("00000301", R_SENDER, {"store"}, Message("unsafe", "x\r\n"));
  ScanAll();
  EXPECT_FALSE(FileExists((dir + "store.store").c_str()));
  EXPECT_NE(Bounce("Subject: unsafe"), "");
  PluginMessage msg;
  msg.configPath = cfg;
  msg.id = "store";
  EXPECT_EQ(HandleByPlugin(1, msg), PLUGIN_REFUSED);
  EXPECT_NE(msg.detail.find("may be changed by others than the administrator"), std::string::npos) << msg.detail;
  EXPECT_EQ(msg.error, "");
}

TEST_F(Plugins, ListingSkipsFreeAndFailingSlotsAndConfigureReachesTheLibrary) {
  Listed({"", Lib("store"), dir + "missing.so", Lib("notitle"), Lib("refuse")}, "");
  std::vector<std::pair<long, std::string>> seen;
  long cursor = 1;
  char title[PLUGIN_TITLE_MAX];
  for (int guard = 0; guard < 10; guard++) {
    long slot = ListPlugins(&cursor, title, sizeof title, cfg.c_str());
    if (slot < 0) break;
    seen.emplace_back(slot, title);
  }
  std::vector<std::pair<long, std::string>> want = {{2, "Sample Message Store"}, {5, "Sample Refuser"}};
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(ConfigurePlugin(2, 77, cfg.c_str()));
  EXPECT_EQ(ReadAll(dir + "store.configured"), "owner 77\n");
  EXPECT_FALSE(ConfigurePlugin(1, 77, cfg.c_str()));
  EXPECT_FALSE(ConfigurePlugin(3, 77, cfg.c_str()));
}

TEST(PluginFrom, HeaderValueAsHandedOver) {
  struct Case { std::string text; bool found; std::string value; } cases[] = {
      {"Subject: s\r\nFrom: Alice <a@x.example>  \r\n\r\nbody", true, "Alice <a@x.example>"},
      {"fRoM:a@x.example\r\n\r\n", true, "a@x.example"},
      {"From: Alice\r\n  <a@x.example>\r\n\tnext\r\nTo: b\r\n\r\n", true, "Alice   <a@x.example> \tnext"},
      {"Subject: s\r\n\r\nFrom: body@x.example\r\n", false, ""},
      {"From x@y Mon\r\nSubject: s\r\n\r\n", false, ""},
      {"From: " + std::string(400, 'a') + "\r\n\r\n", true, std::string(300, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string v;
    EXPECT_EQ(PluginFromHeader(c.text.data(), c.text.size(), &v), c.found);
    if (c.found) {
      EXPECT_EQ(v, c.value);
    }
  }
}
