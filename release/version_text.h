#pragma once

#include <string>
#include <string_view>

namespace tuvelu::release {

// Why a text cannot be published as a version, or "" when it can. A client
// compares the remote body whole with the first line of its "ver.info", read
// in the system's ANSI code page; so the version is one line of printable
// ASCII without blanks at either end, or clients never find themselves up to
// date and install the package again at every start.
std::string VersionProblem(std::string_view version);

// The order of two versions read as numbers where they hold digits ("1.10"
// after "1.9"), and as text elsewhere: negative, 0 or positive.
int CompareAsNumbers(std::string_view a, std::string_view b);

// When the text order (which clients use) and the numeric reading disagree
// about `offered` against `installed`, a sentence that says so; else "".
std::string OrderDisagreement(std::string_view offered, std::string_view installed);

// Versions that sort after `previous` as text, for advice: the previous one
// with ".1" added, and, where it sorts after, its first number raised with
// every later digit 0 ("2.9" gives "2.9.1" and "3.0"); quoted, joined by "or".
std::string VersionsAfter(std::string_view previous);

// The text quoted for a report: printable ASCII as it is, anything else as
// an escape (\r, \n, \t, \xHH), between double quotes.
std::string Quoted(std::string_view text);

// Text fit for the console: valid UTF-8 kept, line feeds kept, every other
// control character and every byte that is not valid UTF-8 as \xHH.
std::string Printable(std::string_view text);

}  // namespace tuvelu::release
