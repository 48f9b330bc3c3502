// Secondary virtual domains: which slots of [VirtualDomains] are loaded (free slots skipped, a
// malformed one reported without hiding the others), and mail for a domain's entries routed
// through its own "Win%04x.Vsd": a forward to a primary user, a plug-in mailbox with the domain's
// own library list, a user record (refused), an unknown name, a receipt from the domain's root.
#include "platform/profile.h"
#include "server/router/vdomains.h"
#include "tests/router/fixture.h"

namespace {

std::string FindFile(const std::string& d, const char* ext, const std::string& needle) {
  for (const auto& n : FilesIn(d, ext)) {
    std::string text = ReadAll(d + n);
    if (text.find(needle) != std::string::npos) return text;
  }
  return "";
}

class Domains : public RouterDirs {
 protected:
  void TearDown() override {
    VirtualDomainsClear();
    RouterDirs::TearDown();
  }
  void Section(const std::string& lines) {
    WriteConfig("", "");
    std::string text = ReadAll(cfg) + "[VirtualDomains]\r\n" + lines;
    WriteAll(cfg, text);
    ProfileFlushCache();
  }
  std::vector<int> Loaded() {
    std::vector<int> slots;
    int cursor = 0;
    for (int slot = FirstVirtualDomain(&cursor, nullptr, 0, nullptr, 0); slot >= 0;
         slot = NextVirtualDomain(&cursor, nullptr, 0, nullptr, 0))
      slots.push_back(slot);
    return slots;
  }
};

}  // namespace

TEST_F(Domains, SlotsLoadedAtStart) {
  struct Case {
    const char* what;
    std::string lines;
    bool ok;
    std::vector<int> slots;
  } cases[] = {
      {"slot 1 freed", "NumDomains=3\r\nNumActualDomains=2\r\nDomain1=\r\nDomain2=Two;two.example\r\n"
                       "Domain3=Three;three.example\r\n", true, {2, 3}},
      {"malformed first", "NumDomains=3\r\nNumActualDomains=3\r\nDomain1=nosemicolon\r\n"
                          "Domain2=Two;two.example\r\nDomain3=Three;three.example\r\n", false, {2, 3}},
      {"malformed last", "NumDomains=2\r\nNumActualDomains=2\r\nDomain1=One;one.example\r\n"
                         "Domain2=Two;\r\n", false, {1}},
      {"count reached", "NumDomains=2\r\nNumActualDomains=1\r\nDomain1=One;one.example\r\n"
                        "Domain2=Two;two.example\r\n", true, {1}},
      {"none", "", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Section(c.lines);
    char err[200] = "x";
    EXPECT_EQ(LoadVirtualDomains(err, sizeof err, cfg.c_str()) != 0, c.ok);
    EXPECT_STREQ(err, c.ok ? "" : "SVD: Error in config file.");
    EXPECT_EQ(Loaded(), c.slots);
  }
  Section("NumDomains=2\r\nNumActualDomains=1\r\nDomain2= Sales Dept ; two.example \r\n");
  char err[200];
  ASSERT_TRUE(LoadVirtualDomains(err, sizeof err, cfg.c_str()));
  char sym[100], name[100];
  int cursor = 0;
  EXPECT_EQ(FirstVirtualDomain(&cursor, sym, sizeof sym, name, sizeof name), 2);
  EXPECT_STREQ(sym, "Sales Dept");
  EXPECT_STREQ(name, "two.example");
  EXPECT_EQ(VirtualDomainFile(2, cfg.c_str()), dir + "Win0002.Vsd");
  EXPECT_EQ(VirtualDomainUserDir(10, users.c_str()), users + "vsd000a/");
}

TEST_F(Domains, MailForADomainUsesItsOwnDirectory) {
  Section("NumDomains=2\r\nNumActualDomains=1\r\nDomain2=Two;two.example\r\n");
  char err[200];
  ASSERT_TRUE(LoadVirtualDomains(err, sizeof err, cfg.c_str()));
  std::string vsd = dir + "Win0002.Vsd";
  WriteAll(vsd, "[Torvane]\r\nUserDirectory=" + users + "vsd0002/\r\n"
                "[Users]\r\nroot=f;root@" R_NODE "\r\ninfo=f;joe\r\nsales=a;info\r\n"
                "fax=d;Fax;1\r\nbob=u;Bob;" + users + "bob.mbx;;\r\n"
                "[LoadCustomDlls]\r\nNumLoadDlls=1\r\nNumActualLoadDlls=1\r\nCustomDll1=" +
                TORVANE_PLUGIN_DIR "mailext_store.so\r\n");
  ProfileFlushCache();
  UserCacheFlush();
  std::string msg = "From: Alice <" R_SENDER ">\r\nReturn-receipt-to: " R_SENDER "\r\nSubject: vd\r\n\r\nhello\r\n";
  Queue("00000401", R_SENDER, {"info@two.example", "fax@two.example",
                               "bob@two.example", "nobody@two.example", "info@three.example"},
        msg);
  ScanAll();
  // info forwards to the primary user joe, and so does sales through its alias in the domain.
  Queue("00000402", R_SENDER, {"sales@two.example"}, "From: " R_SENDER "\r\nSubject: s\r\n\r\nagain\r\n");
  ScanAll();
  auto joe = MailboxMessages(Box("joe"));
  ASSERT_EQ(joe.size(), 2u);
  EXPECT_NE(joe[0].find("hello"), std::string::npos);
  EXPECT_NE(joe[1].find("again"), std::string::npos);
  // The plug-in of the domain's own list, its file beside the domain's configuration.
  EXPECT_NE(ReadAll(dir + "fax.store").find("hello"), std::string::npos);
  // A user record in a domain is refused; an unknown name bounces; a domain not loaded is remote.
  EXPECT_FALSE(FileExists((users + "bob.mbx").c_str()));
  EXPECT_NE(FindFile(out, "out", "Secondary domain cannot contain user accounts."), "");
  EXPECT_NE(FindFile(out, "out", "User 'nobody' unknown"), "");
  EXPECT_NE(FindFile(out, "out", "To: info@three.example\r\n"), "");
  // A domain without a library list of its own: its entries name slots of the main list (as the
  // users dialog offers them).
  WriteAll(vsd, "[Torvane]\r\nUserDirectory=" + users + "vsd0002/\r\n[Users]\r\nroot=f;root@" R_NODE
                "\r\nbox=d;Box;1\r\n");
  WriteAll(cfg, ReadAll(cfg) + "[LoadCustomDlls]\r\nNumLoadDlls=1\r\nNumActualLoadDlls=1\r\nCustomDll1=" +
                TORVANE_PLUGIN_DIR "mailext_store.so\r\n");
  ProfileFlushCache();
  UserCacheFlush();
  Queue("00000403", R_SENDER, {"box@two.example"}, "From: " R_SENDER "\r\nSubject: b\r\n\r\nto the box\r\n");
  ScanAll();
  EXPECT_NE(ReadAll(dir + "box.store").find("to the box"), std::string::npos);
  // Receipts come from root at the domain.
  std::string receipt = FindFile(out, "out", "Message delivered to user 'fax@two.example'.");
  EXPECT_NE(receipt.find("From: root@two.example"), std::string::npos) << receipt.substr(0, 300);
}
