// The start-up and shutdown order against recording hooks: the order of the steps, fatal and
// non-fatal failures with their texts, the directories, the "/h" test, the local identity check,
// the alias list, StopServer closing the log last, the data directories' lock against a second
// instance, the closing procedure, and a start as root that keeps root only when told to.
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/loop.h"
#include "platform/profile.h"
#include "server/bulk/bulk.h"
#include "server/cmdports/cmdports.h"
#include "server/core/config.h"
#include "server/core/globals.h"
#include "server/core/log.h"
#include "server/core/state.h"
#include "server/finger/finger.h"
#include "server/msgfiles/queuefile.h"
#include "server/mx/mx.h"
#include "server/net/net.h"
#include "server/outgoing/outgoing.h"
#include "server/pop3/pop3.h"
#include "server/router/router.h"
#include "server/smtp/smtp.h"
#include "server/spine/spine.h"
#include "server/users/rights.h"
#include "server/users/users.h"
#include "tests/spine/fake_hooks.h"
#include "tests/common/skip.h"
#include "tests/core/test_util.h"

namespace {

// Runs the real StartServer, StopServer and RequestClose against the recording hooks and checks
// what they leave behind. A test writes a configuration into its own temporary directory, sets the
// outcomes of the hooks, starts the server, and then compares the hook journal, the server's
// global state and the text of the log file. The event loop is shared by the whole suite, while
// the hooks and the start configuration path are set anew for each test. Tests that loop over
// cases start the server several times, so they clear the journal, log or timer between cases
// where leftovers would matter.
class CoreStartup : public ::testing::Test {
 protected:
  TempDir dir;
  std::string ini;

  static void SetUpTestSuite() { ASSERT_TRUE(LoopInit()); }
  static void TearDownTestSuite() { LoopShutdown(); }

  void SetUp() override {
    ResetFakes();
    ini = dir / "torvane.ini";
    SetStartConfigFile(ini.c_str());
  }
  // Most tests return with the server still started, and a failed ASSERT can leave one half way
  // through. The log, timer, flags and configuration path belong to the process, not to the
  // fixture, so they are put back here before the next test.
  void TearDown() override {
    LogClose();
    LoopKillTimer();
    SetRunning(false);
    SetStartupBusy(false);
    SetSendInProgress(false);
    LogSetShown(false);
    SetStartConfigFile(nullptr);
    ProfileFlushCache();
  }
  // The base configuration with extra lines.
  void Configure(std::initializer_list<std::string> extra = {}) {
    // The three directories lie under the test's own directory and end in "/", since the expected
    // journal entries and log texts contain them in that form. With LocalNode set and VerifyNode
    // off, the start has no need to ask the network for a name.
    std::string text = Ini({"UserDirectory=" + dir.path + "users/", "SystemIncoming=" + dir.path + "in/",
                            "SystemOutgoing=" + dir.path + "out/", "LocalNode=node.test", "LocalIP=127.0.0.1",
                            "VerifyNode=False"});
    for (const std::string& l : extra) text += l + "\r\n";
    WriteFile(ini, text);
    // The file was rewritten directly, so cached settings are dropped to make the next start read
    // this text.
    ProfileFlushCache();
  }
  std::string Log() { return ReadFile(dir / "maillog.txt"); }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
};

TEST_F(CoreStartup, StepsRunInTheirOrder) {
  Configure();
  ASSERT_TRUE(StartServer("/h"));
  EXPECT_TRUE(IsRunning());
  const std::vector<std::string> order = {"EnsureBuiltInUsers(node.test)",
                                          "ConnModeInit",
                                          "CleanTempFiles(" + dir.path + "in/)",
                                          "CleanTempFiles(" + dir.path + "out/)",
                                          "RequeueOutgoing",
                                          "ReadAccessRights",
                                          "NetStartup",
                                          "MxInit",
                                          "VdLoad",
                                          "SmtpReadSettings",
                                          "EnsureBuiltInUsers(node.test,support)",
                                          "BulkInit",
                                          "PopLayerInit",
                                          "CmdLayerInit",
                                          "FingerLayerInit",
                                          "RouterStart",
                                          "OutInit",
                                          "SmtpServerStart",
                                          "PopServerStart",
                                          "CmdPortsStart",
                                          "FingerStart"};
  int last = -1;
  // Each position must be greater than the one before. A step that never ran gives -1 and fails,
  // even as the first entry, because last also begins at -1. The two EnsureBuiltInUsers calls are
  // told apart by their full text, one with ",support" and one without.
  for (const std::string& step : order) {
    int at = Fakes().IndexOf(step);
    EXPECT_GT(at, last) << step;
    last = at;
  }
  EXPECT_FALSE(Fakes().Called("NetShutdown"));
  std::string log = Log();
  size_t pos = 0;
  for (const char* line :
       {"Program Started.", "Network interface started", "MX resolution layer initialized.",
        "Local Node: node.test", "Local IP number: 127.0.0.1", "Torvane router activated.",
        "SMTP and POP3 support layers initialized.", "SMTP server started."}) {
    // Each search begins at the previous hit, so the lines must also appear in this order. A line
    // that is not found leaves pos alone, and the remaining lines are still checked.
    size_t at = log.find(line, pos);
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) pos = at;
  }
}

// Started as root with the program's identity check: RunAsRoot keeps root and the log says why;
// without it, a service user that does not exist refuses the start before the queues or the
// network are touched, with the reason in the log.
TEST_F(CoreStartup, AsRootTheStartKeepsRootOnlyWhenToldTo) {
  TV_NEED(geteuid() == 0, "needs root");
  struct Case {
    const char* line;
    bool started;
    const char* logged;
  } cases[] = {
      {"RunAsRoot=True", true, "Running as root: RunAsRoot is set in the configuration."},
      {"ServiceUser=tv-no-such-user", false,
       "Refusing to run as root: the service user 'tv-no-such-user' does not exist. Create the user (or name "
       "another in ServiceUser) or set RunAsRoot=True."},
  };
  for (const Case& c : cases) {
    ResetFakes();
    std::remove((dir / "maillog.txt").c_str());
    Configure({c.line});
    // The identity check is on for this single start only. The other tests run without it, so they
    // give the same result whether or not they are run as root.
    SetServiceIdentityCheck(true);
    EXPECT_EQ(StartServer("/h") != 0, c.started) << c.line;
    SetServiceIdentityCheck(false);
    EXPECT_TRUE(Logged(c.logged)) << c.line << ":\n" << Log();
    // Cleaning the incoming directory stands for touching the queues, and NetStartup for touching
    // the network. Both must have happened in the started case and neither in the refused one.
    EXPECT_EQ(Fakes().Called("CleanTempFiles(" + dir.path + "in/)"), c.started) << c.line;
    EXPECT_EQ(Fakes().Called("NetStartup"), c.started) << c.line;
    if (c.started) StopServer();
    LogClose();
    LoopKillTimer();
  }
  // Neither case may have changed the user of the test process, as the tests that follow run in it
  // too.
  EXPECT_EQ(geteuid(), 0u);
}

TEST_F(CoreStartup, FatalStepsStopTheSequenceWithTheirTexts) {
  struct Case {
    const char* step;
    const char* text;
    const char* notCalled;  // the next step, which must not run
  } cases[] = {
      {"ReadAccessRights", "Error getting access rights for services.  boom", "NetStartup"},
      {"NetStartup", "Error initializing the network support code.  Unable to continue with setup.",
       "MxInit"},
      {"MxInit", "Unable to start Mx Layer.  boom", "VdLoad"},
      {"VdLoad", "boom", "SmtpReadSettings"},
      {"PopLayerInit",
       "Unable to start the SMTP and POP3 support layers.  Problem initializing pop system.  boom",
       "CmdLayerInit"},
      {"CmdLayerInit",
       "Unable to start the SMTP and POP3 support layers.  Cannot initialize Command port.  boom",
       "FingerLayerInit"},
      {"RouterStart",
       "Unable to start the SMTP and POP3 support layers.  Problem initializing router system.  boom",
       "OutInit"},
      {"OutInit",
       "Unable to start the SMTP and POP3 support layers.  Problem initializing outgoing mail system.  boom",
       "SmtpServerStart"},
      {"SmtpServerStart", "Unable to start the SMTP server.  boom", "PopServerStart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ResetFakes();
    // The expected texts are searched for in the whole log, so each case needs a new one. The text
    // for VdLoad is just "boom", which the log of the ReadAccessRights case would already contain.
    std::remove((dir / "maillog.txt").c_str());
    Configure();
    // Set after ResetFakes, which would empty it again. The hook of this name then returns 0 with
    // the text "boom", which the expected messages end with where the spine passes it on.
    Fakes().failStep = c.step;
    EXPECT_FALSE(StartServer("/h"));
    EXPECT_FALSE(IsRunning());
    EXPECT_TRUE(Fakes().Called("NetShutdown"));
    EXPECT_FALSE(Fakes().Called(c.notCalled));
    // What ran before the failing step is stopped again, the queue writer's thread included.
    ASSERT_TRUE(Fakes().Called("QueueWriterStart"));
    // A stop that was never called has index -1 and fails too, because the failing step itself is
    // in the journal. Only the position after that step is checked here, not the order of the
    // stops among themselves.
    for (const char* stop : {"OutShutdown", "RouterStop", "QueueWriterStop", "MxShutdown"})
      EXPECT_GT(Fakes().IndexOf(stop), Fakes().IndexOf(c.step)) << stop;
    LogClose();
    EXPECT_TRUE(Logged(c.text));
    EXPECT_TRUE(Logged(std::string("Torvane: ") + c.text));  // the message box, with no one there
  }
}

// A failure in the support layers comes late enough that the router line is already due in the
// log. The busy flag must be cleared on this path as well, because a close request is turned down
// while it is set.
TEST_F(CoreStartup, SupportLayerFailureStillSetsUpTheTimer) {
  Configure();
  Fakes().failStep = "PopLayerInit";
  EXPECT_FALSE(StartServer("/h"));
  LogClose();
  EXPECT_TRUE(Logged("Torvane router activated."));
  EXPECT_FALSE(IsStartupBusy());
}

TEST_F(CoreStartup, LateServersOnlyLogTheirFailure) {
  struct Case {
    const char* step;
    const char* text;
  } cases[] = {{"PopServerStart", "Unable to start the POP3 server.  boom"},
               {"CmdPortsStart", "Unable to start command ports, continuing.  boom"},
               {"FingerStart", "Unable to start finger daemon, continuing.  boom"}};
  // The log is not removed between these cases. That does no harm, since each expected text names
  // its own server and cannot be matched by a line from an earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ResetFakes();
    Configure();
    Fakes().failStep = c.step;
    EXPECT_TRUE(StartServer("/h"));
    EXPECT_TRUE(IsRunning());
    LogClose();
    EXPECT_TRUE(Logged(c.text));
  }
  // Without access-right bit 0 the POP3 server is not started at all.
  ResetFakes();
  Configure();
  // The default value of 1 has bit 0 set, which is why the other starts do reach PopServerStart.
  Fakes().accessRights = 0;
  EXPECT_TRUE(StartServer("/h"));
  EXPECT_FALSE(Fakes().Called("PopServerStart"));
}

TEST_F(CoreStartup, MissingDirectoriesAreCreatedAndUnusableOnesAreFatal) {
  Configure();
  ASSERT_TRUE(StartServer("/h"));
  EXPECT_TRUE(DirExists((dir / "users").c_str()));
  EXPECT_TRUE(DirExists((dir / "in").c_str()));
  LogClose();
  EXPECT_TRUE(Logged("Directory '" + dir.path + "out/' created."));

  ResetFakes();
  WriteFile(dir / "plain", "not a directory");
  Configure();
  // The parent of the incoming directory is now a regular file, so creating the directory fails
  // with the system's "Not a directory". The message names "plain", the part of the path that
  // could not be made, and not the full path.
  WritePrivateProfileString("Torvane", "SystemIncoming", (dir.path + "plain/in/").c_str(), ini.c_str());
  EXPECT_FALSE(StartServer("/h"));
  EXPECT_FALSE(Fakes().Called("NetStartup"));
  // NetShutdown is expected although NetStartup never ran: the failure path does its closing work
  // without regard to how far the start came.
  EXPECT_TRUE(Fakes().Called("NetShutdown"));
  LogClose();
  EXPECT_TRUE(Logged("Unable to prepare the mail directories.  Cannot create directory '" + dir.path +
                     "plain': Not a directory"));
}

// A second instance on the same directories: the lock of a data directory is held by someone
// else, so the start stops before anything touches the queues or the user directory.
TEST_F(CoreStartup, AHeldDataDirectoryLockStopsTheStartBeforeTheQueues) {
  Configure();
  // The lock files are opened before any start has run, so their directories have to exist
  // already.
  for (const char* d : {"users/", "out/"}) ASSERT_TRUE(MakeDir((dir.path + d).c_str(), 0700));
  for (const char* held : {"users/", "out/"}) {
    SCOPED_TRACE(held);
    ResetFakes();
    std::remove((dir / "maillog.txt").c_str());
    std::string lock = dir.path + held + "torvane.lck";
    // The lock is held by this same process through another descriptor. The test therefore depends
    // on a lock that conflicts between two separate opens, not just between two processes.
    int other = FileOpenLocked(lock.c_str(), O_RDWR | O_CREAT, 0600, true);
    ASSERT_GE(other, 0);
    // The process number in the expected message comes from the content of the lock file. Emptying
    // the file first makes these six bytes, "4242" with its line end, all that it holds.
    ASSERT_TRUE(FileTruncate(other, 0) && FileWriteAt(other, 0, "4242\r\n", 6));
    EXPECT_FALSE(StartServer("/h"));
    EXPECT_FALSE(IsRunning());
    for (const char* step : {"EnsureBuiltInUsers", "CleanTempFiles", "RequeueOutgoing", "NetStartup"})
      EXPECT_FALSE(Fakes().Called(step)) << step;
    LogClose();
    EXPECT_TRUE(Logged("Another torvane (process 4242) is already running on '" + dir.path + held +
                       "': it holds '" + lock + "'."));
    FileClose(other);
  }
  // Once the other instance is gone the start goes through, and holds the locks itself.
  ResetFakes();
  ASSERT_TRUE(StartServer("/h"));
  // Opened without O_CREAT, so this attempt cannot create the file itself. It must fail while the
  // server runs, and the same call after StopServer must succeed, which also shows that the lock
  // file stays in place and only the lock is given up.
  int again = FileOpenLocked((dir.path + "in/torvane.lck").c_str(), O_RDWR, 0600, true);
  EXPECT_LT(again, 0);
  if (again >= 0) FileClose(again);
  StopServer();
  again = FileOpenLocked((dir.path + "in/torvane.lck").c_str(), O_RDWR, 0600, true);
  EXPECT_GE(again, 0);  // released at the stop
  if (again >= 0) FileClose(again);
}

// The whole command line is compared, ignoring case. "/h x" and "/hidden" begin with the switch
// but are not equal to it, so the server is not hidden.
TEST_F(CoreStartup, HiddenOnlyForExactlySlashHOrDashH) {
  struct Case {
    const char* line;
    bool hidden;
  } cases[] = {{"/h", true},    {"-H", true}, {"/H", true},      {"-h", true},
               {"/h x", false}, {"", false},  {"/hidden", false}};
  for (const Case& c : cases) {
    Configure();
    ASSERT_TRUE(StartServer(c.line));
    EXPECT_EQ(Srv().hidden, c.hidden) << c.line;
    LogClose();
    // The loop outlives the case, so the timer made by this start is removed before the next one.
    LoopKillTimer();
  }
}

TEST_F(CoreStartup, LocalIdentityCheck) {
  struct Case {
    const char* name;
    const char* verify;
    const char* stored;
    const char* reported;
    bool ok;
    // With "old.test" stored, "host.test" reported and VerifyNode on, the start asks whether to
    // replace the name. Nobody answers, which counts as no, so "old.test" stays. An empty stored
    // name is replaced without a question.
    const char* result;  // LocalNode afterwards, in memory and in the file
    const char* logged;  // a line expected in the log, or ""
  } cases[] = {
      {"empty stored adopts", "True", "", "host.test", true, "host.test", "Local Node: host.test"},
      {"differing asks, no one answers", "True", "old.test", "host.test", true, "old.test",
       "New name 'host.test' does not match old name 'old.test'.  Replace?"},
      {"same name", "True", "host.test", "host.test", true, "host.test", "Local Node: host.test"},
      {"not verified", "False", "old.test", "host.test", true, "old.test", "Local Node: old.test"},
      {"nothing known", "False", "", "", false, "", "Unable to get name from network."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFakes();
    std::remove((dir / "maillog.txt").c_str());
    Fakes().hostName = c.reported;
    // All three directory settings name the same directory, so the start also has to accept one
    // directory in several roles.
    WriteFile(ini, Ini({"UserDirectory=" + dir.path, "SystemIncoming=" + dir.path,
                        "SystemOutgoing=" + dir.path, std::string("LocalNode=") + c.stored,
                        "LocalIP=127.0.0.1", std::string("VerifyNode=") + c.verify}));
    ProfileFlushCache();
    EXPECT_EQ(StartServer("/h") != 0, c.ok);
    EXPECT_EQ(Srv().localNode, c.result);
    // Reads the setting back, since an adopted name has to reach the configuration as well as the
    // server's memory.
    EXPECT_EQ(CfgText("LocalNode", "", 200), c.result);
    // With verification off, a stored name is enough and the network is not asked. The "nothing
    // known" case is left out because its stored name is empty, so the start has to ask and gets
    // no name.
    if (std::string(c.verify) == "False" && *c.stored) {
      EXPECT_FALSE(Fakes().Called("NetGetHostName"));
    }
    LogClose();
    LoopKillTimer();
    EXPECT_TRUE(Logged(c.logged)) << Log();
    if (!c.ok) {
      EXPECT_TRUE(
          Logged("Unable to start the SMTP and POP3 support layers.  Unable to determine local node name."));
    }
  }
}

TEST_F(CoreStartup, OutgoingAliasJoinsTheIncomingList) {
  // The outgoing alias is added only if no whole entry of the list equals it, ignoring case.
  // "B.Test" is found in "a.test;b.test" and adds nothing, while "bb.test" merely contains
  // "b.test", so the result is "bb.test;b.test". A list that already ends in ";" gets no second
  // separator.
  struct Case {
    const char* outgoing;
    const char* incoming;
    const char* joined;
  } cases[] = {{"b.test", "a.test", "a.test;b.test"},
               {"b.test", "a.test;", "a.test;b.test"},
               {"b.test", "", "b.test"},
               {"B.Test", "a.test;b.test", "a.test;b.test"},
               {"", "a.test", "a.test"},
               {"b.test", "bb.test", "bb.test;b.test"}};
  for (const Case& c : cases) {
    Configure({std::string("OutgoingAlias=") + c.outgoing, std::string("IncomingAlias=") + c.incoming});
    ASSERT_TRUE(StartServer("/h"));
    EXPECT_EQ(Srv().incomingAliases, c.joined) << c.outgoing << " + " << c.incoming;
    LogClose();
    LoopKillTimer();
  }
}

TEST_F(CoreStartup, StopServerRunsInOrderAndClosesTheLogLast) {
  Configure();
  ASSERT_TRUE(StartServer("/h"));
  // Drops the calls of the start, so that the journal holds the shutdown alone. It has to come
  // before outShutdownLine is set, because it would clear that too.
  ResetFakes();
  Fakes().outShutdownLine = "outgoing layer ended";
  StopServer();
  const std::vector<std::string> order = {"ConnModeEnd",     "NetShutdown",      "OutShutdown", "RouterStop",
                                          "QueueWriterStop", "NetCancelLookups", "MxShutdown"};
  // Compares the whole journal, so an extra or repeated call fails just as a wrong order does.
  ASSERT_EQ(Fakes().calls, order);
  EXPECT_FALSE(LogFileIsOpen());
  std::string log = Log();
  size_t ended = log.find("outgoing layer ended");
  size_t stopped = log.find("Program Stopped.\r\n");
  ASSERT_NE(ended, std::string::npos);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(ended, stopped);
  // "Program Stopped." is 16 characters and its line end 2, so a match followed by nothing ends
  // exactly 18 after its start.
  EXPECT_EQ(stopped + 18, log.size());  // the last line of the file
}

TEST_F(CoreStartup, ClosingProcedure) {
  Configure();
  ASSERT_TRUE(StartServer("/h"));

  // While the start is busy a close request is dropped, not kept for later: the flag is still
  // clear afterwards.
  SetStartupBusy(true);
  RequestClose(false);
  EXPECT_FALSE(IsCloseRequested());
  SetStartupBusy(false);

  Fakes().connections = 3;  // nobody there to say yes: the connections stay
  RequestClose(false);
  EXPECT_FALSE(IsCloseRequested());

  // The close is accepted, as the flag shows, but the loop is not yet expected to end. The three
  // connections are still open, and with true as the argument they do not hold the close back.
  SetSendInProgress(true);  // the program's own close waits for the body being sent
  RequestClose(true);
  EXPECT_TRUE(IsCloseRequested());
  SetSendInProgress(false);

  RequestClose(true);  // now the loop ends with code 0
  // LoopRun returns only once the loop has been told to end, so a close that did not get through
  // would show as a test that hangs.
  EXPECT_EQ(LoopRun(), 0);
  LogClose();
  EXPECT_TRUE(Logged("Window busy."));
  EXPECT_TRUE(Logged("There are 3 connections still open.  Are you sure you wish to close?"));
}

TEST_F(CoreStartup, RedirectMovesSettingsAndTheLog) {
  std::string real = dir / "real";
  MakeDir(real.c_str(), 0700);
  // The first file holds nothing but the redirect, so every setting checked below must come from
  // the second one.
  WriteFile(ini, Ini({"Redirect=" + real + "/torvane.ini"}));
  WriteFile(real + "/torvane.ini", Ini({"UserDirectory=" + real + "/u/", "SystemIncoming=" + real + "/i/",
                                        "SystemOutgoing=" + real + "/o/", "LocalNode=real.test",
                                        "LocalIP=127.0.0.2", "VerifyNode=False"}));
  ProfileFlushCache();
  ASSERT_TRUE(StartServer("/h"));
  EXPECT_EQ(Srv().configPath, real + "/torvane.ini");
  EXPECT_EQ(Srv().userDir, real + "/u/");
  EXPECT_EQ(Srv().localNode, "real.test");
  LogClose();
  EXPECT_NE(ReadFile(real + "/maillog.txt").find("Program Started."), std::string::npos);
  // The log belongs beside the file redirected to. Not even an early line may have been written
  // next to the first file.
  EXPECT_FALSE(FileExists((dir / "maillog.txt").c_str()));
}

TEST_F(CoreStartup, MissingConfigFileGetsTheDefaults) {
  // The "data" directory does not exist yet, so the start has to create it before it can write the
  // default file there.
  std::string fresh = dir / "data/torvane.ini";
  SetStartConfigFile(fresh.c_str());
  ASSERT_TRUE(StartServer("/h"));
  EXPECT_TRUE(DirExists((dir / "data/users").c_str()));
  EXPECT_TRUE(DirExists((dir / "data/in").c_str()));
  EXPECT_TRUE(DirExists((dir / "data/out").c_str()));
  // The default directories are derived from the place of the configuration file, not from the
  // current directory.
  EXPECT_EQ(Srv().incomingDir, dir.path + "data/in/");
  EXPECT_EQ(CfgText("SmtpPort", "", 10), "2525");
  EXPECT_EQ(CfgText("SysOptPop", "", 10), "1100");
  EXPECT_EQ(CfgText("ListenAddress", "", 30), "127.0.0.1");
  EXPECT_FALSE(CfgBool("VerifyNode", true));
  EXPECT_FALSE(CfgBool("VerifyIncoming", true));
  EXPECT_EQ(Srv().localNode, "host.test");  // the network's host name
  EXPECT_EQ(Srv().smartHost, "");
  EXPECT_FALSE(Fakes().Called("NetGetHostAddress(host.test)"));
  LogClose();
  std::string log = ReadFile(dir / "data/maillog.txt");
  EXPECT_NE(log.find("Default configuration written to '" + fresh + "'."), std::string::npos);
  // A second start uses the file as it is.
  ResetFakes();
  // A changed port shows whether the defaults are written again: 2600 must survive the second
  // start, where 2525 would mean that the existing file was overwritten.
  WritePrivateProfileString("Torvane", "SmtpPort", "2600", fresh.c_str());
  ASSERT_TRUE(StartServer("/h"));
  EXPECT_EQ(CfgText("SmtpPort", "", 10), "2600");
}

}  // namespace
