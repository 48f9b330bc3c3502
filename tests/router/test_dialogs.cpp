// The router's dialogs through the ui model: "Load Custom Dlls..." (a library that no longer
// loads leaves the list and frees its slot, a freed slot is reused unless an entry still names
// it, a library that does not load is refused), "Edit Secondary Virtual Domains" (slots reused,
// the domain's file started afresh with its built-in entries, the restart notice), "Select User
// Id..." (the primary domain or a loaded one), and the users dialog's "Defined Process:" list,
// its Configure button and its kinds in a secondary domain's directory.
#include "platform/profile.h"
#include "platform/ui/ui.h"
#include "server/router/plugins.h"
#include "server/router/router_dialogs.h"
#include "server/router/vdomains.h"
#include "server/users/users_dialogs.h"
#include "tests/router/fixture.h"

namespace {

std::string Lib(const char* name) { return std::string(TORVANE_PLUGIN_DIR) + "mailext_" + name + ".so"; }

class Dialogs : public RouterDirs {
 protected:
  void SetUp() override {
    RouterDirs::SetUp();
    UiResetWindow();
  }
  void TearDown() override {
    UiCloseAllDialogs();
    UiResetWindow();
    VirtualDomainsClear();
    RouterDirs::TearDown();
  }
  std::string Questions() {
    std::string all;
    for (const UiQuestion* q : UiQuestions()) all += q->text + "|";
    return all;
  }
  void AnswerAll() {
    for (int guard = 0; guard < 20 && !UiQuestions().empty(); guard++)
      UiAnswer(UiQuestions().front()->id, UI_IDOK);
  }
  std::string Ini(const char* section, const char* key, const std::string& file) {
    ProfileFlushCache();
    char buf[400] = "";
    GetPrivateProfileString(section, key, "<none>", buf, sizeof buf, file.c_str());
    return buf;
  }
  void Slots(const std::vector<std::string>& paths, long inUse) {
    WritePrivateProfileString("LoadCustomDlls", "NumLoadDlls", std::to_string(paths.size()).c_str(), cfg.c_str());
    WritePrivateProfileString("LoadCustomDlls", "NumActualLoadDlls", std::to_string(inUse).c_str(), cfg.c_str());
    for (size_t i = 0; i < paths.size(); i++)
      WritePrivateProfileString("LoadCustomDlls", ("CustomDll" + std::to_string(i + 1)).c_str(),
                                paths[i].c_str(), cfg.c_str());
  }
  std::vector<std::string> Items(UiDialog* d, int id) {
    std::vector<std::string> texts;
    for (int i = 0; i < d->Count(id); i++) texts.push_back(d->ItemText(id, i));
    return texts;
  }
};

}  // namespace

TEST_F(Dialogs, CustomDllsListFreesAndReusesSlots) {
  WriteAll(dir + "gone.so", ReadAll(Lib("store")));
  Slots({Lib("store"), dir + "gone.so", Lib("refuse")}, 3);
  std::remove((dir + "gone.so").c_str());
  uint32_t h = OpenCustomDllsDialog(0, cfg.c_str());
  UiDialog* d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->caption, "Load Custom Dlls...");
  EXPECT_EQ(Questions(), "Unable to load DLL.|");
  AnswerAll();
  EXPECT_EQ(Items(d, CD_LIST), (std::vector<std::string>{"Sample Message Store", "Sample Refuser"}));
  EXPECT_EQ(Ini("LoadCustomDlls", "CustomDll2", cfg), "");
  EXPECT_EQ(Ini("LoadCustomDlls", "NumActualLoadDlls", cfg), "2");
  // Selecting shows title and path.
  ASSERT_TRUE(UiSelect(h, CD_LIST, 1));
  EXPECT_EQ(d->Text(CD_TITLE), "Sample Refuser");
  EXPECT_EQ(d->Text(CD_PATH), Lib("refuse"));
  // The freed slot 2 takes the next library: both counts read 3.
  ASSERT_TRUE(UiSetControlText(h, CD_PATH, Lib("forward")));
  ASSERT_TRUE(UiClick(h, CD_ADD));
  EXPECT_EQ(Questions(), "");
  EXPECT_EQ(Ini("LoadCustomDlls", "CustomDll2", cfg), Lib("forward"));
  EXPECT_EQ(Ini("LoadCustomDlls", "NumLoadDlls", cfg), "3");
  EXPECT_EQ(Ini("LoadCustomDlls", "NumActualLoadDlls", cfg), "3");
  EXPECT_EQ(d->Text(CD_TITLE), "Sample Forwarder");
  // Delete slot 1 while an entry names it: the next library goes into a new slot, not into 1.
  WriteConfig("fax=d;Fax;1\r\n");
  Slots({Lib("store"), Lib("forward"), Lib("refuse")}, 3);
  ASSERT_TRUE(UiSelect(h, CD_LIST, d->FindText(CD_LIST, "Sample Message Store")));
  ASSERT_TRUE(UiClick(h, CD_DELETE));
  EXPECT_EQ(Ini("LoadCustomDlls", "CustomDll1", cfg), "");
  EXPECT_EQ(Ini("LoadCustomDlls", "NumActualLoadDlls", cfg), "2");
  ASSERT_TRUE(UiSetControlText(h, CD_PATH, Lib("store")));
  ASSERT_TRUE(UiClick(h, CD_ADD));
  EXPECT_EQ(Ini("LoadCustomDlls", "CustomDll1", cfg), "");
  EXPECT_EQ(Ini("LoadCustomDlls", "CustomDll4", cfg), Lib("store"));
  EXPECT_EQ(Ini("LoadCustomDlls", "NumLoadDlls", cfg), "4");
  EXPECT_EQ(Ini("LoadCustomDlls", "NumActualLoadDlls", cfg), "3");
  // A library that gives no title, or none at all, is refused.
  for (std::string bad : {Lib("notitle"), dir + "absent.so"}) {
    ASSERT_TRUE(UiSetControlText(h, CD_PATH, bad));
    ASSERT_TRUE(UiClick(h, CD_ADD));
    EXPECT_EQ(Questions(), "Unable to load DLL.|") << bad;
    AnswerAll();
  }
  EXPECT_EQ(Ini("LoadCustomDlls", "NumLoadDlls", cfg), "4");
}

TEST_F(Dialogs, VirtualDomainsAddDeleteAndReuse) {
  WriteAll(cfg, ReadAll(cfg) + "[VirtualDomains]\r\nNumDomains=3\r\nNumActualDomains=2\r\nDomain1=\r\n"
                               "Domain2=Two;two.example\r\nDomain3=Three;three.example\r\n");
  WriteAll(dir + "Win0001.Vsd", "[Users]\r\nstale=f;old@old.example\r\n");
  ProfileFlushCache();
  uint32_t h = OpenVirtualDomainsDialog(0, cfg.c_str(), users.c_str(), R_NODE);
  UiDialog* d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Items(d, VD_LIST), (std::vector<std::string>{"Two", "Three"}));
  ASSERT_TRUE(UiSelect(h, VD_LIST, 1));
  EXPECT_EQ(d->Text(VD_DOMAIN), "three.example");
  EXPECT_TRUE(d->Enabled(VD_DELETE));
  EXPECT_FALSE(d->Enabled(VD_ADD));
  // A name that would not read back is not offered.
  ASSERT_TRUE(UiSetControlText(h, VD_SYMBOLIC, "One"));
  ASSERT_TRUE(UiSetControlText(h, VD_DOMAIN, "one;example"));
  EXPECT_FALSE(d->Enabled(VD_ADD));
  ASSERT_TRUE(UiSetControlText(h, VD_DOMAIN, "one.example"));
  ASSERT_TRUE(UiClick(h, VD_ADD));
  // Slot 1 was free: reused, its file started afresh.
  EXPECT_EQ(Ini("VirtualDomains", "Domain1", cfg), "One;one.example");
  EXPECT_EQ(Ini("VirtualDomains", "NumDomains", cfg), "3");
  EXPECT_EQ(Ini("VirtualDomains", "NumActualDomains", cfg), "3");
  std::string vsd = dir + "Win0001.Vsd";
  EXPECT_EQ(Ini("Users", "stale", vsd), "<none>");
  EXPECT_EQ(Ini("Torvane", "UserDirectory", vsd), users + "vsd0001/");
  EXPECT_TRUE(DirExists((users + "vsd0001").c_str()));
  EXPECT_EQ(Ini("Users", "root", vsd), "f;root@" R_NODE);
  for (const char* alias : {"listproc", "listserv", "majordomo"}) EXPECT_EQ(Ini("Users", alias, vsd), "a;listserver");
  // Every slot in use: the next one goes at the end.
  ASSERT_TRUE(UiSetControlText(h, VD_SYMBOLIC, "Four"));
  ASSERT_TRUE(UiSetControlText(h, VD_DOMAIN, "four.example"));
  ASSERT_TRUE(UiClick(h, VD_ADD));
  EXPECT_EQ(Ini("VirtualDomains", "Domain4", cfg), "Four;four.example");
  EXPECT_EQ(Ini("VirtualDomains", "NumDomains", cfg), "4");
  // Delete keeps the file.
  ASSERT_TRUE(UiSelect(h, VD_LIST, d->FindText(VD_LIST, "Two")));
  ASSERT_TRUE(UiClick(h, VD_DELETE));
  EXPECT_EQ(Ini("VirtualDomains", "Domain2", cfg), "");
  EXPECT_EQ(Ini("VirtualDomains", "NumActualDomains", cfg), "3");
  EXPECT_EQ(d->FindText(VD_LIST, "Two"), -1);
  EXPECT_TRUE(FileExists(vsd.c_str()));
  ASSERT_TRUE(UiClick(h, UI_IDOK));
  EXPECT_EQ(Questions(), "Secondary virtual domain settings will not be changed until the program is restart.|");
  AnswerAll();
  EXPECT_EQ(UiFindDialog(h), nullptr);
  // What the dialog wrote loads at the next start.
  char err[200];
  ASSERT_TRUE(LoadVirtualDomains(err, sizeof err, cfg.c_str())) << err;
  EXPECT_EQ(VirtualDomainsLoaded().size(), 3u);
}

TEST_F(Dialogs, ChooseDirectoryOffersTheLoadedDomains) {
  std::vector<DirectoryChoice> got;
  auto keep = [&](bool ok, const DirectoryChoice& c) { got.push_back(ok ? c : DirectoryChoice{"<cancel>", -2, ""}); };
  EXPECT_EQ(ChooseDirectory(0, cfg.c_str(), R_NODE, keep), 0u) << "nothing to ask without domains";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].configPath, cfg);
  EXPECT_EQ(got[0].slot, -1);
  EXPECT_EQ(got[0].domain, R_NODE);
  WriteAll(cfg, ReadAll(cfg) + "[VirtualDomains]\r\nNumDomains=2\r\nNumActualDomains=1\r\nDomain2=Two;two.example\r\n");
  ProfileFlushCache();
  char err[200];
  ASSERT_TRUE(LoadVirtualDomains(err, sizeof err, cfg.c_str()));
  uint32_t h = ChooseDirectory(0, cfg.c_str(), R_NODE, keep);
  UiDialog* d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->caption, "Select User Id...");
  EXPECT_EQ(Items(d, SD_LIST), (std::vector<std::string>{"Primary Domain", "Two"}));
  ASSERT_TRUE(UiDoubleClick(h, SD_LIST, 1));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].configPath, dir + "Win0002.Vsd");
  EXPECT_EQ(got[1].slot, 2);
  EXPECT_EQ(got[1].domain, "two.example");
  h = ChooseDirectory(0, cfg.c_str(), R_NODE, keep);
  ASSERT_TRUE(UiClick(h, UI_IDCANCEL));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].slot, -2);
}

TEST_F(Dialogs, UsersDialogOffersTheListedPlugins) {
  WriteConfig("fax=d;Fax;3\r\n");
  Slots({Lib("refuse"), dir + "absent.so", Lib("store")}, 3);
  UserCacheFlush();
  uint32_t h = OpenUsersDialog(0, nullptr);
  UiDialog* d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Items(d, SU_PLUGIN), (std::vector<std::string>{"Sample Refuser", "Sample Message Store"}));
  ASSERT_TRUE(UiSelect(h, SU_USERS, d->FindText(SU_USERS, "fax")));
  EXPECT_TRUE(d->Visible(SU_PLUGIN));
  EXPECT_EQ(d->ItemText(SU_PLUGIN, d->Sel(SU_PLUGIN)), "Sample Message Store");
  ASSERT_TRUE(UiClick(h, SU_CONFIGURE));
  EXPECT_EQ(Questions(), "");
  EXPECT_EQ(ReadAll(dir + "store.configured"), "owner " + std::to_string(h) + "\n");
  UiCloseAllDialogs();
  // In a secondary domain's directory there is no kind "User".
  std::string vsd = dir + "Win0002.Vsd";
  WriteAll(vsd, "[Torvane]\r\nUserDirectory=" + users + "vsd0002/\r\n[Users]\r\nroot=f;root@" R_NODE "\r\n");
  ProfileFlushCache();
  UserCacheFlush();
  h = OpenUsersDialog(0, vsd.c_str());
  d = UiFindDialog(h);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->FindText(SU_KIND, "User"), -1);
  EXPECT_GE(d->FindText(SU_KIND, "User Defined"), 0);
  // Without a listed library the kind "User Defined" cannot be chosen.
  UiCloseAllDialogs();
  Slots({}, 0);
  h = OpenUsersDialog(0, nullptr);
  d = UiFindDialog(h);
  ASSERT_TRUE(UiSelect(h, SU_KIND, d->FindText(SU_KIND, "User Defined")));
  EXPECT_EQ(Questions(), "No custom mailbox library is listed.|");
  AnswerAll();
  EXPECT_NE(d->ItemText(SU_KIND, d->Sel(SU_KIND)), "User Defined");
}

TEST_F(Dialogs, FreedSlotNamedInASecondaryDomainIsNotReused) {
  // The domain has no library list of its own: its entry names slot 1 of the main list.
  WriteAll(cfg, ReadAll(cfg) + "[VirtualDomains]\r\nNumDomains=1\r\nNumActualDomains=1\r\nDomain1=Two;two.example\r\n");
  WriteAll(dir + "Win0001.Vsd", "[Users]\r\nroot=f;root@" R_NODE "\r\nbox=d;Box;1\r\n");
  Slots({"", Lib("refuse")}, 1);
  UserCacheFlush();
  uint32_t h = OpenCustomDllsDialog(0, cfg.c_str());
  ASSERT_NE(UiFindDialog(h), nullptr);
  ASSERT_TRUE(UiSetControlText(h, CD_PATH, Lib("store")));
  ASSERT_TRUE(UiClick(h, CD_ADD));
  EXPECT_EQ(Ini("LoadCustomDlls", "CustomDll1", cfg), "");
  EXPECT_EQ(Ini("LoadCustomDlls", "CustomDll3", cfg), Lib("store"));
  // With a list of its own, the domain's entries name its own slots, not the main list's.
  WriteAll(dir + "Win0001.Vsd", "[Users]\r\nroot=f;root@" R_NODE "\r\nbox=d;Box;1\r\n"
                                "[LoadCustomDlls]\r\nNumLoadDlls=1\r\nNumActualLoadDlls=1\r\nCustomDll1=" +
                                    Lib("forward") + "\r\n");
  ProfileFlushCache();
  UserCacheFlush();
  ASSERT_TRUE(UiSetControlText(h, CD_PATH, Lib("forward")));
  ASSERT_TRUE(UiClick(h, CD_ADD));
  EXPECT_EQ(Ini("LoadCustomDlls", "CustomDll1", cfg), Lib("forward"));
}
