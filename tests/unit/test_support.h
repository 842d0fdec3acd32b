#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/update_run.h"
#include "fake/fake_platform.h"

namespace tuvelu::testing {

inline constexpr char kServerBase[] = "https://updates.example";

// A ZIP archive built in memory: stored or deflated entries, names marked
// UTF-8 unless `legacy_name` (then the name's bytes go in unmarked).
struct TestEntry {
  std::string name;
  std::string content;
  bool deflate = false;
  bool legacy_name = false;
};
// With `digests`, each entry's SHA-256 in the central directory's digest
// field.
std::string BuildZip(const std::vector<TestEntry>& entries, bool digests = false);

// Serves the two objects the way the object store does, with an optional
// hook that may replace the answer to any request (or throw for a transport
// failure).
struct FakeUpdateServer {
  std::string version = "2.0";
  std::string package;
  std::function<std::optional<HttpResponse>(const HttpRequest&, int request_index)> fault;
  int request_count = 0;

  HttpResponse operator()(const HttpRequest& request);
};

// The query value of an object URL.
std::string CacheValueOf(const std::string& url);
std::string RangeOf(const HttpRequest& request);
// The Range header of every GET among the requests, in order.
std::vector<std::string> GetRanges(const std::vector<HttpRequest>& requests);
// `size` bytes of a fixed pattern that repeats only far apart.
std::string PatternBytes(std::size_t size);

// One run's world: the in-memory platform and the update server it reaches.
struct Scenario {
  Scenario() {
    fake.http = [this](const HttpRequest& request) { return server(request); };
  }
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  RunOutcome Run() {
    Platform platform = fake.platform();
    return UpdateRun(platform, kServerBase);
  }
  bool UpdateStarted() const { return !fake.CallsStartingWith("Start hidden taskkill").empty(); }

  FakePlatform fake;
  FakeUpdateServer server;
};

class RunTest : public ::testing::Test {
 protected:
  RunOutcome Run() {
    Platform platform = fake.platform();
    return UpdateRun(platform, kServerBase);
  }
  RunOutcome RunWithFiles(FileSystem& files) {
    Platform platform = fake.platform_with_files(files);
    return UpdateRun(platform, kServerBase);
  }
  void Serve() {
    fake.http = [this](const HttpRequest& request) { return server(request); };
  }

  FakePlatform fake;
  FakeUpdateServer server;
};

inline RunOutcome Failure(FailureKind kind) { return {RunEnd::kFailureExit, kind}; }
inline const RunOutcome kNormalEnd{RunEnd::kNormalEnd};

// A new, empty folder of this test's own under the system's temporary
// folder (mkdtemp), so that test runs side by side never share one.
std::filesystem::path MakeScratchDirectory(const std::string& prefix);

}  // namespace tuvelu::testing
