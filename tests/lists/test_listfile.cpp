// The list file: defaults of a file without settings, the slots that adding and removing
// members use, fields that must never reach a member record, address matching through aliases
// and letter case, the list numbers shared by every domain and the names of the list's files.
#include "tests/lists/fixture.h"

#include "platform/tick.h"

namespace {

// Calls the list-file functions directly on small ".cfl" texts and checks their return values,
// their reply texts and the keys left in the file. The tests move from default settings and a
// write-and-read round trip to slot handling, character filtering, address lookup and list
// numbering. Members sit in numbered slots, so most checks depend on the slot numbers that earlier
// calls in the same test left behind. Where a test rewrites files behind the profile cache, it
// flushes the cache before asking again.
TEST_F(ListDirs, FileWithoutSettingsIsClosedUnmoderatedWithReproduce) {
  std::string cfl = MakeList("staff", "joe", "[Users]\r\nNumUsers=0\r\n");
  ListSettings s = ReadListSettings(cfl.c_str());
  EXPECT_TRUE(s.closedList);
  EXPECT_FALSE(s.moderated || s.moderatedAdd || s.sendFooter || s.listBulked || s.listDigested);
  // A null address names no member, so the result comes from the list's settings. An existing file
  // without option keys and a missing file must agree here.
  EXPECT_EQ(ReadMemberOptions(cfl.c_str(), nullptr, Domain()), (MemberOptions)MEMBER_REPRO);
  EXPECT_EQ(ReadMemberOptions((dir + "missing.cfl").c_str(), nullptr, Domain()), (MemberOptions)MEMBER_REPRO);
  ListConfig c = ReadListConfig((dir + "missing.cfl").c_str());
  EXPECT_TRUE(c.listRepro && c.closedList);
  EXPECT_EQ(c.listDigestVolume, 0);
  // Written and read back: every key survives.
  c.welcomeFile = "/w.txt";
  c.listStats = true;
  c.listDigestVolume = 7;
  c.listConceal = true;
  ASSERT_TRUE(WriteListConfig(cfl.c_str(), c));
  ListConfig back = ReadListConfig(cfl.c_str());
  EXPECT_EQ(back.welcomeFile, "/w.txt");
  EXPECT_TRUE(back.listStats && back.listConceal);
  EXPECT_EQ(back.listDigestVolume, 7);
  // The raw text is checked too: a round trip alone would pass with any spelling the reader
  // accepts, while the file must hold "True".
  EXPECT_EQ(ReadAll(cfl).find("ListConceal=True\r\n") != std::string::npos, true);
}

TEST_F(ListDirs, SlotsAreReusedAndTheTailShrinks) {
  // NumUsers is the highest slot in use and ActualUsers the number of members. Here they are 3 and
  // 2 because slot 2 is empty, and that hole is what the next addition must fill.
  std::string cfl = MakeList("staff", "joe",
                             "[Users]\r\nNumUsers=3\r\nActualUsers=2\r\nUser1=r;a@x.example;A\r\n"
                             "User2=\r\nUser3=r;c@x.example;C\r\n");
  char reply[300];
  ASSERT_TRUE(AddMember(cfl.c_str(), "staff", "b@x.example", "B", true, Domain(), reply, sizeof reply));
  EXPECT_STREQ(reply, "User b@x.example added to list staff\r\n");
  EXPECT_EQ(GetPrivateProfileLong("Users", "NumUsers", 0, cfl.c_str()), 3);
  // The lookup ignores letter case on both sides of the "@". The third argument picks the section:
  // false searches [Users], true searches [AddUsers].
  EXPECT_EQ(FindMember(cfl.c_str(), "B@X.example", false, Domain()), 2);
  // A duplicate is refused before a slot is taken. The refusal text ends with a full stop, without
  // the line end that the success text carries.
  EXPECT_FALSE(AddMember(cfl.c_str(), "staff", "b@x.example", "B", true, Domain(), reply, sizeof reply));
  EXPECT_STREQ(reply, "User b@x.example already registered on list staff.");

  // Removing slot 2 of 1-3 leaves NumUsers at 3; removing the last one shrinks it.
  ASSERT_TRUE(RemoveMember(cfl.c_str(), "staff", "b@x.example", -1, false, Domain(), reply, sizeof reply));
  EXPECT_EQ(GetPrivateProfileLong("Users", "NumUsers", 0, cfl.c_str()), 3);
  // Slots below the freed one are not examined: the empty slot 2 stays.
  ASSERT_TRUE(RemoveMember(cfl.c_str(), "staff", nullptr, 3, false, Domain(), reply, sizeof reply));
  // The call gave a null address and slot 3, so the address in the reply can only come from the
  // stored record.
  EXPECT_STREQ(reply, "User c@x.example removed from list staff\r\n");
  EXPECT_EQ(GetPrivateProfileLong("Users", "NumUsers", 0, cfl.c_str()), 2);
  // The count went from 2 to 3 with the addition, then to 2 and 1 with the two removals.
  EXPECT_EQ(GetPrivateProfileLong("Users", "ActualUsers", 0, cfl.c_str()), 1);
  EXPECT_FALSE(RemoveMember(cfl.c_str(), "staff", "zz@x.example", -1, false, Domain(), reply, sizeof reply));
  EXPECT_STREQ(reply, "User zz@x.example not registered on list staff.");

  // A moderated join: the list server's request waits, the operator's goes straight in.
  WritePrivateProfileString("Configuration", "ModeratedAdd", "True", cfl.c_str());
  ASSERT_TRUE(AddMember(cfl.c_str(), "staff", "p@x.example", "", false, Domain(), reply, sizeof reply));
  // Waiting members are numbered in their own section, so this one gets slot 1 although slot 1 of
  // [Users] is taken as well.
  EXPECT_EQ(FindMember(cfl.c_str(), "p@x.example", true, Domain()), 1);
  EXPECT_EQ(FindMember(cfl.c_str(), "p@x.example", false, Domain()), -1);
  ASSERT_TRUE(AddMember(cfl.c_str(), "staff", "q@x.example", "", true, Domain(), reply, sizeof reply));
  EXPECT_GT(FindMember(cfl.c_str(), "q@x.example", false, Domain()), 0);
  RecountMembers(cfl.c_str(), "Users");
  EXPECT_EQ(GetPrivateProfileLong("Users", "ActualUsers", 0, cfl.c_str()), 2);
}

TEST_F(ListDirs, NothingUnsafeReachesAMemberRecord) {
  std::string cfl = MakeList("staff", "joe", "[Users]\r\nNumUsers=0\r\n");
  // A ";" separates the fields of a record and "=" separates key from value, so an address holding
  // either would be read back differently. The literal is split after \x01 because the "b" would
  // otherwise be taken as another hex digit.
  const char* bad[] = {"a;b@x.example", "a=b@x.example", "a\x01" "b@x.example", "x@y.example\x7f"};
  char reply[300];
  for (const char* a : bad) {
    EXPECT_FALSE(AddMember(cfl.c_str(), "staff", a, "N", true, Domain(), reply, sizeof reply)) << a;
  }
  EXPECT_EQ(GetPrivateProfileLong("Users", "NumUsers", 0, cfl.c_str()), 0);
  // A bad name is cleaned where a bad address is refused. Each of ";", "=" and \x02 becomes one
  // space, so "; " and "=\x02" both end up as two spaces.
  ASSERT_TRUE(AddMember(cfl.c_str(), "staff", "ok@x.example", "Smith; John=\x02X", true, Domain(),
                        reply, sizeof reply));
  char value[200];
  GetPrivateProfileString("Users", "User1", "", value, sizeof value, cfl.c_str());
  EXPECT_STREQ(value, "r;ok@x.example;Smith  John  X");
  EXPECT_TRUE(SetMemberOptions(cfl.c_str(), 1, MEMBER_DIGEST | MEMBER_ACK | MEMBER_REPRO));
  GetPrivateProfileString("Users", "User1", "", value, sizeof value, cfl.c_str());
  // Only the letters change; address and name stay as they were. The order of the letters is fixed
  // and does not follow the order of the flags in the call.
  EXPECT_STREQ(value, "rad;ok@x.example;Smith  John  X");
}

TEST_F(ListDirs, MembersMatchThroughAliasesAndLetterCase) {
  // Slot 1 has no separator and so no address. The lookups below must pass over it to reach slots
  // 2 and 3.
  std::string cfl = MakeList("staff", "joe",
                             "[Users]\r\nNumUsers=3\r\nActualUsers=3\r\nUser1=broken-entry\r\n"
                             "User2=ra;jo;Joe\r\nUser3=r;Bob@Far.Example;Bob\r\n");
  int slot = 0;
  // The stored address is "jo", yet the full address of joe finds it: both sides are resolved to
  // the same user before they are compared.
  EXPECT_EQ(ReadMemberOptions(cfl.c_str(), "JOE@" R_NODE, Domain(), &slot),
            (MemberOptions)(MEMBER_REPRO | MEMBER_ACK));
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(FindMember(cfl.c_str(), "<joe@rt.test>", false, Domain()), 2);
  EXPECT_EQ(FindMember(cfl.c_str(), "bob@far.example", false, Domain()), 3);
  EXPECT_EQ(FindMember(cfl.c_str(), "broken-entry", false, Domain()), -1);
  // Upper and lower case count alike, the unknown "x" is dropped, and reading stops at the first
  // ";". Otherwise the "a" behind it would add MEMBER_ACK.
  EXPECT_EQ(ParseOptionLetters("DmRx;a;b"), (MemberOptions)(MEMBER_DIGEST | MEMBER_NOMAIL | MEMBER_REPRO));
  EXPECT_EQ(FormatOptionLetters(MEMBER_DIGEST | MEMBER_NOMAIL | MEMBER_CONCEAL | MEMBER_ACK | MEMBER_REPRO),
            "racmd");
}

TEST_F(ListDirs, ListNumbersAreUniqueOverEveryDomain) {
  // Nine lists in the primary domain, one in a secondary domain: the next one is the eleventh.
  for (int i = 1; i <= 9; i++) {
    char text[80];
    // List numbers are stored as four hex digits, so these nine lists hold 0001 to 0009.
    snprintf(text, sizeof text, "[Configuration]\r\nListId=%04x\r\n", i);
    MakeList("l" + std::to_string(i), "joe", text);
  }
  std::string fresh = MakeList("fresh", "joe", "");
  WriteAll(dir + "v.cfl", "[Configuration]\r\nListId=000A\r\n");
  WriteAll(dir + "Win0001.Vsd", "[Users]\r\nvlist=l;V;" + dir + "v.cfl;root\r\n");
  WriteAll(cfg, ReadAll(cfg) + "[VirtualDomains]\r\nNumDomains=1\r\nNumActualDomains=1\r\nDomain1=V;v.example\r\n");
  // WriteAll changed the files directly, so both the cached profile values and the cached users
  // must go before the numbers are searched.
  ProfileFlushCache();
  UserCacheFlush();
  // 1 to 9 are taken in the primary domain and 000A in the secondary one, which leaves 0xb.
  EXPECT_EQ(AssignListId(fresh.c_str(), cfg.c_str()), 0xbu);
  EXPECT_EQ(ReadListConfig(fresh.c_str()).listId, "000b");
  // Without the secondary domain's list, the tenth number is "000a".
  WriteAll(dir + "v.cfl", "[Configuration]\r\n");
  ProfileFlushCache();
  // The file still holds 000b from the call above, yet it gets a new number, so its own entry does
  // not count as taken.
  EXPECT_EQ(AssignListId(fresh.c_str(), cfg.c_str()), 0xau);

  // A file name is the list number followed by the low four hex digits of the tick: 0x1234fffe
  // gives "fffe" behind "000a".
  TickSetOverride(0x1234fffe);
  std::string first = ListFileName(in, 0xa, "ml");
  EXPECT_EQ(first, in + "000afffe.ml");
  // Creating the file makes the name taken, which pushes the next call on to "ffff".
  WriteAll(first, "x");
  EXPECT_EQ(ListFileName(in, 0xa, "ml"), in + "000affff.ml");
  WriteAll(in + "000affff.ml", "x");
  EXPECT_EQ(ListFileName(in, 0xa, "ml"), in + "000a0000.ml");  // the four digits wrap
  TickClearOverride();
  CountPendingMessages(fresh.c_str(), in.c_str());
  // Two ".ml" files were written; the third name was only asked for. The default of -1 would show
  // a key that was never stored.
  EXPECT_EQ(GetPrivateProfileLong("FilesPending", "NumFiles", -1, fresh.c_str()), 2);
}

}  // namespace
