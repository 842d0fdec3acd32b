// Sends one request through the POSIX backend's HTTP client with the update
// profile, for the tests of the client against real servers.
//
//   tuvelu_http_probe [--body-out FILE] [--body-limit BYTES] [--times N] [--timeouts MS]
//                     [--clock-step MS] METHOD URL ["Name: value"]...
//
// Prints one JSON object per request on standard output: the response
// (arrived, status, content_length, content_range, body_length,
// body_over_limit) or the error (error_code, error). With --times the same
// client sends the request N times. Exit status 0 when the last request got
// a response, 1 for an error, 2 for a usage error. --timeouts sets the
// profile's four phase time-outs (resolve, connect, send, receive) to MS.
// --clock-step gives the client a monotonic clock of the probe's own that
// moves MS milliseconds each time it is read, whatever the machine's clocks
// do meanwhile.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "platform/posix/posix_http.h"
#include "platform/posix/posix_system.h"

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class SteppingClock final : public tuvelu::MonotonicClock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  std::chrono::milliseconds Elapsed() override { return now_ += step_; }

 private:
  std::chrono::milliseconds step_;
  std::chrono::milliseconds now_{0};
};

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  std::optional<std::chrono::milliseconds> clock_step;
  std::string body_out;
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();
  int times = 1;
  tuvelu::RequestProfile profile;
  for (; argc - next > 2 && std::strncmp(argv[next], "--", 2) == 0; next += 2) {
    if (std::strcmp(argv[next], "--body-out") == 0) {
      body_out = argv[next + 1];
    } else if (std::strcmp(argv[next], "--body-limit") == 0) {
      body_limit = std::strtoull(argv[next + 1], nullptr, 10);
    } else if (std::strcmp(argv[next], "--times") == 0) {
      times = std::atoi(argv[next + 1]);
    } else if (std::strcmp(argv[next], "--clock-step") == 0) {
      clock_step = std::chrono::milliseconds(std::strtoll(argv[next + 1], nullptr, 10));
    } else if (std::strcmp(argv[next], "--timeouts") == 0) {
      const std::chrono::milliseconds limit(std::strtoll(argv[next + 1], nullptr, 10));
      profile.resolve_timeout = profile.connect_timeout = limit;
      profile.send_timeout = profile.receive_timeout = limit;
    } else {
      break;
    }
  }
  if (argc - next < 2) {
    std::fprintf(stderr, "usage: %s [--body-out FILE] [--body-limit BYTES] [--times N] [--timeouts MS] [--clock-step MS] METHOD URL [\"Name: value\"]...\n",
                 argv[0]);
    return 2;
  }
  tuvelu::HttpRequest request{argv[next], argv[next + 1], {}, body_limit};
  for (int i = next + 2; i < argc; ++i) {
    std::string header = argv[i];
    std::size_t colon = header.find(':');
    if (colon == std::string::npos) return 2;
    std::size_t value = header.find_first_not_of(' ', colon + 1);
    request.headers.push_back({header.substr(0, colon), value == std::string::npos ? "" : header.substr(value)});
  }
  tuvelu::posix::PosixSystemServices system;
  std::optional<SteppingClock> stepping;
  if (clock_step) stepping.emplace(*clock_step);
  tuvelu::MonotonicClock& clock = stepping ? static_cast<tuvelu::MonotonicClock&>(*stepping) : system;
  std::optional<tuvelu::posix::CurlHttpClient> client;
  int status = 1;
  for (int round = 0; round < times; ++round) {
    try {
      if (!client) client.emplace(clock);
      tuvelu::HttpResponse response = client->Send(profile, request);
      if (!body_out.empty()) {
        std::ofstream(body_out, std::ios::binary)
            .write(reinterpret_cast<const char*>(response.body.data()),
                   static_cast<std::streamsize>(response.body.size()));
      }
      std::printf(
          "{\"arrived\": %s, \"status\": %d, \"content_length\": %s, \"content_range\": %s, "
          "\"body_length\": %zu, \"body_over_limit\": %s}\n",
          response.response_arrived ? "true" : "false", static_cast<int>(response.status),
          response.content_length ? Quoted(*response.content_length).c_str() : "null",
          response.content_range ? Quoted(*response.content_range).c_str() : "null", response.body.size(),
          response.body_over_limit ? "true" : "false");
      status = 0;
    } catch (const tuvelu::SystemError& error) {
      std::printf("{\"error_code\": %ld, \"error\": %s}\n", error.code(), Quoted(error.what()).c_str());
      status = 1;
    }
    std::fflush(stdout);
  }
  return status;
}
