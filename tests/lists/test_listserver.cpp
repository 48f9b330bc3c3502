// The list server's commands run line by line on a request context, as the router's hand-off
// runs them: the transcript texts, what changes in the ".cfl" file and which messages are queued
// in the incoming directory; the confirmations with their expiry under a set clock.
#include <string>
#include <vector>

#include "platform/profile.h"
#include "tests/lists/fixture.h"

namespace {

int64_t g_now = 1700000000;
int64_t Clock() { return g_now; }

class ListServerTest : public ListDirs {
 protected:
  void SetUp() override {
    ListDirs::SetUp();
    ListServerSetClock(Clock);
    g_now = 1700000000;
  }
  void TearDown() override {
    ListServerSetClock(nullptr);
    ListDirs::TearDown();
  }
  // A fresh request from `requester` (the envelope sender too unless given).
  ListServerRequest Request(const std::string& requester, const std::string& envelope = "") {
    ListServerRequest r;
    r.requester = requester;
    r.envelopeSender = envelope.empty() ? requester : envelope;
    r.userConfig = cfg.c_str();
    r.incomingDir = in.c_str();
    r.outgoingDir = out.c_str();
    r.d = Domain();
    return r;
  }
  // Runs the lines as the request's body does, stopping at the first that fails.
  std::string Run(ListServerRequest& r, const std::vector<std::string>& lines) {
    for (const auto& l : lines)
      if (!ListServerCommand(r, (l + "\r\n").c_str())) break;
    return r.transcript;
  }
  // The token of the newest confirmation request queued to anyone.
  std::string LastToken() {
    std::string token;
    for (const auto& t : Texts("in")) {
      size_t at = t.find("\r\nconfirm ");
      if (at != std::string::npos) token = t.substr(at + 10, 20);
    }
    return token;
  }
  void ClearIncoming() {
    for (const auto& n : FilesIn(in, "in")) unlink((in + n).c_str());
  }
  void Drop(const std::string& cfl, const char* who) {
    char reply[300];
    RemoveMember(cfl.c_str(), "staff", who, -1, false, Domain(), reply, sizeof reply);
  }
  std::string Slot(const std::string& cfl, int n) {
    char v[300];
    GetPrivateProfileString("Users", ("User" + std::to_string(n)).c_str(), "", v, sizeof v, cfl.c_str());
    return v;
  }
};

TEST_F(ListServerTest, EveryAnswerLineEndsWithCrLf) {
  MakeList("staff", "root", "[Configuration]\r\nListId=0001\r\n[Users]\r\nNumUsers=1\r\nActualUsers=1\r\nUser1=d;joe;Joe\r\n");
  ListServerRequest r = Request("joe");
  Run(r, {"query staff", "set staff DIGEST", "subs", "help nonsense", "help lists", "review nolist"});
  Run(r, {""});
  Run(r, {"end"});
  EXPECT_NE(r.transcript.find("Options enabled:\r\n    \r\n"), std::string::npos) << r.transcript;
  EXPECT_NE(r.transcript.find("Digests not activated for this list.\r\n"), std::string::npos);
  EXPECT_NE(r.transcript.find("Lists subscribed to on node " R_NODE ":\r\nList: staff, Address: staff@" R_NODE
                              "\r\nend of list\r\n"), std::string::npos);
  EXPECT_NE(r.transcript.find("Invalid subcommand for info.\r\n"), std::string::npos);
  EXPECT_NE(r.transcript.find("Mailing lists listing for " R_NODE " created.\r\n"), std::string::npos);
  EXPECT_NE(r.transcript.find("List 'nolist' does not exist.\r\n"), std::string::npos);
  EXPECT_NE(r.transcript.find("Error parsing body for data.\r\n"), std::string::npos);
  EXPECT_NE(r.transcript.find("> end\r\nend of processing\r\n"), std::string::npos);
  for (size_t i = 0; i < r.transcript.size(); i++)
    if (r.transcript[i] == '\n') {
      EXPECT_EQ(r.transcript[i - 1], '\r') << "at " << i << ": " << r.transcript;
    }
  // DIGEST on a list without digests changed nothing and asked for no confirmation.
  EXPECT_EQ(Slot(dir + "staff.cfl", 1), "d;joe;Joe");
  EXPECT_EQ(LastToken(), "");
  bool listed = false;
  for (const auto& t : Texts("in"))
    if (t.find("Listing of Mailing Lists:\r\nList: staff, Description: staff list\r\n") != std::string::npos)
      listed = true;
  EXPECT_TRUE(listed);
}

TEST_F(ListServerTest, ChangesWaitForTheirTokenFromTheSameAddressWithinSevenDays) {
  std::string cfl = MakeList("staff", "root", "[Configuration]\r\nListId=0001\r\n[Users]\r\nNumUsers=0\r\n");
  struct Case {
    const char* what;
    int64_t later;        // seconds between request and confirmation
    const char* confirmer;
    bool takes;
    const char* text;
  } cases[] = {
      {"in time", 7 * 86400 - 1, "joe", true, "User joe added to list staff\r\n"},
      {"expired", 7 * 86400, "joe", false, "has expired"},
      {"other address", 60, "ann", false, "No request waits for this confirmation from your address.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drop(cfl, "joe");
    ClearIncoming();
    ListServerRequest r = Request("joe");
    Run(r, {"subscribe staff Joe  Bloggs  "});
    EXPECT_EQ(FindMember(cfl.c_str(), "joe", false, Domain()), -1);
    std::string token = LastToken();
    ASSERT_EQ(token.size(), 20u);
    EXPECT_EQ(r.transcript.find(token), std::string::npos);
    g_now += c.later;
    ListServerRequest k = Request(c.confirmer);
    Run(k, {"confirm " + token});
    EXPECT_NE(k.transcript.find(c.text), std::string::npos) << k.transcript;
    int slot = FindMember(cfl.c_str(), "joe", false, Domain());
    EXPECT_EQ(slot > 0, c.takes);
    if (c.takes) {
      EXPECT_EQ(Slot(cfl, slot), "r;joe;Joe  Bloggs");
    }
    // Spent either way.
    ListServerRequest again = Request("joe");
    Run(again, {"confirm " + token});
    EXPECT_NE(again.transcript.find("No request waits"), std::string::npos);
  }
  // A second request replaces the first one's token.
  Drop(cfl, "joe");
  ClearIncoming();
  ListServerRequest a = Request("joe");
  Run(a, {"subscribe staff First"});
  std::string first = LastToken();
  ClearIncoming();
  ListServerRequest b = Request("joe");
  Run(b, {"subscribe staff Second"});
  std::string second = LastToken();
  ListServerRequest k = Request("joe");
  Run(k, {"confirm " + first, "confirm " + second});
  EXPECT_EQ(FindMember(cfl.c_str(), "joe", false, Domain()), -1);
  ListServerRequest k2 = Request("joe");
  Run(k2, {"confirm " + second});
  EXPECT_EQ(Slot(cfl, 1), "r;joe;Second");
}

TEST_F(ListServerTest, ConfirmedChangesRunAsAskedForEachCommand) {
  std::string cfl = MakeList("mod", "root",
                             "[Configuration]\r\nListId=0002\r\nModeratedAdd=True\r\nListSendMods=True\r\n"
                             "ListDigested=True\r\n[Users]\r\nNumUsers=1\r\nActualUsers=1\r\nUser1=r;ann;Ann\r\n");
  struct Case {
    const char* requester;
    const char* line;
    const char* answer;      // in the confirmation's transcript
    const char* entry;       // User1 afterwards
  } cases[] = {
      {"ann", "set mod digest", "Option 'digest' set for user 'ann' on list 'mod'.\r\n", "rd;ann;Ann"},
      {"ann", "set mod NOREPRO", "Option 'NOREPRO' set for user 'ann' on list 'mod'.\r\n", "d;ann;Ann"},
      {"ann", "unsubscribe mod", "User ann removed from list mod\r\n", ""},
      {"joe", "set mod NOMAIL", "No user 'joe' on list 'mod'.\r\n", ""},
      {"joe", "subscribe mod Joe", "User joe added to waiting list for list mod\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ClearIncoming();
    ListServerRequest r = Request(c.requester);
    Run(r, {c.line});
    ListServerRequest k = Request(c.requester);
    Run(k, {"confirm " + LastToken()});
    EXPECT_NE(k.transcript.find(c.answer), std::string::npos) << k.transcript;
    EXPECT_EQ(Slot(cfl, 1), c.entry);
  }
  // The moderated join waits in [AddUsers], and the owner was told.
  EXPECT_EQ(FindMember(cfl.c_str(), "joe", true, Domain()), 1);
  bool told = false;
  for (const auto& t : Texts("in"))
    if (t.find("Subject: Member submitted to list mod\r\n") != std::string::npos) told = true;
  EXPECT_TRUE(told);
  // Refusals that need no confirmation.
  ListServerRequest r = Request("joe");
  Run(r, {"set mod"});
  EXPECT_NE(r.transcript.find("No set command found.\r\n"), std::string::npos);
  ListServerRequest w = Request("joe");
  Run(w, {"set mod LOUD"});
  EXPECT_NE(w.transcript.find("Command 'LOUD' not recognized by listserver.\r\n"), std::string::npos);
}

TEST_F(ListServerTest, PrivateAnswersGoToTheRequesterAndServiceAddressesAreNeverMailed) {
  MakeList("staff", "root",
           "[Configuration]\r\nListId=0001\r\n[Users]\r\nNumUsers=2\r\nActualUsers=2\r\nUser1=r;ann;Ann\r\n"
           "User2=rc;joe;Joe\r\n", "listserver=r;ListServer;\r\n");
  // ann's address in "From:", joe's envelope: the answers go to ann, joe learns nothing.
  ListServerRequest r = Request("ann", "joe");
  Run(r, {"query staff", "subs"});
  EXPECT_EQ(r.transcript.find("Options enabled"), std::string::npos) << r.transcript;
  EXPECT_NE(r.transcript.find("The answer has been mailed to ann.\r\n"), std::string::npos);
  int toAnn = 0;
  for (const auto& t : Texts("in"))
    if (t.rfind("From: listserver@" R_NODE "\r\nTo: ann\r\n", 0) == 0) toAnn++;
  EXPECT_EQ(toAnn, 2);
  // review: a stranger is refused, the owner is not; a concealed member is only counted.
  ClearIncoming();
  ListServerRequest s = Request("bob@far.example");
  Run(s, {"review staff"});
  EXPECT_NE(s.transcript.find("sent to its members and its owner only"), std::string::npos);
  EXPECT_TRUE(Texts("in").empty());
  ListServerRequest o = Request("root");
  Run(o, {"review staff"});
  std::vector<std::string> t = Texts("in");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0].find("List of Members:\r\nann\r\n\r\nNumber of concealed members: 1\r\n"), std::string::npos) << t[0];
  // Lists, responders and owner- addresses get no confirmation, nor an address that would not
  // store as it stands.
  for (const char* a : {"staff", "owner-staff", "listserver", "owner-staff@rt.test", "x;subscribe;joe@far.example"}) {
    SCOPED_TRACE(a);
    ClearIncoming();
    ListServerRequest x = Request(a, "joe");
    Run(x, {"subscribe staff"});
    EXPECT_NE(x.transcript.find("cannot be subscribed to a list.\r\n"), std::string::npos) << x.transcript;
    EXPECT_TRUE(Texts("in").empty());
  }
}

}  // namespace
