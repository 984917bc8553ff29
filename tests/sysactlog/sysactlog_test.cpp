/*
 * Tests the system activity log: loading activity rules from a filter file, looking an id or its
 * parent up in them, building the record a send hands to the sink, and the lines the library logs
 * on the way. The fixture collects the library's log lines in g_lines and each record in records,
 * both under g_lock, and points the port definition file into the test's root. A test sets a
 * filter file and calls SysActLogInit before it looks up or sends. Both modules are reset before
 * and after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SysActLog/sysactlog.h"
#include "common/PortsDef.h"
#include "common/Registry.h"
#include "loggfunc/loggfunc.h"
#include "platform/clock.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/temp_folder_test.h"

namespace {

// Global because the library sink is a plain function with no place for the fixture; the lock also
// covers records, which the sink lambda fills.
std::mutex g_lock;
std::vector<std::string> g_lines;

void CaptureLibrary(const char*, int, int priority, uint32_t mask, const char* text) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.push_back(std::to_string(priority) + "/" + std::to_string(mask) + " " + text);
}

class SysActLogTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // Reset after the base SetUp has made the root and before the sinks are set, so no state or
    // sink from an earlier test reaches this one.
    qvn::log::ResetForTest();
    qvn::sysactlog::ResetForTest();
    g_lines.clear();
    LogSetLibrarySink(&CaptureLibrary);
    SetPortsDefFile(Path("ip_ports_def.xml").c_str());
    SysActLogSetSink([this](const SysActLogRecord& r) {
      std::lock_guard<std::mutex> guard(g_lock);
      records.push_back(r);
      // records keeps every record; entries holds a copy of only the last record's entries, taken
      // while the sink runs.
      entries.assign(r.entries, r.entries + r.count);
    });
  }
  void TearDown() override {
    qvn::sysactlog::ResetForTest();
    qvn::log::ResetForTest();
    // The clock is reset because MissingLogIdAndTimeAreMade sets a fixed local time.
    qvn::platform::testing::ResetClock();
    SetPortsDefFile("ip_ports_def.xml");
    TempFolderTest::TearDown();
  }
  // Loads rules from a filter file with the given body under <ParseRules>.
  int InitWithRules(const std::string& rules, const char* service = "TRVSerialGtw") {
    SysActLogSetFilterFile(WriteFile("filter.xml", "<ParseRules>" + rules + "</ParseRules>"));
    // Each call overwrites filter.xml, so a later call replaces the earlier rules; the result is 0
    // when they loaded and -1 when they did not.
    return SysActLogInit(service);
  }
  int Send(const char* activityId, int count = 0, const SysActLogEntry* list = nullptr,
           const char* logId = "L1", const char* time = "24:01:02:03:04:05") {
    return SysActLogSend(logId, "127.0.0.1/ZivOrodoroDov:10138", "user", "call", time, count,
                         list, activityId, 3, "<ZML/>");
  }
  static std::string Lines() {
    std::string all;
    for (const auto& l : g_lines) all += l + "\n";
    return all;
  }

  std::vector<SysActLogRecord> records;
  std::vector<SysActLogEntry> entries;
};

TEST_F(SysActLogTest, WithoutFilterFileNothingIsLogged) {
  // No filter file was set, so the load fails and logs at priority 0.
  EXPECT_EQ(SysActLogInit("TRVSerialGtw"), -1);
  EXPECT_NE(Lines().find("0/1 Unable to parse filter for System Activity Log\n"),
            std::string::npos)
      << Lines();
  for (const char* id : {"ZYNTRA.keyValueRequest", "", "ZYNTRA.a+b"})
    EXPECT_EQ(Send(id), -1) << id;
  EXPECT_EQ(SysActLogSend(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0,
                          nullptr),
            -1);
  EXPECT_TRUE(records.empty());
}

TEST_F(SysActLogTest, UnusableFilterFiles) {
  // The loader reads each file but cannot use it. A wrong root element is named in the line; a
  // broken or empty file gives the plain line.
  const struct {
    const char* content;
    const char* line;
  } cases[] = {
      {"<Rules><Rule activityId=\"A\" description=\"a\"/></Rules>",
       "0/1 Unable to parse filter for System Activity Log: wrong type\n"},
      {"<ParseRules>", "0/1 Unable to parse filter for System Activity Log\n"},
      {"", "0/1 Unable to parse filter for System Activity Log\n"},
  };
  for (const auto& c : cases) {
    g_lines.clear();
    SysActLogSetFilterFile(WriteFile("filter.xml", c.content));
    EXPECT_EQ(SysActLogInit("S"), -1) << c.content;
    EXPECT_NE(Lines().find(c.line), std::string::npos) << Lines();
  }
  SysActLogSetFilterFile(Path("missing.xml"));
  EXPECT_EQ(SysActLogInit("S"), -1);
}

TEST_F(SysActLogTest, FifoFilterFileIsRefusedWithoutBlocking) {
  const std::string fifo = Path("filter.xml");
  ASSERT_TRUE(qvn::test::MakeFifo(fifo));
  SysActLogSetFilterFile(fifo);
  int result = 0;
  // Init has to give up on the fifo without waiting for a writer, and names the path as not a
  // regular file.
  EXPECT_TRUE(qvn::test::EndsWithoutBlockingOn(fifo, [&] { result = SysActLogInit("S"); }));
  EXPECT_EQ(result, -1);
  EXPECT_NE(Lines().find("0/1 Unable to parse filter for System Activity Log: " + fifo +
                         ": not a regular file\n"),
            std::string::npos)
      << Lines();
}

TEST_F(SysActLogTest, RulesAndParentLookup) {
  // Only Rule elements that have both an activityId and a description count: ZYNTRA.login, the one
  // without an id and the Other element are left out.
  ASSERT_EQ(InitWithRules("<Rule activityId=\"ZYNTRA.keyValueRequest\" description=\"KV\"/>"
                          "<Rule activityId=\"ZYNTRA.login\"/>"
                          "<Rule description=\"no id\"/>"
                          "<Other activityId=\"ZYNTRA.other\" description=\"x\"/>"
                          "<Rule activityId=\"ZYNTRA.a+b\" description=\"AB\"/>"),
            0);
  const struct {
    const char* asked;
    int result;
    const char* matched;
    const char* description;
  } cases[] = {
      {"ZYNTRA.keyValueRequest", 0, "ZYNTRA.keyValueRequest", "KV"},
      {"ZYNTRA.keyValueRequest+set", 0, "ZYNTRA.keyValueRequest", "KV"},
      {"ZYNTRA.keyValueRequest+set+more", 0, "ZYNTRA.keyValueRequest", "KV"},
      {"ZYNTRA.a+b+c", 0, "ZYNTRA.a+b", "AB"},
      {"ZYNTRA.a+c", -1, "", "Unknown"},
      {"ZYNTRA.login", -1, "", "Unknown"},  // its rule had no description
      {"ZYNTRA.other", -1, "", "Unknown"},
      {"zyntra.keyvaluerequest", -1, "", "Unknown"},
      {"", -1, "", "Unknown"},
  };
  for (const auto& c : cases) {
    std::string description, matched;
    EXPECT_EQ(SysActLogLookupParent(c.asked, &description, &matched), c.result) << c.asked;
    EXPECT_EQ(matched, c.matched) << c.asked;
    EXPECT_EQ(description, c.description) << c.asked;
  }
  std::string description;
  // SysActLogLookup takes the id as it stands, so the "+set" form is not found.
  EXPECT_EQ(SysActLogLookup("ZYNTRA.keyValueRequest+set", &description), -1);
  EXPECT_EQ(description, "Unknown");
}

TEST_F(SysActLogTest, TextsAreCutAtFiftyCharacters) {
  const std::string id50(50, 'i');
  const std::string description(60, 'd');
  // The 54-character rule id and the 60-character description are both cut at 50. The asked
  // id50+"other" still matches, so it is compared on its first 50 characters as well.
  ASSERT_EQ(InitWithRules("<Rule activityId=\"" + id50 + "tail\" description=\"" + description +
                          "\"/>"),
            0);
  std::string found;
  EXPECT_EQ(SysActLogLookup((id50 + "other").c_str(), &found), 0);
  EXPECT_EQ(found, std::string(50, 'd'));
}

TEST_F(SysActLogTest, RecordHandedToTheSink) {
  WriteFile("ip_ports_def.xml",
            "<Ports><Entry AppId=\"TRVSerialGtw\"><ServName>trvgtw</ServName></Entry></Ports>");
  ASSERT_EQ(InitWithRules("<Rule activityId=\"ZYNTRA.keyValueRequest\" description=\"KV\"/>"), 0);
  // 250 entries are sent, but the record carries only 100 of them; only the first is filled in, to
  // check it arrives unchanged.
  std::vector<SysActLogEntry> list(250);
  list[0] = {"10.0.0.1/A:1", "u", "c", "24:01:02:03:04:05", 200};
  EXPECT_EQ(Send("ZYNTRA.keyValueRequest+set", 250, list.data()), 0);
  ASSERT_EQ(records.size(), 1u);
  const SysActLogRecord& r = records[0];
  EXPECT_EQ(r.servHandlerName, "trvgtw");
  EXPECT_EQ(r.logId, "L1");
  EXPECT_EQ(r.time, "24:01:02:03:04:05");
  // The record names the matched rule, not the asked "+set" id.
  EXPECT_EQ(r.activityId, "ZYNTRA.keyValueRequest");
  EXPECT_EQ(r.description, "KV");
  EXPECT_EQ(r.count, 100);
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_STREQ(entries[0].destAddr, "10.0.0.1/A:1");
  EXPECT_EQ(entries[0].status, 200);
  EXPECT_STREQ(r.origSender, "127.0.0.1/ZivOrodoroDov:10138");
  EXPECT_STREQ(r.origUser, "user");
  EXPECT_STREQ(r.origCallId, "call");
  EXPECT_EQ(r.level, 3);
  EXPECT_STREQ(r.data, "<ZML/>");
  // A negative count, or a count without entries, hands over no entries.
  EXPECT_EQ(Send("ZYNTRA.keyValueRequest", -5, list.data()), 0);
  EXPECT_EQ(records.back().count, 0);
  EXPECT_EQ(Send("ZYNTRA.keyValueRequest", 5, nullptr), 0);
  EXPECT_EQ(records.back().count, 0);
}

TEST_F(SysActLogTest, MissingLogIdAndTimeAreMade) {
  // With no port definition file the name is not found: a line is logged at priority 1, and the
  // record gets "unknown".
  ASSERT_EQ(InitWithRules("<Rule activityId=\"A\" description=\"a\"/>", "NoSuchService"), 0);
  EXPECT_NE(Lines().find("1/536870912 Can't get service handler name for NoSuchService: "),
            std::string::npos)
      << Lines();
  // The made time reads the local clock, two-digit year first: 5 March 2024, 07:08:09 gives
  // "24:03:05:07:08:09".
  qvn::platform::testing::SetLocalTime({2024, 3, 5, 7, 8, 9, 0, 0});
  EXPECT_EQ(Send("A", 0, nullptr, nullptr, nullptr), 0);
  // Empty strings count as missing, the same as null. Each made log id has 19 characters and
  // differs from the one before.
  EXPECT_EQ(Send("A", 0, nullptr, "", ""), 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].servHandlerName, "unknown");
  EXPECT_EQ(records[0].time, "24:03:05:07:08:09");
  EXPECT_EQ(records[0].logId.size(), 19u);
  EXPECT_EQ(records[1].logId.size(), 19u);
  EXPECT_NE(records[0].logId, records[1].logId);
}

// The service handler name comes from the port definition file. Where there
// is none at all and no host router is in use, nothing needs the name, which
// is said once at INFO; a file that is there but does not name the program
// (or cannot be read), or a missing one the host router should have given,
// is an ERROR naming the file.
TEST_F(SysActLogTest, MissingServiceHandlerNameIsAnErrorOnlyWhereAFileShouldHaveIt) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file at all
    bool hostRouter;   // the communication marker file is there
    int priority;      // of the one line; -1: no line
    const char* told;  // after "Can't get service handler name for TRVSerialGtw"
  };
  const std::string path = Path("ip_ports_def.xml");
  const Case cases[] = {
      {"no file at all", nullptr, false, kLogInfo, ": no port definition file "},
      {"no file where the host router should have one", nullptr, true, kLogError,
       " from the port definition file "},
      {"a file without the program", "<Ports><Entry AppId=\"Other\"><ServName>o</ServName></Entry></Ports>",
       false, kLogError, " from the port definition file "},
      {"a file that cannot be read", "<Ports><Entry", false, kLogError,
       " from the port definition file "},
      {"a file with the program", "<Ports><Entry AppId=\"TRVSerialGtw\"><ServName>trvgtw</ServName></Entry></Ports>",
       false, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with neither file and writes only what it names. The marker-file cache is
    // reset so that qvncomm.dev is looked for again.
    unlink(path.c_str());
    unlink(Path("qvncomm.dev").c_str());
    if (c.file) WriteFile("ip_ports_def.xml", c.file);
    if (c.hostRouter) WriteFile("qvncomm.dev", "");
    qvn::testing::ResetMarkerFilesForTest();
    g_lines.clear();
    SysActLogInit("TRVSerialGtw");
    const std::string lines = Lines();
    const std::string line = "Can't get service handler name for TRVSerialGtw";
    if (c.priority < 0) {
      EXPECT_EQ(lines.find(line), std::string::npos) << lines;
      continue;
    }
    EXPECT_NE(lines.find(std::to_string(c.priority) + "/536870912 " + line + c.told + path + "\n"),
              std::string::npos)
        << lines;
    // The first and last places of the text are the same, so it was logged exactly once.
    EXPECT_EQ(lines.find(line), lines.rfind(line)) << "said once: " << lines;
  }
  // Removed and the cache reset so that later tests do not run as if a host router were in use.
  unlink(Path("qvncomm.dev").c_str());
  qvn::testing::ResetMarkerFilesForTest();
}

TEST_F(SysActLogTest, TableStopsAtTwoHundredRules) {
  std::string rules;
  for (int i = 1; i <= 250; ++i)
    rules += "<Rule activityId=\"R" + std::to_string(i) + "\" description=\"d" +
             std::to_string(i) + "\"/>";
  // 250 rules are given and only the first 200 are kept; a line says there were more than 200.
  ASSERT_EQ(InitWithRules(rules), 0);
  std::string description;
  EXPECT_EQ(SysActLogLookup("R1", &description), 0);
  EXPECT_EQ(SysActLogLookup("R200", &description), 0);
  EXPECT_EQ(description, "d200");
  EXPECT_EQ(SysActLogLookup("R201", &description), -1);
  EXPECT_NE(Lines().find("more than 200 rules"), std::string::npos) << Lines();
  // Reloading a smaller file replaces the table.
  ASSERT_EQ(InitWithRules("<Rule activityId=\"R201\" description=\"new\"/>"), 0);
  EXPECT_EQ(SysActLogLookup("R1", &description), -1);
  EXPECT_EQ(SysActLogLookup("R201", &description), 0);
}

TEST_F(SysActLogTest, SendsWhileRulesReload) {
  ASSERT_EQ(InitWithRules("<Rule activityId=\"A\" description=\"a\"/>"), 0);
  // A no-op sink, so that records does not grow with every send from the four threads.
  SysActLogSetSink([](const SysActLogRecord&) {});
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      while (!stop.load()) {
        // The library makes the null log id and time, and "A+x" resolves to rule A through the
        // parent lookup while the table is being reloaded.
        if (SysActLogSend(nullptr, "o", "u", "c", nullptr, 0, nullptr, "A+x", 0, "") == 0) ++sent;
      }
    });
  // Reload at least 50 times and until the senders have got through a while
  // (a busy machine may not schedule them at first); bounded either way.
  int reloads = 0;
  bool initOk = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Stops after at least 50 reloads and 100 successful sends, or after 30 seconds. Once a reload
  // has failed, the && skips SysActLogInit in later passes.
  while ((reloads < 50 || sent.load() < 100) && std::chrono::steady_clock::now() < until) {
    initOk = initOk && SysActLogInit("S") == 0;
    ++reloads;
  }
  // The senders are stopped before the join, so the join cannot wait forever.
  stop = true;
  EXPECT_TRUE(initOk);
  for (auto& th : senders) th.join();
  EXPECT_GT(sent.load(), 0);
}

}  // namespace
