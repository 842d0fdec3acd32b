#pragma once

// The operating-system services the update run asks for. The core decides
// everything a user or a server can observe; an implementation carries out one
// call at a time and raises SystemError when the call fails.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tuvelu {

// ---------------------------------------------------------------- HTTP

enum class SecureProtocols { kTls12Only };
enum class ProxySetting { kSystemDefault };
// Credentials go automatically only to intranet hosts; a client without
// automatic logon sends none.
enum class AutoLogonPolicy { kIntranetOnly };

struct RequestProfile {
  std::chrono::milliseconds resolve_timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds send_timeout{30000};
  std::chrono::milliseconds receive_timeout{30000};
  SecureProtocols secure_protocols = SecureProtocols::kTls12Only;
  ProxySetting proxy = ProxySetting::kSystemDefault;
  AutoLogonPolicy auto_logon = AutoLogonPolicy::kIntranetOnly;
  // A floor under the body's progress: once the headers are in, a request
  // fails when fewer than progress_floor_bytes arrive within
  // progress_floor_span (counted from the headers, then from each further
  // progress_floor_bytes). A server that trickles fails like a stalled one.
  std::size_t progress_floor_bytes = 1024;
  std::chrono::milliseconds progress_floor_span{30000};
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method;               // "GET" or "HEAD"
  std::string url;                  // sent exactly as given, never re-encoded
  std::vector<HttpHeader> headers;  // sent in this order
  // The most body bytes the client keeps. Once a body goes past it the client
  // stops receiving and closes the connection; the response then holds the
  // first body_limit bytes and body_over_limit is set.
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();
};

struct HttpResponse {
  bool response_arrived = false;
  std::int32_t status = 0;
  std::vector<std::uint8_t> body;  // at most the request's body_limit bytes
  bool body_over_limit = false;     // the server sent more; the rest was not read
  // The final response's header texts, where the server sent them.
  std::optional<std::string> content_length;
  std::optional<std::string> content_range;
  std::optional<std::string> content_encoding;
};

// How one request of a batch ended: its response, or the transport failure
// that Send would have raised.
struct HttpCompletion {
  std::uint64_t tag = 0;  // as given to Start
  std::optional<HttpResponse> response;
  long error_code = 0;  // set with error_text when there is no response
  std::string error_text;
};

// Requests in flight at the same time, each exactly as Send makes it (its own
// connection, the profile). The requests run while the caller waits in
// WaitForOne, and only there.
class HttpBatch {
 public:
  // Drops the outcome of every request still in flight: one waiting out its
  // delay never starts; one under way is ended, or (where the client cannot
  // end it) runs to its end within the profile's time-outs.
  virtual ~HttpBatch() = default;
  // Queues the request to begin once `delay` has passed; returns at once.
  virtual void Start(std::uint64_t tag, const RequestProfile& profile, HttpRequest request,
                     std::chrono::milliseconds delay) = 0;
  // Blocks until a request started and not yet reported has ended, and
  // reports it. Raises SystemError when nothing is in flight, or when the
  // batch itself breaks.
  virtual HttpCompletion WaitForOne() = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One request on its own connection. Any status is a response; a transport
  // failure (resolution, connection, handshake, time-out, broken transfer)
  // raises SystemError.
  virtual HttpResponse Send(const RequestProfile& profile, const HttpRequest& request) = 0;
  // A batch for at most `most_in_flight` requests in flight together; it
  // must end before the client. A client that cannot run requests side by
  // side raises SystemError.
  virtual std::unique_ptr<HttpBatch> StartBatch(std::size_t /*most_in_flight*/) {
    throw SystemError(50, "requests side by side are not supported");  // ERROR_NOT_SUPPORTED
  }
};

// ---------------------------------------------------------------- clock

// Time that only moves forward, whatever the user does to the date and time
// meanwhile: what spans of a run (the progress floor) are measured with.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Since an arbitrary start, fixed for the process.
  virtual std::chrono::milliseconds Elapsed() = 0;
};

// ---------------------------------------------------------------- files

struct FileAttributes {
  bool exists = false;
  bool directory = false;  // also set for a link to a directory (a junction)
  bool hidden = false;
  bool system = false;
  bool read_only = false;
  // A symbolic link, a junction or another entry that names a different one:
  // never a file to read or write through, nor a folder to descend into.
  bool link = false;
};

// Which file an entry is, and whether it changed: a file read and checked
// once can be known again by these without reading it a second time. The
// change time moves with every write and every change of the file's metadata
// (a rename included, on some systems) and cannot be set back by a program;
// the last write time moves with every write and not with a rename.
struct FileIdentity {
  std::uint64_t volume = 0;  // device (POSIX), volume serial number (Windows)
  std::uint64_t file = 0;    // inode (POSIX), file index (Windows)
  std::uint64_t size = 0;
  std::int64_t change_time = 0;  // in the system's own units
  std::int64_t write_time = 0;
  bool operator==(const FileIdentity&) const = default;
};

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual std::uint64_t Size() = 0;
  // Reads up to buffer.size() bytes at offset; fewer only at the end of file.
  virtual std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;  // closes, ignoring errors
  virtual void Append(std::span<const std::uint8_t> bytes) = 0;
  // Writes the bytes at `offset`, extending the file where they reach past
  // its end (a gap before them reads as zeros until written). A file is
  // written either by Append or by WriteAt, not both. A file that cannot
  // write at an offset raises SystemError.
  virtual void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    (void)offset;
    (void)bytes;
    throw SystemError(50, "positioned writes are not supported");  // ERROR_NOT_SUPPORTED
  }
  virtual void Close() = 0;
};

// Paths are full paths in the platform's own form (see PathSeparator). Every
// call acts on the entry its path names and never follows a link in that last
// component: the application directory may hold links that anyone who can
// write it has made, pointing anywhere. Below the folder a backend is confined
// to (the application directory, for the updater), no component of a path is
// followed through a link either, even one swapped in while the run goes on:
// such a path names nothing (Attributes) or the call raises. Names there meet
// files as Windows compares them (SameFileName).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual FileAttributes Attributes(const std::string& path) = 0;  // missing: exists == false
  // Both refuse a link.
  virtual std::unique_ptr<ReadableFile> OpenRead(const std::string& path) = 0;
  virtual std::unique_ptr<WritableFile> OpenWrite(const std::string& path) = 0;  // create or truncate
  // Creates a file under a name that names nothing yet; raises, touching
  // nothing, when it names an entry, by another case or (on Windows) as
  // another file's short name.
  virtual std::unique_ptr<WritableFile> CreateNew(const std::string& path) = 0;
  // Opens a file for writes at offsets, keeping what it holds (created when
  // missing): a download continued where an earlier one ended. Refuses a
  // link, and what OpenWrite refuses.
  virtual std::unique_ptr<WritableFile> OpenToContinue(const std::string& path) = 0;
  // A file, or a link of any kind (the link itself); never a directory.
  // Windows refuses a read-only file.
  virtual void Remove(const std::string& path) = 0;
  // The entry itself, a link staying a link; `to` must not exist.
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  virtual void MakeDirectory(const std::string& path) = 0;
  virtual void RemoveEmptyDirectory(const std::string& path) = 0;
  virtual std::vector<std::string> List(const std::string& directory) = 0;  // names only
  // Removes the entry: a file or a link by itself, a directory with all it
  // holds, whatever their attributes, never descending through a link. A
  // missing entry is no error. Goes on past a failure and raises the first.
  virtual void RemoveTree(const std::string& path) = 0;
  // Raises when the entry could not be renamed now: on Windows a file that
  // another program holds open without sharing its deletion.
  virtual void CheckMovable(const std::string& path) = 0;

  // Durability. Writes and renames may sit in the system's caches, and a
  // power cut drops what has not reached the disk. What the installation
  // relies on, and no more:
  //  - POSIX (the strict model): a file's data is on the disk once the file
  //    is flushed (fsync); a name created, removed or renamed in a folder is
  //    on the disk once that folder is flushed, and until then any of the
  //    folder's changes may or may not have reached it, in any combination.
  //    A folder's own entry is its parent's: what a folder holds is lost with
  //    it while its entry is not on the disk, however often it was flushed.
  //  - Windows (NTFS): a file's data is on the disk once FlushFileBuffers on
  //    the file returns. Changes to names go through the volume's metadata
  //    log in the order they were made: a power cut may lose the latest ones
  //    but never keeps a later one without every earlier one. Flushing a
  //    folder (FlushFileBuffers on a handle to it) writes that log out where
  //    the file system takes it as a barrier; where it does not, the order
  //    still holds and only the latest changes may be lost. MoveFileEx's
  //    write-through flag is for moves done as a copy and a delete and is
  //    not relied on.
  //
  // Puts what the file holds on the disk before it returns (a link is
  // refused, never followed).
  virtual void FlushFile(const std::string& path) = 0;
  // Puts the folder's names (what was created, removed or renamed in it) on
  // the disk before it returns, as far as the system offers it (see above).
  virtual void FlushDirectory(const std::string& path) = 0;
  // A rename, then a flush of the folder it lands in and of the one it left
  // (on Windows one flush, which writes out the volume's ordered log).
  virtual void RenameDurably(const std::string& from, const std::string& to) = 0;
  // The identity of the file at the path (a link is refused, never
  // followed); nullopt where the system cannot tell it.
  virtual std::optional<FileIdentity> Identity(const std::string& /*path*/) { return std::nullopt; }
  // Marks a folder as bookkeeping that is not the user's: hidden on Windows;
  // nothing where the system has no such mark.
  virtual void Hide(const std::string& path) = 0;
  // Gives the file `to` the permissions of the file `from` (the execute bit
  // included), so that a file that replaces another keeps what the system let
  // users do with it. Nothing where files carry no such mode (Windows, which
  // runs a file by its name): what this default does. Links are refused,
  // never followed.
  virtual void CopyMode(const std::string& /*from*/, const std::string& /*to*/) {}
};

// ---------------------------------------------------------------- processes

enum class WindowStyle { kHidden = 0, kNormalActivated = 1 };

// What a started command is for, so that a platform without the Windows
// commands can carry out the same intent.
enum class CommandPurpose { kFlushDnsCache, kStopMainProgram, kStartMainProgram };

struct Command {
  CommandPurpose purpose;
  std::string command_line;            // the full Windows command line
  std::string program;                 // the program alone: a name or a full path
  std::vector<std::string> arguments;  // the arguments alone, unquoted
  WindowStyle style;
};

// A process the run started. Dropping it lets the process run on.
class StartedProcess {
 public:
  virtual ~StartedProcess() = default;
  // Waits at most `limit` for the process to end; true when it has ended (or
  // was over when Start returned). Never raises.
  virtual bool WaitForExit(std::chrono::milliseconds limit) = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the command and returns at once; raises only when it cannot start.
  virtual std::unique_ptr<StartedProcess> Start(const Command& command) = 0;
};

// ---------------------------------------------------------------- system

struct LocalDateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

class SystemServices {
 public:
  virtual ~SystemServices() = default;
  // The directory of the running executable, without a separator added.
  virtual std::string ApplicationDirectory() = 0;
  virtual char PathSeparator() = 0;
  // False when another updater for the same application directory runs. The
  // claim lasts until the process ends.
  virtual bool ClaimSingleInstance() = 0;
  virtual LocalDateTime Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // The user's decimal separator, as their regional settings write numbers.
  virtual std::string DecimalSeparator() = 0;
  // Bytes of a text file in the system's ANSI code page, as UTF-8.
  virtual std::string DecodeAnsiText(std::string_view bytes) = 0;
  // Bytes of a ZIP entry name stored without the UTF-8 flag, in the system's
  // OEM code page, as UTF-8.
  virtual std::string DecodeOemText(std::string_view bytes) = 0;
};

// ---------------------------------------------------------------- dialogs

enum class MessageIcon { kError = 16, kWarning = 48 };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Modal, one OK button; returns when the user dismisses it.
  virtual void ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption) = 0;
};

// ---------------------------------------------------------------- user interface

struct CommonControlsRequest {
  std::uint32_t dwSize = 8;
  std::uint32_t dwICC = 0xFDFF;
};

struct CompositionAnswer {
  long result = 0;  // HRESULT; 0 is S_OK
  bool enabled = false;
};

struct OsVersionAnswer {
  long status = 0;  // NTSTATUS; 0 is success
  std::uint32_t build = 0;
};

class UiServices {
 public:
  virtual ~UiServices() = default;
  virtual void InitCommonControlsEx(const CommonControlsRequest& request) = 0;  // FunctionMissing
  virtual void InitCommonControls() = 0;
  // Dispatches every message already waiting, then returns.
  virtual void PumpMessages() = 0;
  // The busy pointer over every window of the process.
  virtual void SetBusyCursor(bool busy) = 0;
  virtual CompositionAnswer DwmIsCompositionEnabled() = 0;  // FunctionMissing
  virtual bool IsRemoteSession() = 0;
  virtual OsVersionAnswer RtlGetVersion() = 0;  // FunctionMissing
};

// ---------------------------------------------------------------- window

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

struct TwipsRect {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const TwipsRect&) const = default;
};

struct FontSpec {
  std::string face;
  double points = 0;
  int weight = 400;
  int charset = 0;
};

struct PixelSize {
  int width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Everything a new window is made with. Geometry in twips.
struct WindowLayout {
  std::string title;
  int client_width = 0, client_height = 0;
  Rgb background;
  TwipsRect status_rect;
  FontSpec status_font;
  std::string status_text;
  TwipsRect progress_rect;
  FontSpec progress_font;
  bool progress_visible = false;
  std::int32_t progress_range = 0;
  std::int32_t progress_value = 0;
  std::string progress_text;  // already filled in
};

// Drawing calls available while the window paints, in client pixels.
class FramePainter {
 public:
  virtual ~FramePainter() = default;
  virtual PixelSize ClientSize() = 0;
  virtual void SelectNullPen() = 0;  // keeps the pen it replaces
  virtual void RestorePen() = 0;
  // Creates a solid brush, selects it, draws RoundRect, restores the previous
  // brush and deletes the new one.
  virtual void FillRoundRect(int left, int top, int right, int bottom, int ellipse_width,
                             int ellipse_height, Rgb color) = 0;
};

class PaintHandler {
 public:
  virtual ~PaintHandler() = default;
  // Called on every paint, after the background is filled and before the
  // controls draw.
  virtual void OnPaint(FramePainter& painter) = 0;
};

class WindowSurface {
 public:
  virtual ~WindowSurface() = default;
  virtual void Create(const WindowLayout& layout, PaintHandler& painter) = 0;  // hidden
  virtual void Destroy() = 0;
  virtual void Show() = 0;  // visible, centred on the screen
  virtual void Focus() = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetStatusTop(int twips) = 0;
  virtual void SetProgressVisible(bool visible) = 0;
  virtual void SetProgressRange(std::int32_t range_end) = 0;
  virtual void SetProgressValue(std::int32_t value) = 0;
  virtual void SetProgressText(const std::string& text) = 0;
  virtual void ResetProgressMode() = 0;
  virtual void RefreshProgress() = 0;
  virtual void RefreshWindow() = 0;
  // Frame set-up.
  virtual void SetRoundCornerPreference() = 0;  // DwmSetWindowAttribute(33, 2); FunctionMissing
  virtual std::uint32_t GetClassStyle() = 0;
  virtual void SetClassStyle(std::uint32_t style) = 0;
  virtual PixelSize ClientSize() = 0;
  virtual void SetRoundRegion(int width, int height, int ellipse) = 0;
};

// ---------------------------------------------------------------- cryptography

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

class Sha256Hash {
 public:
  virtual ~Sha256Hash() = default;
  virtual void Update(std::span<const std::uint8_t> bytes) = 0;
  virtual Sha256Digest Finish() = 0;  // once, after the last Update
};

// SHA-256 and ECDSA P-256 verification, carried out by the system's own
// cryptography.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual std::unique_ptr<Sha256Hash> StartSha256() = 0;
  // Whether `signature`, a DER ECDSA-Sig-Value, signs `digest` under
  // `public_key`, the DER SubjectPublicKeyInfo of a P-256 key. A key that
  // cannot be used raises SystemError; a signature that does not verify, of
  // whatever shape, gives false.
  virtual bool VerifyDigest(std::span<const std::uint8_t> public_key, const Sha256Digest& digest,
                            std::span<const std::uint8_t> signature) = 0;
};

// ---------------------------------------------------------------- all of them

struct Platform {
  HttpClient& http;
  FileSystem& files;
  ProcessLauncher& processes;
  SystemServices& system;
  Dialogs& dialogs;
  UiServices& ui;
  WindowSurface& window;
  SignatureVerifier& crypto;
};

}  // namespace tuvelu
