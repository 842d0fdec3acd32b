/*
 * Judges whether a version string can be published, compares versions by their numbers, and makes
 * text fit to show. OrderDisagreement sets the numeric order of CompareAsNumbers against the text
 * order of SortsAfter and words a message where they conflict. VersionsAfter proposes versions
 * that follow a given one. Quoted escapes down to printable ASCII, while Printable keeps line
 * feeds and well-formed UTF-8.
 */
#include "release/version_text.h"

#include <cstdio>

#include "vocabulary/version_order.h"

namespace tuvelu::release {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

// Returns the first problem found, or an empty string for a usable version. The order decides the
// wording: a byte-order mark would otherwise be reported as a character outside ASCII.
std::string VersionProblem(std::string_view version) {
  if (version.empty()) return "it is empty";
  if (version.starts_with("\xEF\xBB\xBF") || version.starts_with("\xFF\xFE") ||
      version.starts_with("\xFE\xFF")) {
    return "it starts with a byte-order mark";
  }
  if (version.find_first_of("\r\n") != std::string_view::npos) return "it holds a line break";
  if (IsBlank(version.front()) || IsBlank(version.back())) return "it starts or ends with a blank";
  for (const char c : version) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7F) return "it holds a control character";
    if (code >= 0x80) {
      return "it holds a character outside ASCII, which Windows clients read back from their "
             "ver.info in their own code page";
    }
  }
  return {};
}

int CompareAsNumbers(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t end_a = i;
      std::size_t end_b = j;
      while (end_a < a.size() && IsDigit(a[end_a])) ++end_a;
      while (end_b < b.size() && IsDigit(b[end_b])) ++end_b;
      std::string_view run_a = a.substr(i, end_a - i);
      std::string_view run_b = b.substr(j, end_b - j);
      while (run_a.size() > 1 && run_a.front() == '0') run_a.remove_prefix(1);
      while (run_b.size() > 1 && run_b.front() == '0') run_b.remove_prefix(1);
      // With leading zeros gone, a longer run is the larger number; only runs of equal length can
      // be compared digit by digit.
      if (run_a.size() != run_b.size()) return run_a.size() < run_b.size() ? -1 : 1;
      if (const int order = run_a.compare(run_b); order != 0) return order < 0 ? -1 : 1;
      i = end_a;
      j = end_b;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // When one text runs out first it is the older: 1.2 comes before 1.2.1.
  if (i == a.size() && j == b.size()) return 0;
  return i == a.size() ? -1 : 1;
}

std::string OrderDisagreement(std::string_view offered, std::string_view installed) {
  if (installed.empty()) return {};
  const bool by_text = SortsAfter(offered, installed);
  const int by_number = CompareAsNumbers(offered, installed);
  if (by_text && by_number < 0) {
    return "read as numbers, " + Quoted(offered) + " is older than " + Quoted(installed) +
           ", but clients compare versions as text, where it sorts after it";
  }
  if (!by_text && by_number > 0) {
    return "read as numbers, " + Quoted(offered) + " is newer than " + Quoted(installed) +
           ", but clients compare versions as text, character by character, where it does not "
           "sort after it; write versions so that text order is release order (1.09 before "
           "1.10, or dates)";
  }
  return {};
}

// Always offers the previous version with .1 appended, and a raised first number only if that
// sorts after it. 1.9 gives 1.9.1 or 2.0; 9.5 would give 10.0, which sorts before it as text, so
// only 9.5.1 remains.
std::string VersionsAfter(std::string_view previous) {
  std::string suggestions = Quoted(std::string(previous) + ".1");
  const std::size_t first = std::string_view(previous).find_first_of("0123456789");
  if (first == std::string_view::npos) return suggestions;
  std::size_t end = first;
  while (end < previous.size() && IsDigit(previous[end])) ++end;
  std::string raised(previous.substr(0, end));
  std::size_t digit = end;
  while (digit > first && raised[digit - 1] == '9') raised[--digit] = '0';
  // The number was all nines and is now all zeros, so it needs a leading 1: 99 became 00 and turns
  // into 100.
  if (digit == first) {
    raised = raised.substr(0, first) + '1' + raised.substr(first);
  } else {
    ++raised[digit - 1];
  }
  for (std::size_t i = end; i < previous.size(); ++i) raised += IsDigit(previous[i]) ? '0' : previous[i];
  if (SortsAfter(raised, previous)) suggestions += " or " + Quoted(raised);
  return suggestions;
}

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '"' || c == '\\') {
      // Escaping the backslash too keeps a literal \n in the text distinct from a real line feed.
      quoted += '\\';
      quoted += c;
    } else if (code < 0x20 || code >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", code);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string Printable(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  const auto escape = [&](unsigned char code) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", code);
    printable += escaped;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if ((lead < 0x20 && lead != '\n') || lead == 0x7F) {
        escape(lead);
      } else {
        printable += static_cast<char>(lead);
      }
      ++i;
      continue;
    }
    // Sequence length by lead byte; 0 marks continuation bytes and leads that UTF-8 never uses,
    // such as 0xC0 or 0xF5.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid && length >= 3) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      // Rejects overlong forms (after E0 and F0), surrogates (after ED) and code points above
      // U+10FFFF (after F4).
      valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F) &&
              !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);
    }
    // Only the lead is escaped and scanning resumes at the next byte, so E2 82 followed by A
    // prints as \xE2\x82A and the A survives.
    if (!valid) {
      escape(lead);
      ++i;
      continue;
    }
    printable.append(text.substr(i, length));
    i += length;
  }
  return printable;
}

}  // namespace tuvelu::release
