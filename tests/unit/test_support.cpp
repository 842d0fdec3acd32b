/*
 * Builds ZIP archives and package bytes in memory and answers HTTP requests for them, so that
 * tests can run without a real server. BuildZip fills two strings side by side, the entries' own
 * records and the central directory, and joins them at the end. FakeUpdateServer lets its fault
 * hook answer first, and otherwise picks the version text, the package or a slice of it from the
 * URL, the method and the Range header. RangeOf reads that header both for the server and for
 * GetRanges, which turns recorded requests into a list a test can compare.
 */
#include "unit/test_support.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_crypto.h"
#include "transfer/request_profile.h"

namespace tuvelu::testing {
namespace {

// Low byte first, the order ZIP uses. Bits above the sixteenth are dropped: 0x12345 is written as
// 45 23.
void Put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4B 03 04, the "PK" that opens a local
// header.
void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

std::string RawDeflate(const std::string& data) {
  z_stream stream{};
  // Negative window bits give a bare deflate stream. With the zlib header and trailer it would not
  // be valid data for ZIP method 8.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is asked for after the initialisation. A
  // buffer this large lets a single Z_FINISH call write everything.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string BuildZip(const std::vector<TestEntry>& entries, bool digests) {
  std::string archive;
  std::string directory;
  for (const TestEntry& entry : entries) {
    // Taken over the uncompressed content, also for deflated entries, as ZIP requires.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
              static_cast<uInt>(entry.content.size())));
    const std::string data = entry.deflate ? RawDeflate(entry.content) : entry.content;
    // Read before the local header is appended, so that the directory entry points at the header's
    // first byte.
    const auto offset = static_cast<std::uint32_t>(archive.size());
    const std::uint32_t method = entry.deflate ? 8 : 0;
    const std::uint32_t utf8_flag = entry.legacy_name ? 0 : 0x0800;
    Put32(archive, 0x04034b50);
    Put16(archive, 20);
    Put16(archive, utf8_flag);
    Put16(archive, method);
    Put32(archive, 0);
    Put32(archive, crc);
    Put32(archive, static_cast<std::uint32_t>(data.size()));
    Put32(archive, static_cast<std::uint32_t>(entry.content.size()));
    Put16(archive, static_cast<std::uint32_t>(entry.name.size()));
    Put16(archive, 0);
    archive += entry.name;
    archive += data;

    Put32(directory, 0x02014b50);
    Put16(directory, 20);
    Put16(directory, 20);
    Put16(directory, utf8_flag);
    Put16(directory, method);
    Put32(directory, 0);
    Put32(directory, crc);
    Put32(directory, static_cast<std::uint32_t>(data.size()));
    Put32(directory, static_cast<std::uint32_t>(entry.content.size()));
    Put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    // Length of the extra field: 4 bytes of id and size plus 32 of digest. It must match what is
    // appended below, or a reader would look for the next directory entry in the wrong place.
    Put16(directory, digests ? 4 + 32 : 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put32(directory, 0);
    Put32(directory, offset);
    directory += entry.name;
    if (digests) {
      posix::OpensslVerifier crypto;
      std::unique_ptr<Sha256Hash> hash = crypto.StartSha256();
      hash->Update(std::span(reinterpret_cast<const std::uint8_t*>(entry.content.data()), entry.content.size()));
      const Sha256Digest digest = hash->Finish();
      Put16(directory, 0x7574);
      Put16(directory, 32);
      directory.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
  }
  // Must be read before the directory is appended, since the end record has to say where the
  // directory starts.
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  Put32(archive, 0x06054b50);
  Put16(archive, 0);
  Put16(archive, 0);
  Put16(archive, static_cast<std::uint32_t>(entries.size()));
  Put16(archive, static_cast<std::uint32_t>(entries.size()));
  Put32(archive, static_cast<std::uint32_t>(directory.size()));
  Put32(archive, directory_offset);
  Put16(archive, 0);
  return archive;
}

std::string CacheValueOf(const std::string& url) {
  const std::string key = "?avoidTheCaches=";
  const std::size_t at = url.find(key);
  return at == std::string::npos ? std::string() : url.substr(at + key.size());
}

std::string RangeOf(const HttpRequest& request) {
  for (const HttpHeader& header : request.headers) {
    if (header.name == "Range") return header.value;
  }
  return {};
}

HttpResponse FakeUpdateServer::operator()(const HttpRequest& request) {
  // Counted before the hook runs, so the first request has index 0 and one whose hook throws still
  // counts.
  const int index = request_count++;
  if (fault) {
    if (std::optional<HttpResponse> replaced = fault(request, index)) return *replaced;
  }
  const std::string object = request.url.substr(0, request.url.find('?'));
  // Matches GET alone; a HEAD for the version object ends in the 404 below.
  if (object == std::string(kServerBase) + kVersionObjectPath && request.method == "GET") {
    return Answer(200, version);
  }
  if (object != std::string(kServerBase) + kPackageObjectPath) return Answer(404, "not found");
  const std::string range = RangeOf(request);
  if (request.method == "HEAD") {
    HttpResponse response = Answer(range.empty() ? 200 : 206);
    // The whole package's size, whatever range was asked for.
    response.content_length = std::to_string(package.size());
    return response;
  }
  if (range.rfind("bytes=", 0) != 0) return Answer(200, package);
  const std::size_t dash = range.find('-');
  const std::size_t start = std::stoul(range.substr(6, dash - 6));
  // Both ends must be written out here, because std::stoul throws on the empty end of "bytes=0-".
  // The end is inclusive, and substr clips it: "bytes=500-999" of a 600-byte package gives 100
  // bytes.
  const std::size_t end = std::stoul(range.substr(dash + 1));
  if (start >= package.size()) return Answer(416);
  return Answer(206, package.substr(start, end - start + 1));
}

std::filesystem::path MakeScratchDirectory(const std::string& prefix) {
  // mkdtemp replaces the six X in place, so the string has to be writable and afterwards holds the
  // real path.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  return pattern;
}

std::vector<std::string> GetRanges(const std::vector<HttpRequest>& requests) {
  std::vector<std::string> ranges;
  for (const HttpRequest& request : requests) {
    // A GET without a Range header adds an empty string, so the list's length is the number of
    // GETs.
    if (request.method == "GET") ranges.push_back(RangeOf(request));
  }
  return ranges;
}

// Each byte depends on its position alone, so a shorter pattern is the beginning of a longer one.
// Byte 7 is 917 + 1 = 918, cut to 150.
std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

}  // namespace tuvelu::testing
