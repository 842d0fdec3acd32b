// The package's pieces side by side: the same bytes, bounds and outcomes as
// one piece at a time, with each piece's attempts and pauses its own.

#include <algorithm>
#include <string>
#include <vector>

#include "transfer/parallel_download.h"
#include "transfer/transfer.h"
#include "unit/test_support.h"

namespace tuvelu::testing {
namespace {

using ::testing::ElementsAre;

// The limit handed to the run and the bound checked on it: four pieces may be in flight, and the
// batch is started with this number even when the package has fewer pieces.
constexpr int kSideBySide = 4;
// Piece n covers the bytes from n * 524288 up to (n + 1) * 524288 - 1; the last piece may be
// shorter.
constexpr std::size_t kPiece = 524288;

class ParallelDownloadTest : public RunTest {
 protected:
  void SetUp() override { Serve(); }

  // Calls DownloadPackage directly, without the rest of the update run, so the recorded calls are
  // those of the download alone. A limit of 1 takes the path without a batch, although the batch
  // function is still supplied.
  bool Download(int parallel_pieces = kSideBySide) {
    Platform platform = fake.platform();
    RunContext run(platform, kServerBase);
    run.parallel = {parallel_pieces, &DownloadPiecesSideBySide};
    return DownloadPackage(run);
  }
  std::vector<std::string> PieceRanges() const { return GetRanges(fake.requests); }
  // Both ends are inclusive, as in an HTTP Range header: the first full piece is Range(0, 524287),
  // which gives "bytes=0-524287".
  static std::string Range(std::size_t first, std::size_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  }
};

TEST_F(ParallelDownloadTest, FetchesTheSamePiecesAsOneAtATimeWithAtMostFourInFlight) {
  // The sizes sit on the piece boundaries: kPiece + 1 needs a second range of one byte,
  // 524288-524288, and nine pieces are more than can be in flight together.
  for (const std::size_t size : {std::size_t{1}, kPiece, kPiece + 1, 3 * kPiece + 5, 9 * kPiece}) {
    // A fresh fake drops the requests and calls recorded for the previous size, which would upset
    // the counts below; Serve() then has to be called again as in SetUp().
    fake = FakePlatform();
    Serve();
    server.package = PatternBytes(size);
    ASSERT_TRUE(Download()) << size;
    std::vector<std::string> expected;
    // The end is capped at the package's last byte: for 3 * kPiece + 5 the fourth range is
    // 1572864-1572868, five bytes.
    for (std::size_t first = 0; first < size; first += kPiece) {
      expected.push_back(Range(first, std::min(first + kPiece, size) - 1));
    }
    EXPECT_EQ(PieceRanges(), expected) << size;
    for (const HttpRequest& request : fake.requests) {
      // The pieces' connections stay open for the next piece; the probe's
      // ends with it, as every request of one piece at a time does.
      const auto connection = std::find_if(request.headers.begin(), request.headers.end(),
                                           [](const HttpHeader& h) { return h.name == "Connection"; });
      ASSERT_NE(connection, request.headers.end());
      EXPECT_EQ(connection->value, request.method == "GET" ? "keep-alive" : "close") << request.method;
      if (request.method != "GET") continue;
      const std::string range = RangeOf(request);
      // "bytes=" takes six characters, so the first offset has dash - 6 digits. For
      // "bytes=524288-1048575" the dash is at 12 and the body limit must be 1048575 - 524288 + 1 =
      // 524288, exactly the piece.
      const std::size_t dash = range.find('-');
      EXPECT_EQ(request.body_limit, std::stoul(range.substr(dash + 1)) - std::stoul(range.substr(6, dash - 6)) + 1);
      EXPECT_EQ(CacheValueOf(request.url), CacheValueOf(fake.requests.front().url));
    }
    EXPECT_EQ(fake.FileText("update.zip"), server.package) << size;
    // The most in flight is the smaller of pieces and limit: 1 for one byte, 2 for kPiece + 1, 4
    // for nine pieces.
    EXPECT_EQ(fake.batch_most_in_flight, std::min<std::size_t>(expected.size(), kSideBySide)) << size;
    EXPECT_EQ(fake.CallsStartingWith("Http.StartBatch"),
              std::vector<std::string>{"Http.StartBatch " + std::to_string(kSideBySide)});
    // Pieces can finish out of order, so they are written at their offsets; appending would store
    // them in order of arrival.
    EXPECT_TRUE(fake.CallsStartingWith("Files.Append").empty()) << size;
    EXPECT_EQ(fake.open_files, 0);
    // The bar moves by the bytes received, once a piece, each time repainted
    // and the messages pumped; no pause when nothing fails.
    const std::vector<std::string> values = fake.CallsStartingWith("Window.SetProgressValue");
    ASSERT_EQ(values.size(), expected.size()) << size;
    EXPECT_EQ(values.back(), "Window.SetProgressValue " + std::to_string(size));
    for (std::size_t i = 0; i < fake.calls.size(); ++i) {
      if (!fake.calls[i].starts_with("Window.SetProgressValue")) continue;
      std::vector<std::string> until_pump;
      // Gathers what happens between a progress value and the next message pump. The exact match
      // below also rules out extra calls in between.
      for (std::size_t j = i + 1; j < fake.calls.size() && fake.calls[j] != "Ui.PumpMessages"; ++j) {
        until_pump.push_back(fake.calls[j]);
      }
      EXPECT_THAT(until_pump, ElementsAre("Window.SetProgressText ", "Window.RefreshProgress",
                                          "Window.RefreshWindow"));
    }
    EXPECT_EQ(fake.slept_ms, 0);
  }
}

// The sequential path appends instead, once for each of the three pieces, which is sound because
// they arrive in file order.
TEST_F(ParallelDownloadTest, OnePieceAtATimeNeverStartsABatch) {
  server.package = PatternBytes(3 * kPiece);
  ASSERT_TRUE(Download(1));
  EXPECT_TRUE(fake.CallsStartingWith("Http.StartBatch").empty());
  EXPECT_TRUE(fake.CallsStartingWith("Files.WriteAt").empty());
  EXPECT_EQ(fake.CallsStartingWith("Files.Append").size(), 3u);
}

TEST_F(ParallelDownloadTest, AFailedAttemptPausesOnlyItsOwnPiece) {
  server.package = PatternBytes(6 * kPiece);
  bool failed = false;
  server.fault = [&](const HttpRequest& request, int) -> std::optional<HttpResponse> {
    // The flag makes the fault strike once; the retry asks for the same range and, with no answer
    // returned here, gets the server's own.
    if (RangeOf(request) == Range(kPiece, 2 * kPiece - 1) && !failed) {
      failed = true;
      throw SystemError(12002, "timed out");
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Download());
  EXPECT_EQ(fake.FileText("update.zip"), server.package);
  // The second piece's retry waits 5 s in the batch; the pieces after it
  // go on meanwhile, and the run itself never sleeps.
  EXPECT_THAT(PieceRanges(),
              ElementsAre(Range(0, kPiece - 1), Range(kPiece, 2 * kPiece - 1), Range(2 * kPiece, 3 * kPiece - 1),
                          Range(3 * kPiece, 4 * kPiece - 1), Range(4 * kPiece, 5 * kPiece - 1),
                          Range(5 * kPiece, 6 * kPiece - 1), Range(kPiece, 2 * kPiece - 1)));
  // An entry holds a number, the delay in milliseconds and the range. The number counts starts,
  // not pieces: the second piece's retry is start 5. It is queued before the sixth piece but its
  // request goes out after it, because of the delay.
  EXPECT_EQ(fake.batch_calls.at(4), "Start 4 0 " + Range(4 * kPiece, 5 * kPiece - 1));
  EXPECT_EQ(fake.batch_calls.at(5), "Start 5 5000 " + Range(kPiece, 2 * kPiece - 1));
  EXPECT_EQ(fake.CallsStartingWith("Window.SetStatusText Tuvel - Reintentando descarga").size(), 1u);
  EXPECT_EQ(fake.slept_ms, 0);
}

TEST_F(ParallelDownloadTest, APieceThatFailsItsThreeAttemptsFailsTheDownload) {
  server.package = PatternBytes(6 * kPiece);
  server.fault = [&](const HttpRequest& request, int) -> std::optional<HttpResponse> {
    if (RangeOf(request) == Range(2 * kPiece, 3 * kPiece - 1)) return Answer(503, "busy");
    return std::nullopt;
  };
  EXPECT_FALSE(Download());
  std::vector<std::string> third;
  // "Start " is six characters, so searching for a blank from index 6 skips the start number,
  // which depends on the other pieces, and keeps the delay and the range.
  for (const std::string& call : fake.batch_calls) {
    if (call.ends_with(Range(2 * kPiece, 3 * kPiece - 1))) third.push_back(call.substr(call.find(' ', 6)));
  }
  EXPECT_THAT(third, ElementsAre(" 0 " + Range(2 * kPiece, 3 * kPiece - 1),
                                 " 5000 " + Range(2 * kPiece, 3 * kPiece - 1),
                                 " 10000 " + Range(2 * kPiece, 3 * kPiece - 1)));
  // The retry status appears after each of the three failures, the last one included, although
  // only two further attempts follow.
  EXPECT_EQ(fake.CallsStartingWith("Window.SetStatusText Tuvel - Reintentando descarga").size(), 3u);
  EXPECT_EQ(fake.open_files, 0);
  EXPECT_EQ(fake.calls.back(), "Files.Close " + fake.Path("update.zip"));
  // Only whole good pieces were written, each at its own offset.
  const std::string written = fake.FileText("update.zip");
  for (const std::string& call : fake.CallsStartingWith("Files.WriteAt")) {
    // The offset is the last field but one, hence the two searches from the end; stoul skips the
    // leading blank and stops at the next one.
    const std::size_t offset = std::stoul(call.substr(call.rfind(' ', call.rfind(' ') - 1)));
    EXPECT_NE(offset, 2 * kPiece);
    EXPECT_EQ(written.substr(offset, kPiece), server.package.substr(offset, kPiece));
  }
}

TEST_F(ParallelDownloadTest, AShortPieceIsContinuedFromWhereItEnds) {
  server.package = PatternBytes(2 * kPiece);
  server.fault = [&](const HttpRequest& request, int) -> std::optional<HttpResponse> {
    // Only the full first range is cut to 300000 bytes. The continuation asks for 300000-524287, a
    // different range, so the fault leaves it alone and the piece completes.
    if (RangeOf(request) == Range(0, kPiece - 1)) return Answer(206, server.package.substr(0, 300000));
    return std::nullopt;
  };
  ASSERT_TRUE(Download());
  EXPECT_THAT(PieceRanges(), ElementsAre(Range(0, kPiece - 1), Range(kPiece, 2 * kPiece - 1),
                                         Range(300000, kPiece - 1)));
  EXPECT_EQ(fake.FileText("update.zip"), server.package);
}

TEST_F(ParallelDownloadTest, PieceAnswersThatFailEveryAttemptFailTheDownload) {
  struct Case {
    const char* name;
    std::int32_t status;
    std::optional<std::string> content_range;  // for the third piece
    bool longer;
  };
  // The package is 4 * 524288 = 2097152 bytes and the third piece is 1048576-1572863. One case has
  // the right total with a wrong offset, the next the right offset with a wrong total.
  const Case cases[] = {
      {"200 to a ranged request", 200, std::nullopt, true},
      {"another offset", 206, "bytes 0-524287/2097152", false},
      {"package replaced since the probe", 206, "bytes 1048576-1572863/3000000", false},
      {"no byte", 206, std::nullopt, false},
  };
  for (const Case& c : cases) {
    fake = FakePlatform();
    Serve();
    server.package = PatternBytes(4 * kPiece);
    server.fault = [&](const HttpRequest& request, int) -> std::optional<HttpResponse> {
      if (RangeOf(request) != Range(2 * kPiece, 3 * kPiece - 1)) return std::nullopt;
      // The two Content-Range cases get a body of exactly one piece, so the header is the sole
      // ground for refusing them.
      HttpResponse answer = Answer(c.status, c.longer ? server.package : c.content_range ? PatternBytes(kPiece) : "");
      answer.content_range = c.content_range;
      return answer;
    };
    EXPECT_FALSE(Download()) << c.name;
    const std::vector<std::string> ranges = PieceRanges();
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), Range(2 * kPiece, 3 * kPiece - 1)), 3) << c.name;
    EXPECT_LE(fake.batch_most_in_flight, std::size_t{kSideBySide});
    for (const std::string& call : fake.CallsStartingWith("Files.WriteAt")) {
      // The blanks on both sides make 1048576 match as a whole field and not as part of a longer
      // number.
      EXPECT_EQ(call.find(" " + std::to_string(2 * kPiece) + " "), std::string::npos) << c.name << call;
    }
  }
}

}  // namespace
}  // namespace tuvelu::testing
