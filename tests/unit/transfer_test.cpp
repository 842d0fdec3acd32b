// Requests to the update server: the profile, the cache-busting value, the
// version fetch and the ranged download.

#include "platform/progress_floor.h"
#include "transfer/request_profile.h"
#include "transfer/transfer.h"
#include "unit/test_support.h"

#include <cstdio>
#include <vector>

namespace tuvelu::testing {
namespace {

using ::testing::ElementsAre;

TEST(CacheBustingValue, IsSecondsSinceMidnightAsTheLocaleWritesThem) {
  struct Case {
    LocalDateTime now;
    const char* separator;
    const char* text;
  };
  // The value has seven significant digits and no trailing zeros. 10:30:15.250 is 36000 + 1800 +
  // 15.25 = 37815.25, which just fits, while 43200.123 loses its last digit and 86399.999 rounds
  // up to 86400. 10000.125 lies halfway and goes to the even digit, 10000.12. The last separator
  // is two bytes long, and its literal is split before "12" because the hex escape would otherwise
  // swallow those digits.
  const Case cases[] = {
      {{2026, 1, 1, 1, 0, 0, 0}, ".", "3600"},
      {{2026, 1, 1, 1, 0, 0, 0}, ",", "3600"},
      {{2026, 1, 1, 0, 0, 0, 0}, ",", "0"},
      {{2026, 1, 1, 0, 0, 1, 500}, ",", "1,5"},
      {{2026, 1, 1, 0, 0, 1, 500}, ".", "1.5"},
      {{2026, 1, 1, 0, 0, 0, 1}, ".", "0.001"},
      {{2026, 1, 1, 10, 30, 15, 250}, ",", "37815,25"},
      // Seven significant digits: the fraction is cut, not the seconds.
      {{2026, 1, 1, 23, 59, 59, 999}, ",", "86400"},
      {{2026, 1, 1, 12, 0, 0, 123}, ".", "43200.12"},
      {{2026, 1, 1, 2, 46, 40, 125}, "\xC2\xB7", "10000\xC2\xB7" "12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatCacheBustingValue(c.now, c.separator), c.text)
        << c.now.hour << ":" << c.now.minute << ":" << c.now.second << "." << c.now.millisecond;
  }
}

TEST(CacheBustingValue, WritesWhatPrintfWritesForEveryKindOfTimeOfDay) {
  // C's "%.7g" (exact, ties to even) is the reference: every millisecond of
  // the first and last ten seconds of the day, around the hours where the
  // number of whole digits changes, and a stride through the whole day.
  std::vector<int> milliseconds;
  for (int ms = 0; ms < 10000; ++ms) milliseconds.push_back(ms);
  for (int ms = 86390000; ms < 86400000; ++ms) milliseconds.push_back(ms);
  // Two seconds either side of 100, 1000 and 10000. Each extra whole digit leaves one fewer for
  // the fraction, so rounding changes there.
  for (const int seconds : {100, 1000, 10000}) {
    for (int ms = seconds * 1000 - 2000; ms < seconds * 1000 + 2000; ++ms) milliseconds.push_back(ms);
  }
  for (int ms = 0; ms < 86400000; ms += 97) milliseconds.push_back(ms);
  int mismatches = 0;
  for (const int ms : milliseconds) {
    // Splits the millisecond count into clock fields: 10000125 becomes 2 h, 46 min, 40 s and 125
    // ms.
    const LocalDateTime now{2026, 1, 1, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000};
    // Narrowed to float before printing, so the reference includes single-precision rounding.
    // Comparing with the double would expect other digits for some times late in the day, where
    // neighbouring floats are about 0.008 apart.
    const float seconds = static_cast<float>(now.hour * 3600 + now.minute * 60 + now.second +
                                             now.millisecond / 1000.0);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.7g", static_cast<double>(seconds));
    const std::string text = FormatCacheBustingValue(now, ".");
    // The counter rises on every mismatch, but only the first ten are printed, so a broken
    // formatter does not flood the log. The check after the loop still reports the full number.
    if (text != expected && ++mismatches <= 10) {
      ADD_FAILURE() << ms << " ms: " << text << ", not " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// ElementsAre fixes both the order and the number of headers. An empty range must leave the header
// out altogether, not send it with an empty value.
TEST(RequestProfile, HeadersGoInOrderWithRangeOnlyWhenGiven) {
  const HttpRequest ranged = BuildUpdateRequest("GET", "u", "bytes=0-9", 10);
  EXPECT_THAT(ranged.headers,
              ElementsAre(HttpHeader{"User-Agent", kUserAgent}, HttpHeader{"Range", "bytes=0-9"},
                          HttpHeader{"Connection", "close"}));
  EXPECT_EQ(ranged.body_limit, 10u);
  const HttpRequest plain = BuildUpdateRequest("GET", "u", "", 5);
  EXPECT_THAT(plain.headers, ElementsAre(HttpHeader{"User-Agent", kUserAgent},
                                         HttpHeader{"Connection", "close"}));
}

// The update profile's floor, timed by the platform's monotonic clock: here
// the fake's virtual clock, which only Sleep moves (the local date and time
// may jump meanwhile).
TEST_F(RunTest, ProgressFloorOfTheProfileFailsOnceASpanPassesWithoutAKibibyte) {
  // Times are seconds from the start of the case, not from the step before.
  struct Step {
    int at_s;
    std::size_t bytes;  // arriving at that moment
    bool holds;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Step> kibibyte_every_ten_seconds;
  for (int at = 10; at <= 600; at += 10) kibibyte_every_ten_seconds.push_back({at, 1024, true});
  // The span is 30 s and its end already counts as too late: silence holds at 29 s and fails at 30
  // s. Reaching 1024 bytes starts a new span at that moment, so a mark moved at 29 s lasts until
  // just before 59 s. In the case of 1000 and then 24 bytes the mark moves at 25 s, and the floor
  // fails at 55 s. At 40 bytes a second, 1200 bytes are in when the first span ends.
  const Case cases[] = {
      {"1 KiB every 10 s for ten minutes", kibibyte_every_ten_seconds},
      {"nothing for just under 30 s", {{29, 0, true}}},
      {"nothing for 30 s", {{29, 0, true}, {30, 0, false}}},
      {"a trickle of 2.5 bytes a second", {{10, 25, true}, {20, 25, true}, {30, 25, false}}},
      {"1023 bytes in 30 s", {{29, 1023, true}, {30, 0, false}}},
      {"1024 bytes move the mark", {{29, 1024, true}, {58, 0, true}, {59, 0, false}}},
      {"bytes count together towards the next mark",
       {{20, 1000, true}, {25, 24, true}, {54, 0, true}, {55, 0, false}}},
      {"a steady 40 bytes a second", {{10, 400, true}, {20, 400, true}, {30, 400, true},
                                       {40, 400, true}, {50, 400, true}, {60, 400, true}}},
  };
  const RequestProfile& profile = UpdateRequestProfile();
  for (const Case& c : cases) {
    MonotonicClock& clock = fake;
    // The virtual clock runs on from case to case, so each case measures from its own start.
    const std::chrono::milliseconds start = clock.Elapsed();
    ProgressFloor floor(profile.progress_floor_bytes, profile.progress_floor_span, start);
    for (const Step& step : c.steps) {
      // Sleeps the difference to the step's moment. For steps at 29 s and 30 s that is 29 s and
      // then 1 s.
      fake.Sleep(start + std::chrono::seconds(step.at_s) - clock.Elapsed());
      // A change of the local clock moves nothing that the floor measures.
      fake.now.hour = (fake.now.hour + 7) % 24;
      // Bytes are counted before the check. In the other order, the 400 bytes arriving at exactly
      // 30 s in the steady case would come too late.
      floor.Received(step.bytes);
      EXPECT_EQ(floor.Holds(clock.Elapsed()), step.holds) << c.name << " at " << step.at_s << " s";
    }
  }
}

// Each Fetch makes a new platform and run context, while the requests collect in the fixture's
// fake. A test that fetches several times therefore looks at the last one recorded.
class FetchTest : public RunTest {
 protected:
  std::string Fetch() {
    Platform platform = fake.platform();
    RunContext run(platform, kServerBase);
    return FetchRemoteVersion(run);
  }
};

// Other success codes such as 201 and 206 are refused as well. A refused answer and an empty
// version file both give an empty string, so the caller cannot tell them apart. Line ends are
// kept, and trimming is not this function's task.
TEST_F(FetchTest, OnlyStatus200WithItsBodyUnchangedCounts) {
  struct Case {
    std::int32_t status;
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {200, "2.0", "2.0"},      {200, "2.0\r\n", "2.0\r\n"}, {200, "", ""},
      {404, "2.0", ""},         {206, "2.0", ""},            {500, "2.0", ""},
      {201, "2.0", ""},
      // The body is kept up to 512 KiB; a longer one is no version file.
      {200, std::string(524288, '1'), std::string(524288, '1')},
      {200, std::string(524289, '1'), ""},
  };
  for (const Case& c : cases) {
    fake.http = [&](const HttpRequest&) { return Answer(c.status, c.body); };
    EXPECT_EQ(Fetch(), c.result) << c.status << " " << c.body.size();
    EXPECT_EQ(fake.requests.back().body_limit, 524288u);
  }
  // A transport failure arrives as an exception and must come back as an empty result instead of
  // leaving the fetch.
  fake.http = [](const HttpRequest&) -> HttpResponse { throw SystemError(12175, "bad certificate"); };
  EXPECT_EQ(Fetch(), "");
}

// One and a half seconds after midnight gives "1,5". The comma has to reach the URL as it is, not
// as %2C.
TEST_F(FetchTest, UsesTheCommaOfTheLocaleUnencoded) {
  fake.decimal_separator = ",";
  fake.now = {2026, 12, 16, 0, 0, 1, 500};
  fake.http = [](const HttpRequest&) { return Answer(200, "x"); };
  Fetch();
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].method, "GET");
  EXPECT_EQ(fake.requests[0].url,
            "https://updates.example/tuvel-setup/update/ver.info?avoidTheCaches=1,5");
  // RangeOf gives an empty string when the header is missing, so this shows that the version is
  // fetched whole.
  EXPECT_EQ(RangeOf(fake.requests[0]), "");
}

// ---------------------------------------------------------------- download

class DownloadTest : public RunTest {
 protected:
  // The server is connected once per test. A test that assigns a new FakePlatform loses this hook
  // and has to set it again.
  void SetUp() override { Serve(); }

  bool Download() {
    Platform platform = fake.platform();
    RunContext run(platform, kServerBase);
    return DownloadPackage(run);
  }
  std::vector<std::string> PieceRanges() const { return GetRanges(fake.requests); }
};

// Pieces are 524288 bytes long and both ends of a range are inclusive, so the first ends at
// 524287. One byte more makes a second piece of a single byte, "bytes=524288-524288". The last
// piece ends at the package's size minus one, never beyond it.
TEST_F(DownloadTest, PiecesCoverThePackageWithExactRanges) {
  struct Case {
    std::size_t size;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {1, {"bytes=0-0"}},
      {524288, {"bytes=0-524287"}},
      {524289, {"bytes=0-524287", "bytes=524288-524288"}},
      {1048577, {"bytes=0-524287", "bytes=524288-1048575", "bytes=1048576-1048576"}},
  };
  for (const Case& c : cases) {
    // A new fake clears the recorded requests, calls and files of the case before, which the
    // checks on first and last calls rely on.
    fake = FakePlatform();
    fake.http = [this](const HttpRequest& request) { return server(request); };
    server.package = PatternBytes(c.size);
    ASSERT_TRUE(Download()) << c.size;
    EXPECT_EQ(PieceRanges(), c.ranges) << c.size;
    EXPECT_EQ(fake.FileText("update.zip"), server.package) << c.size;
    EXPECT_EQ(fake.open_files, 0);
    EXPECT_EQ(fake.requests.front().method, "HEAD");
    // The probe asks for an open range so that the status shows whether the server honours ranges:
    // 206 if it does, 200 if not.
    EXPECT_EQ(RangeOf(fake.requests.front()), "bytes=0-");
    // The progress bar counts in bytes: its range is the package size, and its last value must
    // reach exactly that.
    EXPECT_EQ(fake.CallsStartingWith("Window.SetProgressRange").at(0),
              "Window.SetProgressRange " + std::to_string(c.size));
    EXPECT_EQ(fake.CallsStartingWith("Window.SetProgressValue").back(),
              "Window.SetProgressValue " + std::to_string(c.size));
  }
}

// One byte more than a piece, so that the value 524288 is a step on the way and not the end of the
// download.
TEST_F(DownloadTest, EachPieceMovesTheBarThenRefreshesAndPumps) {
  server.package = PatternBytes(524289);
  ASSERT_TRUE(Download());
  std::vector<std::string> after_first_piece;
  bool seen = false;
  for (const std::string& call : fake.calls) {
    // Collecting starts with the first append, leaves out the Paint calls and stops after eight
    // entries. What the second piece does is therefore not compared.
    if (call.rfind("Files.Append", 0) == 0) seen = true;
    if (seen && call.rfind("Paint.", 0) != 0) after_first_piece.push_back(call);
    if (after_first_piece.size() == 8) break;
  }
  EXPECT_THAT(after_first_piece,
              ElementsAre(::testing::StartsWith("Files.Append"), "Window.SetProgressValue 524288",
                          ::testing::StartsWith("Window.SetProgressText"),
                          "Window.RefreshProgress", "Window.RefreshWindow", "Ui.PumpMessages",
                          "Ui.PumpMessages", "Sleep 0"));
}

TEST_F(DownloadTest, OneCacheBustingValueForTheWholeCall) {
  server.package = PatternBytes(3 * 524288);
  server.fault = [](const HttpRequest& request, int index) -> std::optional<HttpResponse> {
    // Index 0 is the probe and 1 the first piece, so the second piece fails once. Probe, three
    // pieces and one retry make the five requests expected below.
    if (index == 2 && request.method == "GET") throw SystemError(12002, "timed out");
    return std::nullopt;
  };
  ASSERT_TRUE(Download());
  ASSERT_EQ(fake.requests.size(), 5u);
  for (const HttpRequest& request : fake.requests) {
    EXPECT_EQ(CacheValueOf(request.url), CacheValueOf(fake.requests[0].url));
    EXPECT_EQ(request.url.substr(0, request.url.find('?')),
              "https://updates.example/tuvel-setup/update/update.zip");
  }
}

// The length is valid, so the status alone makes the probe fail: without a 206 the server has not
// shown that it honours ranges. The waits are 0, 5000 and 10000 ms, 15000 in total. No file call
// may happen before a probe succeeds, which is why the earlier update.zip survives.
TEST_F(DownloadTest, ProbeAnswered200FailsThreeTimesWithoutTouchingAnyFile) {
  fake.PutFile("update.zip", "from an earlier run");
  server.package = PatternBytes(10);
  server.fault = [](const HttpRequest&, int) -> std::optional<HttpResponse> {
    HttpResponse ok = Answer(200);
    ok.content_length = "10";
    return ok;
  };
  EXPECT_FALSE(Download());
  EXPECT_THAT(fake.CallsStartingWith("Sleep"), ElementsAre("Sleep 0", "Sleep 5000", "Sleep 10000"));
  EXPECT_EQ(fake.CallsStartingWith("Window.SetStatusText Tuvel - Reintentando descarga").size(), 3u);
  EXPECT_TRUE(fake.CallsStartingWith("Files.").empty());
  EXPECT_EQ(fake.FileText("update.zip"), "from an earlier run");
  EXPECT_EQ(fake.slept_ms, 15000);
}

// The size is a signed 32-bit number: 2147483647 is the largest accepted, and one more is refused.
// Only plain digits count, so a sign, an exponent or a leading space fails, and so does a size of
// zero. In the last case the length is good but the response never arrived, which overrides the
// headers.
TEST_F(DownloadTest, ProbeNeedsANumericContentLengthThatFits32Bits) {
  struct Case {
    std::optional<std::string> content_length;
    bool arrived;
    bool accepted;
  };
  const Case cases[] = {
      {"10", true, true},          {"2147483647", true, true}, {"2147483648", true, false},
      {"99999999999", true, false}, {"1e3", true, false},       {"-5", true, false},
      {"", true, false},           {" 10", true, false},       {std::nullopt, true, false},
      {"0", true, false},          {"10", false, false},
  };
  for (const Case& c : cases) {
    fake = FakePlatform();
    fake.http = [&](const HttpRequest&) {
      HttpResponse response = Answer(206);
      response.response_arrived = c.arrived;
      response.content_length = c.content_length;
      return response;
    };
    Platform platform = fake.platform();
    RunContext run(platform, kServerBase);
    const std::int32_t size = ProbePackageSize(run, "https://u/update.zip");
    if (c.accepted) {
      EXPECT_EQ(size, std::stoll(*c.content_length)) << c.content_length.value_or("(none)");
    } else {
      // Any value of zero or below means refused. The test does not tie the function to a
      // particular one.
      EXPECT_LE(size, 0) << c.content_length.value_or("(none)");
    }
  }
}

// The body has exactly the length asked for, yet a 200 does not confirm that the range was
// honoured. All three attempts repeat the same range, because nothing was taken.
TEST_F(DownloadTest, RangedGetAnswered200FailsAfterThreeAttempts) {
  server.package = PatternBytes(100);
  server.fault = [&](const HttpRequest& request, int) -> std::optional<HttpResponse> {
    if (request.method == "GET") return Answer(200, server.package);
    return std::nullopt;
  };
  EXPECT_FALSE(Download());
  EXPECT_THAT(PieceRanges(), ElementsAre("bytes=0-99", "bytes=0-99", "bytes=0-99"));
  EXPECT_EQ(fake.FileText("update.zip"), "");
  EXPECT_EQ(fake.open_files, 0);
}

// The first GET brings 300000 of 524288 bytes. They are kept, and the next piece is measured
// afresh from there: a full one would end at 824287, so the end is the package's last byte,
// 525287. The rest of the first piece is not fetched separately, and two GETs are enough.
TEST_F(DownloadTest, ShortPieceIsContinuedFromWhereItEnds) {
  server.package = PatternBytes(524288 + 1000);
  server.fault = [&](const HttpRequest& request, int index) -> std::optional<HttpResponse> {
    if (index == 1) return Answer(206, server.package.substr(0, 300000));
    (void)request;
    return std::nullopt;
  };
  ASSERT_TRUE(Download());
  EXPECT_THAT(PieceRanges(), ElementsAre("bytes=0-524287", "bytes=300000-525287"));
  EXPECT_EQ(fake.FileText("update.zip"), server.package);
}

// Two good pieces and three attempts at the third make five GETs. A failed download does not
// remove or shorten the file: its first 1048576 bytes stay, and closing it is the last call made.
// The waits add up to 5000 + 10000 ms, since the others are zero.
TEST_F(DownloadTest, ThirdPieceFailingLeavesTheFirstTwoClosedInTheFile) {
  server.package = PatternBytes(3 * 524288);
  server.fault = [](const HttpRequest& request, int) -> std::optional<HttpResponse> {
    if (RangeOf(request) == "bytes=1048576-1572863") return Answer(503, "busy");
    return std::nullopt;
  };
  EXPECT_FALSE(Download());
  EXPECT_EQ(fake.FileText("update.zip"), server.package.substr(0, 1048576));
  EXPECT_EQ(fake.open_files, 0);
  EXPECT_EQ(fake.calls.back(), "Files.Close " + fake.Path("update.zip"));
  EXPECT_EQ(PieceRanges().size(), 5u);
  EXPECT_EQ(fake.slept_ms, 15000);
}

TEST_F(DownloadTest, OneFailedAttemptInEachOfTwoPiecesIsRetried) {
  server.package = PatternBytes(2 * 524288);
  int failures = 0;
  server.fault = [&](const HttpRequest& request, int) -> std::optional<HttpResponse> {
    const std::string range = RangeOf(request);
    // Fails the very first GET, then the first GET for a different range. The retry of piece one
    // in between has the old range and passes.
    if (request.method == "GET" && (failures == 0 || (failures == 1 && range != "bytes=0-524287"))) {
      ++failures;
      // The first failure is a transport exception and the second a status 500, so both kinds have
      // to lead to a retry. Each one sets the status text once.
      if (failures == 1) throw SystemError(12030, "connection aborted");
      return Answer(500);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Download());
  EXPECT_EQ(fake.FileText("update.zip"), server.package);
  EXPECT_THAT(PieceRanges(), ElementsAre("bytes=0-524287", "bytes=0-524287",
                                         "bytes=524288-1048575", "bytes=524288-1048575"));
  EXPECT_EQ(fake.CallsStartingWith("Window.SetStatusText").size(), 2u);
}

TEST_F(DownloadTest, PieceAnswersThatFailTheAttemptOrAreTaken) {
  // The package is 100 bytes: one piece, bytes 0 to 99.
  struct Case {
    const char* name;
    std::int32_t status;
    std::size_t body_length;  // the package's bytes from the start, then more
    std::optional<std::string> content_range;
    bool taken;
  };
  // A Content-Range may be missing, but one that is present has to agree with the request and with
  // itself: unit "bytes", start 0, an end not before the start and within its total, and a total
  // of 100 or "*". "bytes 0-5099/100" contradicts itself and fails, while the same 5100 bytes
  // without a range are taken and cut to 100. A short body is progress, but an empty one is a
  // failed attempt, because it would move nothing forward.
  const Case cases[] = {
      {"exact, with its range", 206, 100, "bytes 0-99/100", true},
      {"exact, no range", 206, 100, std::nullopt, true},
      {"unknown complete length", 206, 100, "bytes 0-99/*", true},
      {"longer than its own total", 206, 100 + 5000, "bytes 0-5099/100", false},
      {"longer than asked, no range", 206, 100 + 5000, std::nullopt, true},
      {"short", 206, 40, "bytes 0-39/100", true},
      {"empty", 206, 0, std::nullopt, false},
      {"from another offset", 206, 100, "bytes 1-100/101", false},
      {"from another offset, same total", 206, 99, "bytes 1-99/100", false},
      {"another total", 206, 100, "bytes 0-99/200", false},
      {"range past its total", 206, 100, "bytes 0-99/99", false},
      {"range that is no range", 206, 100, "bytes=0-99/100", false},
      {"range ending before it starts", 206, 100, "bytes 50-0/100", false},
      {"range in another unit", 206, 100, "items 0-99/100", false},
      {"whole file with 200", 200, 100, std::nullopt, false},
      {"large body with 200", 200, 3 << 20, std::nullopt, false},
  };
  for (const Case& c : cases) {
    fake = FakePlatform();
    fake.http = [this](const HttpRequest& request) { return server(request); };
    server.package = PatternBytes(100);
    // The HEAD goes through to the server, so the probe always finds 100 bytes and the table
    // affects the GETs alone.
    server.fault = [&](const HttpRequest& request, int) -> std::optional<HttpResponse> {
      if (request.method != "GET") return std::nullopt;
      // The pattern depends on position alone, so this body starts with the package's own bytes
      // whatever its length.
      HttpResponse answer = Answer(c.status, PatternBytes(c.body_length));
      answer.content_range = c.content_range;
      return answer;
    };
    const bool done = Download();
    const std::vector<std::string> ranges = PieceRanges();
    ASSERT_FALSE(ranges.empty()) << c.name;
    EXPECT_EQ(ranges.front(), "bytes=0-99") << c.name;
    // Request 0 is the probe and request 1 the first piece. The body limit is the number of bytes
    // asked for.
    EXPECT_EQ(fake.requests.at(1).body_limit, 100u) << c.name;
    if (c.taken && c.body_length >= 100) {
      EXPECT_TRUE(done) << c.name;
      EXPECT_EQ(ranges.size(), 1u) << c.name;
      EXPECT_EQ(fake.FileText("update.zip"), server.package) << c.name;
    } else if (c.taken) {  // continued where it ends, and the same short answer again
      // The 40 bytes taken lead to "bytes=40-99". The hook still answers from byte 0, so the
      // outcome of the whole download is left unchecked here.
      EXPECT_EQ(ranges.at(1), "bytes=" + std::to_string(c.body_length) + "-99") << c.name;
    } else {
      EXPECT_FALSE(done) << c.name;
      EXPECT_EQ(ranges.size(), 3u) << c.name;
      EXPECT_EQ(fake.FileText("update.zip"), "") << c.name;
    }
  }
}

TEST_F(DownloadTest, LongerPieceYieldsTheBytesAskedForAndTheDownloadGoesOn) {
  // A server that answers "bytes=S-E" with everything from S to the end.
  server.package = PatternBytes(2 * 524288 + 10);
  server.fault = [&](const HttpRequest& request, int) -> std::optional<HttpResponse> {
    const std::string range = RangeOf(request);
    if (request.method != "GET") return std::nullopt;
    // std::stoul stops at the dash, so "524288-1048575" gives 524288.
    const std::size_t start = std::stoul(range.substr(6));
    HttpResponse answer = Answer(206, server.package.substr(start));
    answer.content_range = "bytes " + std::to_string(start) + "-" +
                           std::to_string(server.package.size() - 1) + "/" +
                           std::to_string(server.package.size());
    return answer;
  };
  ASSERT_TRUE(Download());
  // The package has 1048586 bytes, and the first answer carries all of them. Only 524288 are used,
  // and the next request starts right after those, not after the bytes received. Appending the
  // surplus would put later bytes into the file twice.
  EXPECT_THAT(PieceRanges(), ElementsAre("bytes=0-524287", "bytes=524288-1048575",
                                         "bytes=1048576-1048585"));
  EXPECT_EQ(fake.FileText("update.zip"), server.package);
  EXPECT_EQ(fake.requests.front().body_limit, 0u);  // the probe: a HEAD
}

TEST_F(DownloadTest, PackageReplacedAfterTheProbeFailsThePieceAttempts) {
  server.package = PatternBytes(524288 + 10);
  server.fault = [&](const HttpRequest& request, int index) -> std::optional<HttpResponse> {
    // Index 2 is the GET for the second piece. Its retries have higher indexes but meet the
    // package already replaced.
    if (index == 2) server.package = PatternBytes(524288 + 20);  // between the pieces
    if (request.method != "GET") return std::nullopt;
    const std::size_t start = std::stoul(RangeOf(request).substr(6));
    const std::size_t end = std::min(start + 524287, server.package.size() - 1);
    // The second piece now brings 20 bytes marked "bytes 524288-524307/524308", while the probe
    // found 524298. The old package is the beginning of the new one and a longer body alone is
    // accepted, so the changed total is what gives the replacement away.
    HttpResponse answer = Answer(206, server.package.substr(start, end - start + 1));
    answer.content_range = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                           std::to_string(server.package.size());
    return answer;
  };
  EXPECT_FALSE(Download());
  EXPECT_THAT(PieceRanges(), ElementsAre("bytes=0-524287", "bytes=524288-524297",
                                         "bytes=524288-524297", "bytes=524288-524297"));
  // The first piece was complete before the change and stays in the file.
  EXPECT_EQ(fake.FileText("update.zip"), server.package.substr(0, 524288));
  EXPECT_EQ(fake.CallsStartingWith("Window.SetStatusText Tuvel - Reintentando descarga").size(), 3u);
}

// A SystemError from the request leads to another attempt, but one from writing the file has to
// leave the download at once: a single GET is made. The file must still be closed on the way out.
TEST_F(DownloadTest, ErrorWritingThePackageIsNotRetried) {
  server.package = PatternBytes(10);
  fake.fail_when = [](const std::string& call) { return call.rfind("Files.Append", 0) == 0; };
  EXPECT_THROW(Download(), SystemError);
  EXPECT_EQ(PieceRanges().size(), 1u);
  EXPECT_EQ(fake.open_files, 0);
}

}  // namespace
}  // namespace tuvelu::testing
