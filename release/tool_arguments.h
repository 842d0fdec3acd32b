#pragma once

// The command line of tuvelu-release: its usage and help texts, and how a
// subcommand's arguments are read.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/services.h"

namespace tuvelu::release {

// The exit status of every subcommand: a script tells the four apart.
inline constexpr int kExitSuccess = 0;    // made; the release is ready for the clients named
inline constexpr int kExitRefused = 1;    // pack or keygen refused; the release is not ready
inline constexpr int kExitUsage = 2;      // an argument that cannot be used; nothing was done
inline constexpr int kExitToolError = 3;  // the tool itself failed (a disk, a work folder)

inline constexpr char kPackUsage[] =
    "usage: tuvelu-release pack DIR --version V --out OUT [--previous P|DIR] [--sign KEY] [--verbose]\n";
inline constexpr char kCheckUsage[] =
    "usage: tuvelu-release check https://HOST[:PORT] [--release OUT] [--installed V ...] [--key PUB]\n"
    "                            [--highest H] [--parallel N] [--ca FILE] [--from DIR]\n";
inline constexpr char kKeygenUsage[] = "usage: tuvelu-release keygen OUT\n";
inline constexpr char kUsage[] =
    "usage: tuvelu-release pack DIR --version V --out OUT [--previous P|DIR] [--sign KEY] [--verbose]\n"
    "       tuvelu-release check https://HOST[:PORT] [--release OUT] [--installed V ...] [--key PUB]\n"
    "                            [--highest H] [--parallel N] [--ca FILE] [--from DIR]\n"
    "       tuvelu-release keygen OUT\n"
    "       tuvelu-release (pack | check | keygen) --help\n";

inline constexpr char kHelp[] =
    "tuvelu-release makes and checks releases of the Tuvel update installer.\n"
    "\n"
    "  pack   makes update.zip and ver.info from a folder of release files,\n"
    "         refusing anything that clients would refuse or choke on\n"
    "  check  checks a published release against the server the way clients\n"
    "         will meet it, with the updater's own code\n"
    "  keygen makes the publisher's key pair for signed packages\n"
    "\n"
    "Publishing an update: pack, upload OUT/update.zip and OUT/ver.info to\n"
    "/tuvel-setup/update/ on the update server, then check.\n"
    "\n";

inline constexpr char kPackHelp[] =
    "usage: tuvelu-release pack DIR --version V --out OUT [--previous P|DIR] [--sign KEY] [--verbose]\n"
    "\n"
    "Makes a release from the files of DIR (plain files at its top level, tuvel.exe\n"
    "among them). Writes OUT/update.zip, the package, and OUT/ver.info, the version\n"
    "V with no line break after it; OUT is made when missing, with the folders\n"
    "above it, and lies outside DIR. DIR, OUT and KEY may be links; links inside\n"
    "DIR are refused. Upload\n"
    "update.zip first, then ver.info, as they are, to /tuvel-setup/update/ on the\n"
    "update server. It prints one line of summary; --verbose lists every file.\n"
    "\n"
    "The package is deflated, marks every name with a character outside ASCII as\n"
    "UTF-8, records every entry's SHA-256 (for differential clients), and carries\n"
    "a ver.info holding V (DIR's own ver.info is used when its first line is V).\n"
    "The same files and V always give the same bytes.\n"
    "\n"
    "With --previous DIR, a folder holding the previous release's files as clients\n"
    "have them installed, it also says how many bytes of the new package a\n"
    "differential client with those files fetches, and how many entries it reuses.\n"
    "\n"
    "Refuses, with the reason, and writes nothing, when:\n"
    "  - V is empty, holds a line break, a byte-order mark, a control character or\n"
    "    a character outside ASCII, or starts or ends with a blank;\n"
    "  - --previous P is given (or a folder DIR whose ver.info starts with the line\n"
    "    P) and V does not sort after P as text, character by\n"
    "    character, which is how clients compare versions (1.10 sorts before 1.9;\n"
    "    the refusal names versions that do sort after P); a warning when text\n"
    "    order and a numeric reading disagree;\n"
    "  - DIR holds a folder, a link or anything else that is not a plain file, or\n"
    "    has no tuvel.exe;\n"
    "  - a name is not a valid Windows file name (a device name such as CON or\n"
    "    AUX, a character such as : * ? \" < > |, a trailing dot or blank), is one\n"
    "    of the installer's own (update.zip, .tuvelu-staging, .tuvelu-highest), or\n"
    "    two names are one file on Windows (they differ only in case);\n"
    "  - DIR's ver.info does not start with the line V;\n"
    "  - the package would be 2 GiB or more.\n"
    "\n"
    "With --sign KEY (the private key file of tuvelu-release keygen, or any PEM\n"
    "PKCS#8 P-256 key), the package carries the publisher's signature in its archive\n"
    "comment (signature version 2: the central directory with the entries' digests\n"
    "and the end record); updaters built with the matching public key\n"
    "(TUVELU_PACKAGE_PUBLIC_KEY) install only packages signed so.\n"
    "\n"
    "It ends with the check command that vouches for the clients of this release,\n"
    "the server given as $TUVELU_UPDATE_SERVER_BASE (%TUVELU_UPDATE_SERVER_BASE%\n"
    "on Windows): set that variable to the server base the updater is built with\n"
    "(https://HOST), and the command pastes as it is printed.\n"
    "\n"
    "Exit status: 0 made, 1 refused, 2 an argument that cannot be used (nothing\n"
    "done; one line names it), 3 the tool itself failed (a disk, say).\n";

inline constexpr char kCheckHelp[] =
    "usage: tuvelu-release check https://HOST[:PORT] [--release OUT] [--installed V ...] [--key PUB]\n"
    "                            [--highest H] [--parallel N] [--ca FILE] [--from DIR]\n"
    "\n"
    "Checks the release published on the update server the way clients will meet\n"
    "it, with the updater's own requests (TLS 1.2 only, the certificate verified\n"
    "against the system's trust store, the updater's headers), its own download\n"
    "and its own package checks. Each check is reported on its own line, with what\n"
    "to fix when it fails:\n"
    "\n"
    "  connection           HTTPS with TLS 1.2 and a certificate clients trust\n"
    "  version file         GET ver.info answers 200 with a body (up to three\n"
    "                       attempts, 5 s and 10 s apart, as clients make them)\n"
    "  version text         ver.info holds the version alone: no line break,\n"
    "                       byte-order mark or blanks around it, ASCII only\n"
    "  size probe           HEAD with Range: bytes=0- answers 206 with the\n"
    "                       package's Content-Length, under 2 GiB\n"
    "  ranged pieces        every piece of the download is a 206 with the right\n"
    "                       Content-Range (in three attempts, as clients retry);\n"
    "                       with --parallel N (2 to 99), with up to N pieces in\n"
    "                       flight at once, as clients built with\n"
    "                       TUVELU_PARALLEL_PIECES=N fetch them (a server whose\n"
    "                       rate limit refuses them fails here)\n"
    "  cache-busting query  the objects are served with the query clients of both\n"
    "                       kinds of locale send: the version was fetched with a\n"
    "                       decimal comma in ?avoidTheCaches=, the package with a\n"
    "                       point; where one form is refused, it is tried with the\n"
    "                       other, so that the report says which clients fail\n"
    "  package archive      the package passes every check the installer makes\n"
    "                       before it touches a file; non-ASCII names marked UTF-8\n"
    "  main program         the package carries tuvel.exe\n"
    "  package version      the package's ver.info starts with the served version\n"
    "  package signature    whether the package carries a signature; with --key\n"
    "                       PUB (the public key clients are built with), that it\n"
    "                       is signed with its private key\n"
    "  differential         what clients built for differential updates meet: every\n"
    "                       entry's SHA-256, the signature version (none, 1, 2), and\n"
    "                       the package's tail (its last 64 KiB) answered 206 with\n"
    "                       the right Content-Range; a gap is a warning, as those\n"
    "                       clients then download the whole package. With --from\n"
    "                       DIR (an application directory as a client has it): how\n"
    "                       many bytes such a client fetches, how many entries it\n"
    "                       reuses\n"
    "  release ver.info     with --release OUT (the folder pack wrote): the served\n"
    "  release update.zip   objects equal OUT/ver.info and OUT/update.zip, byte\n"
    "                       for byte\n"
    "  installed V          with --installed V (repeatable, or several V): a client\n"
    "                       at V is offered the update; a warning when the text\n"
    "                       order clients use and a numeric reading disagree\n"
    "  highest published    with --highest H (and --key): the highest version ever\n"
    "                       published; clients built with a key keep the highest\n"
    "                       version they installed and refuse a package that sorts\n"
    "                       before it\n"
    "\n"
    "Only the requests clients make are sent. The bytes are judged, not labels: a\n"
    "Content-Encoding on the release's own bytes is a warning (clients ask for no\n"
    "encoding and keep the bytes as they come), encoded bytes fail. A 429 or 503\n"
    "is reported as a rate limit. Clients speak HTTP/1.1 only.\n"
    "\n"
    "The last line sums up, naming the clients the check stood in for and those it\n"
    "cannot speak for. Without --key it speaks for clients built without a\n"
    "publisher's key only; with --key, for clients built with that key. Without\n"
    "--installed it speaks for clients at versions below the served one (the ones\n"
    "that are offered it).\n"
    "\n"
    "--ca FILE verifies the server's certificate against the authorities in the\n"
    "PEM file FILE instead of the system's store: for a staging server with a\n"
    "private authority. Clients trust only their system's store, so such a check\n"
    "is never ready for them (status 1). Linux only; on Windows the check uses\n"
    "Windows' own store, as clients do.\n"
    "\n"
    "A check that needs one that failed is reported as skipped. While the package\n"
    "downloads, a progress bar is shown on a terminal.\n"
    "\n"
    "Exit status: 0 ready for every client the last line names, 1 not ready, 2 an\n"
    "argument that cannot be used (nothing was sent; one line names it), 3 the\n"
    "tool itself failed.\n";

inline constexpr char kKeygenHelp[] =
    "usage: tuvelu-release keygen OUT\n"
    "\n"
    "Makes the publisher's ECDSA P-256 key pair for signed packages, in the folder\n"
    "OUT (made when missing), and never replaces a key:\n"
    "  OUT/publisher-private.pem  the private key (PEM PKCS#8), readable by you\n"
    "                             alone; it signs releases: tuvelu-release pack\n"
    "                             ... --sign OUT/publisher-private.pem\n"
    "  OUT/publisher-public.pem   the public key (PEM SubjectPublicKeyInfo), for\n"
    "                             the updater's build: cmake\n"
    "                             -DTUVELU_PACKAGE_PUBLIC_KEY=OUT/publisher-public.pem\n"
    "Both are read by openssl too. Keep the private key off the update server and\n"
    "out of the repository, with an offline copy: whoever holds it can publish\n"
    "code that every client runs.\n"
    "\n"
    "Exit status: 0 made, 1 refused (a key file exists), 2 an argument that cannot\n"
    "be used, 3 the tool itself failed.\n";

// An argument that cannot be used, found before any network or disk work;
// exit status 2, with one line naming it and the subcommand's usage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline bool IsHelp(const std::string& argument) { return argument == "--help" || argument == "-h"; }

// The options after a subcommand: positionals, and each option with the
// values that follow it.
struct ParsedArguments {
  std::vector<std::string> positionals;
  std::vector<std::pair<std::string, std::string>> options;
};

// `single` options take one value each and may be given once; the
// `repeatable` one takes every value up to the next option. Raises
// UsageError.
ParsedArguments Parse(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& single, const std::string& repeatable);

// The value of an option given once, or nullopt.
std::optional<std::string> Option(const ParsedArguments& parsed, const std::string& name);

// https://HOST or https://HOST:PORT, as clients are built with it; raises
// UsageError for anything else.
std::string ServerBase(std::string base);

// A path given on the command line that is itself a link (DIR, OUT, a key
// file) is followed to what it names: the publisher chose it. Any other path
// comes back as given. (Links inside a release folder are still refused.)
std::string FollowArgumentLink(FileSystem& files, const std::string& path);

// The text of a key or certificate file given to `option`, at most 64 KiB,
// read once; UsageError naming the option when it cannot be read.
std::string ReadArgumentFile(FileSystem& files, const std::string& option, const std::string& path);

// The DER PKCS#8 P-256 private key held in `text`, the file given to --sign;
// otherwise UsageError saying what the file is, with the openssl command that
// fixes it.
std::vector<std::uint8_t> SigningKey(const std::string& path, const std::string& text);

// The DER SubjectPublicKeyInfo of the P-256 public key held in `text`, the
// file given to --key; otherwise UsageError. Given the private key, it names
// publisher-public.pem beside it where that file exists.
std::vector<std::uint8_t> CheckingKey(FileSystem& files, const std::string& path,
                                      const std::string& text, char separator);

// publisher-public.pem beside a file named publisher-private.pem, where it
// exists; else "".
std::string PublicKeyBeside(FileSystem& files, const std::string& private_key_path, char separator);

// Whether the path `inner` is `outer` or lies inside it, compared as the
// system compares names (links given as arguments are followed beforehand).
bool IsInside(const std::string& inner, const std::string& outer, char separator);

}  // namespace tuvelu::release
