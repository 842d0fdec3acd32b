#pragma once

// An in-memory platform for the core's tests: records every call in order,
// serves scripted HTTP answers, holds an application directory in memory and
// advances a virtual clock on Sleep.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/zip_reader.h"
#include "platform/posix/posix_crypto.h"
#include "platform/services.h"

namespace tuvelu::testing {

// Windows-1252, the ANSI code page of Western European Windows, to UTF-8.
std::string DecodeWindows1252(std::string_view bytes);

struct ShownMessage {
  std::string text;
  MessageIcon icon;
  std::string caption;
};

class FakePlatform final : public HttpClient,
                           public FileSystem,
                           public ProcessLauncher,
                           public SystemServices,
                           public MonotonicClock,
                           public Dialogs,
                           public UiServices,
                           public WindowSurface {
 public:
  FakePlatform();

  Platform platform() { return platform_with_files(*this); }
  Platform platform_with_files(FileSystem& files) {
    return {*this, files, *this, *this, *this, *this, *this, crypto};
  }

  // ---- what happened
  std::vector<std::string> calls;
  std::vector<HttpRequest> requests;
  std::vector<ShownMessage> messages;
  std::vector<Command> commands;
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
  std::int64_t slept_ms = 0;

  // A call whose record this returns true for raises SystemError(5) after
  // being recorded.
  std::function<bool(const std::string& call)> fail_when;

  // ---- HTTP: answers each request; may throw SystemError for a transport
  // failure. Unset: every request fails.
  std::function<HttpResponse(const HttpRequest&)> http;

  // ---- the in-memory file system, with Windows' rules: names compare
  // without regard to case over all of Unicode; a read-only, hidden or system
  // file cannot be created over, a read-only one not deleted; a link is
  // renamed and deleted itself; a running program can be renamed but neither
  // deleted nor written; a file another program holds open without sharing
  // can be neither opened, renamed nor deleted (opened for reading only when it
  // shares reading, as a scanner does), nor can a folder that holds it be
  // renamed. As the backends do, every
  // call refuses a path that passes through a link (a junction) on its way,
  // and List refuses a link: the refusals are kept in links_refused.
  std::string app_dir = "C:\\Archivos de programa\\Tuvel";
  char separator = '\\';
  struct Node {
    bool directory = false;  // also for a junction
    bool hidden = false;
    bool system = false;
    bool read_only = false;
    bool unreadable = false;
    bool link = false;
    std::string target;  // a link's full target path
    std::uint64_t inode = 0;  // which file this is, wherever its names are
    // Moves on every write, rename and attribute change, as a change time
    // does; a test that changes bytes by hand moves it as the system would.
    std::int64_t change_time = 0;
    std::int64_t write_time = 0;  // moves on every write
    bool in_use = false;   // a running program
    bool locked = false;   // held open by another program, no sharing
    bool shares_reading = false;  // locked, but sharing reading: a scanner
    int absent_for_probes = 0;  // reported missing for this many more probes
    std::vector<std::uint8_t> bytes;
  };
  struct SameNameOrder {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, Node, SameNameOrder> nodes;  // by full path
  // A file renamed to this name is reported missing for this many probes.
  std::map<std::string, int> absent_after_rename;
  std::string Path(const std::string& name) const;
  Node& PutFile(const std::string& name, const std::string& content);
  Node& PutDirectory(const std::string& name);
  // A junction in the application directory that points at `target`, a full path.
  Node& PutJunction(const std::string& name, const std::string& target);
  // Every node under `directory` (a full path), by path relative to it, with
  // "<dir>" for a directory, "<link> TARGET" for a link, a file's text.
  std::map<std::string, std::string> Tree(const std::string& directory) const;
  bool HasFile(const std::string& name) const;
  std::vector<std::string> links_refused;
  // Short (8.3) names, as a volume that makes them has them: a full path ->
  // the full path of the file whose second name it is. Every call on the
  // short name reaches that file while it stands there and no entry has the
  // short name as its own; List never shows a short name.
  std::map<std::string, std::string, SameNameOrder> short_names;

  // ---- power cuts. After MakeDurable, the fake keeps, beside what the
  // system shows, what the disk holds, under one of the two models the
  // installation is built for (FileSystem): a file's data reaches the disk
  // when it is flushed, on both; names follow the model.
  //  - kPosixStrict: a name created, removed or renamed reaches the disk when
  //    its folder is flushed (FlushDirectory, which RenameDurably does for
  //    both folders of its rename); until then each such change of a folder
  //    may or may not have reached it, in any combination. A folder whose own
  //    entry is not on the disk loses what it holds, flushed or not.
  //  - kWindowsOrdered: changes to names are kept in the order they were
  //    made, and a cut keeps some first of those since the last folder flush
  //    (a rename may be lost, never reordered).
  // CrashStates says how many states a cut now can leave; CutPower(state)
  // makes one of them all there is (0: every change since the last flush
  // lost): unflushed data lost (or zero-filled), running programs and held
  // files gone with the reboot.
  enum class Durability { kPosixStrict, kWindowsOrdered };
  Durability durability = Durability::kPosixStrict;
  void MakeDurable();
  std::uint64_t CrashStates() const;
  void CutPower(std::uint64_t state = 0);
  bool zero_fill_lost_data = false;
  // Raises PowerCut after recording a call it returns true for.
  std::function<bool(const std::string& call)> cut_when;
  std::string FileText(const std::string& name) const;
  int open_files = 0;

  // ---- cryptography: the same on every system, so the real one
  posix::OpensslVerifier crypto;

  // ---- system
  LocalDateTime now{2026, 12, 16, 10, 30, 15, 250};
  bool another_instance = false;
  std::string decimal_separator = ".";
  // Whether a started command has ended when the run waits for it.
  bool started_commands_end = true;
  // The system's OEM code page, as DecodeOemText applies it.
  std::function<std::string(std::string_view)> oem_code_page = DecodeCodePage437;
  // The system's ANSI code page, as DecodeAnsiText applies it: every byte
  // from 0x80 on becomes a different UTF-8 sequence, so a skipped decode shows.
  std::function<std::string(std::string_view)> ansi_code_page = DecodeWindows1252;

  // ---- user interface
  bool init_common_controls_ex_missing = false;
  std::optional<CompositionAnswer> composition = CompositionAnswer{0, true};  // nullopt: missing
  bool remote_session = false;
  std::optional<OsVersionAnswer> os_version = OsVersionAnswer{0, 22631};      // nullopt: missing
  bool busy_cursor = false;

  // ---- the window as the surface holds it
  struct Surface {
    WindowLayout layout;
    bool shown = false;
    std::string status_text;
    int status_top = 0;
    bool progress_visible = false;
    std::int32_t progress_range = 0;
    std::int32_t progress_value = 0;
    std::string progress_text;
  };
  std::optional<Surface> surface;
  std::uint32_t class_style = 0x8;
  int windows_created = 0;

  // Requests side by side (StartBatch): each is answered by Send, in the
  // order their delays run out on a virtual clock of the batch's own (the
  // start order among equals), one per WaitForOne. What each Start asked for,
  // as "Start TAG DELAY_MS RANGE" in batch_calls, and the most requests that
  // were in flight at once.
  std::vector<std::string> batch_calls;
  std::size_t batch_most_in_flight = 0;

  // HttpClient
  HttpResponse Send(const RequestProfile& profile, const HttpRequest& request) override;
  std::unique_ptr<HttpBatch> StartBatch(std::size_t most_in_flight) override;
  // FileSystem
  FileAttributes Attributes(const std::string& path) override;
  std::unique_ptr<ReadableFile> OpenRead(const std::string& path) override;
  std::unique_ptr<WritableFile> OpenWrite(const std::string& path) override;
  std::unique_ptr<WritableFile> CreateNew(const std::string& path) override;
  std::unique_ptr<WritableFile> OpenToContinue(const std::string& path) override;
  void Remove(const std::string& path) override;
  void Rename(const std::string& from, const std::string& to) override;
  void MakeDirectory(const std::string& path) override;
  void RemoveEmptyDirectory(const std::string& path) override;
  std::vector<std::string> List(const std::string& directory) override;
  void RemoveTree(const std::string& path) override;
  void CheckMovable(const std::string& path) override;
  void FlushFile(const std::string& path) override;
  void FlushDirectory(const std::string& path) override;
  std::optional<FileIdentity> Identity(const std::string& path) override;
  bool identity_unavailable = false;  // as on a system that cannot tell it
  void RenameDurably(const std::string& from, const std::string& to) override;
  void Hide(const std::string& path) override;
  void CopyMode(const std::string& from, const std::string& to) override;
  // ProcessLauncher
  std::unique_ptr<StartedProcess> Start(const Command& command) override;
  // SystemServices
  std::string ApplicationDirectory() override;
  char PathSeparator() override { return separator; }
  bool ClaimSingleInstance() override;
  LocalDateTime Now() override;
  void Sleep(std::chrono::milliseconds duration) override;
  // MonotonicClock: the virtual time that Sleep advances, whatever `now` says.
  std::chrono::milliseconds Elapsed() override { return std::chrono::milliseconds(slept_ms); }
  std::string DecimalSeparator() override { return decimal_separator; }
  std::string DecodeAnsiText(std::string_view bytes) override { return ansi_code_page(bytes); }
  std::string DecodeOemText(std::string_view bytes) override { return oem_code_page(bytes); }
  // Dialogs
  void ShowMessage(const std::string& text, MessageIcon icon, const std::string& caption) override;
  // UiServices
  void InitCommonControlsEx(const CommonControlsRequest& request) override;
  void InitCommonControls() override;
  void PumpMessages() override;
  void SetBusyCursor(bool busy) override;
  CompositionAnswer DwmIsCompositionEnabled() override;
  bool IsRemoteSession() override;
  OsVersionAnswer RtlGetVersion() override;
  // WindowSurface
  void Create(const WindowLayout& layout, PaintHandler& painter) override;
  void Destroy() override;
  void Show() override;
  void Focus() override;
  void SetStatusText(const std::string& text) override;
  void SetStatusTop(int twips) override;
  void SetProgressVisible(bool visible) override;
  void SetProgressRange(std::int32_t range_end) override;
  void SetProgressValue(std::int32_t value) override;
  void SetProgressText(const std::string& text) override;
  void ResetProgressMode() override;
  void RefreshProgress() override;
  void RefreshWindow() override;
  void SetRoundCornerPreference() override;
  std::uint32_t GetClassStyle() override;
  void SetClassStyle(std::uint32_t style) override;
  PixelSize ClientSize() override;
  void SetRoundRegion(int width, int height, int ellipse) override;

  void Record(std::string call);
  // A new change time, later than any before.
  std::int64_t Tick() { return static_cast<std::int64_t>(NewInode()); }

 private:
  Surface& Existing(const char* operation);
  Node& ExistingFile(const std::string& path);
  // The path, once none of its parent folders is a link; raises otherwise.
  std::string Resolve(const std::string& path);
  std::uint64_t NewInode() { return ++last_inode_; }
  using Namespace = std::map<std::string, Node, SameNameOrder>;
  // The folder's names, as they stand, reach the disk: all of them, or those
  // `chosen` picks.
  void SyncDirectory(const std::string& directory,
                     const std::function<bool(const std::string& path)>& chosen = nullptr);
  // Under kPosixStrict: every name whose entry on the disk is not what the
  // system shows, with its folder.
  std::vector<std::pair<std::string, std::string>> PendingNameChanges() const;
  // Under kWindowsOrdered: the names as they stood after each change since
  // the last folder flush.
  void Logged();
  std::vector<Namespace> ordered_log_;
  std::string ParentOf(const std::string& path) const { return path.substr(0, path.rfind(separator)); }
  bool Under(const std::string& path, const std::string& folder) const;
  std::optional<Namespace> durable_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> durable_content_;
  std::uint64_t last_inode_ = 0;
  void RequireParentDirectory(const std::string& path) const;
  std::vector<std::string> Children(const std::string& directory) const;
  PaintHandler* painter_ = nullptr;
};

// Thrown by the fake when cut_when chooses a call: like a process killed at
// that point, nothing of the run runs after it.
struct PowerCut {};

// An HTTP answer with a status and a body.
HttpResponse Answer(std::int32_t status, const std::string& body = {});

}  // namespace tuvelu::testing
