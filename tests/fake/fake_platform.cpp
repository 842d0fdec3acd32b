/*
 * Simulates the system, network and window for tests, in memory: a map from paths to nodes is the
 * disk. Operations that a test may make fail go first through Record, which logs the call and can
 * throw an injected error or a power cut before anything changes. File operations then pass the
 * path to Resolve, which refuses links on the way, and judge the node's flags. After MakeDurable,
 * a second map of names and a table of contents by inode hold what has reached the disk; flushes
 * update them, and CutPower makes them the present state. Batched requests run through Send on a
 * clock of their own.
 */
#include "fake/fake_platform.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "package/entry_names.h"

namespace tuvelu::testing {
namespace {

// Holds the path, not the node: each access looks the file up again, so a reader sees later
// writes, and a file removed or renamed while open fails with error 2.
class FakeReadable final : public ReadableFile {
 public:
  FakeReadable(FakePlatform& fake, std::string path) : fake_(fake), path_(std::move(path)) {
    ++fake_.open_files;
  }
  ~FakeReadable() override {
    --fake_.open_files;
    try {
      // Logged directly rather than through Record, so that no injected failure or cut can be
      // thrown from a destructor. The catch covers the push itself running out of memory.
      fake_.calls.push_back("Files.Close " + path_);
    } catch (...) {
    }
  }
  std::uint64_t Size() override { return Bytes().size(); }
  // Reads may be short: with 10 bytes in the file, offset 8 and a buffer of 4, two bytes are
  // copied and 2 is returned. At or past the end the answer is 0, not an error.
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    const std::vector<std::uint8_t>& bytes = Bytes();
    if (offset >= bytes.size()) return 0;
    const std::size_t count = std::min<std::size_t>(buffer.size(), bytes.size() - offset);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, buffer.begin());
    return count;
  }

 private:
  const std::vector<std::uint8_t>& Bytes() {
    auto found = fake_.nodes.find(path_);
    if (found == fake_.nodes.end()) throw SystemError(2, "file gone: " + path_);
    // The file opens normally and fails only when its bytes or size are asked for, which lets a
    // test reach the error path in the middle of a read.
    if (found->second.unreadable) throw SystemError(30, "read fault: " + path_);
    return found->second.bytes;
  }
  FakePlatform& fake_;
  std::string path_;
};

class FakeWritable final : public WritableFile {
 public:
  FakeWritable(FakePlatform& fake, std::string path) : fake_(fake), path_(std::move(path)) {
    ++fake_.open_files;
  }
  ~FakeWritable() override {
    try {
      // Close may have run already; open_ keeps the count of open files from going down twice and
      // the close from being logged twice.
      if (open_) CloseNow();
    } catch (...) {
    }
  }
  void Append(std::span<const std::uint8_t> bytes) override {
    // Recorded before the node is touched, so an injected failure or cut leaves the content as it
    // was before this append.
    fake_.Record("Files.Append " + path_ + " " + std::to_string(bytes.size()));
    auto& node = fake_.nodes.at(path_);
    node.bytes.insert(node.bytes.end(), bytes.begin(), bytes.end());
    // A write moves both times, while Hide and Rename move the change time alone; Identity reports
    // the two separately.
    node.change_time = node.write_time = fake_.Tick();
  }
  void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    fake_.Record("Files.WriteAt " + path_ + " " + std::to_string(offset) + " " + std::to_string(bytes.size()));
    auto& node = fake_.nodes.at(path_);
    auto& content = node.bytes;
    // Grows the file when the write ends past its end, and never shortens it. With 4 bytes
    // present, 2 bytes written at offset 6 give 8 bytes, of which bytes 4 and 5 are zero.
    if (content.size() < offset + bytes.size()) content.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
    node.change_time = node.write_time = fake_.Tick();
  }
  void Close() override {
    if (open_) CloseNow();
  }

 private:
  // Shared by Close and the destructor, both of which check open_ first. The log is written
  // directly, so a close cannot be made to fail.
  void CloseNow() {
    open_ = false;
    --fake_.open_files;
    fake_.calls.push_back("Files.Close " + path_);
  }
  FakePlatform& fake_;
  std::string path_;
  bool open_ = true;
};

std::string Flag(bool value) { return value ? "1" : "0"; }

}  // namespace

// Builds a response that counts as arrived; fields other than status and body keep their defaults.
HttpResponse Answer(std::int32_t status, const std::string& body) {
  HttpResponse response;
  response.response_arrived = true;
  response.status = status;
  response.body.assign(body.begin(), body.end());
  return response;
}

// The application folder must exist from the start, or RequireParentDirectory would refuse the
// first file put into it by an operation.
FakePlatform::FakePlatform() { nodes[app_dir].directory = true; }

// The call is logged even when it then fails, so a test can see the attempt. The cut is asked
// before the failure: where both hooks match, PowerCut is thrown. Callers run this before they
// change state, so that a cut at a call means the call had no effect.
void FakePlatform::Record(std::string call) {
  calls.push_back(call);
  if (cut_when && cut_when(call)) throw PowerCut{};
  if (fail_when && fail_when(call)) throw SystemError(5, "injected failure: " + call);
}

std::vector<std::string> FakePlatform::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& call : calls) {
    if (call.rfind(prefix, 0) == 0) found.push_back(call);
  }
  return found;
}

std::string FakePlatform::Path(const std::string& name) const {
  // A folder that already ends in the separator, such as a drive root, gets no second one: "C:\"
  // and "a.txt" give "C:\a.txt". app_dir must not be empty.
  return app_dir + (app_dir.back() == separator ? "" : std::string(1, separator)) + name;
}

// Sets the scene for a test: nothing is recorded, no hook is asked and the parent folder is not
// checked. An existing node is replaced whole, flags included, and the new inode makes it another
// file to the durability model.
FakePlatform::Node& FakePlatform::PutFile(const std::string& name, const std::string& content) {
  Node& node = nodes[Path(name)];
  node = Node{};
  node.inode = NewInode();
  node.bytes.assign(content.begin(), content.end());
  return node;
}

FakePlatform::Node& FakePlatform::PutDirectory(const std::string& name) {
  Node& node = nodes[Path(name)];
  node = Node{};
  node.inode = NewInode();
  node.directory = true;
  return node;
}

bool FakePlatform::HasFile(const std::string& name) const {
  auto found = nodes.find(Path(name));
  // A link is no file here, whatever it points to.
  return found != nodes.end() && !found->second.directory && !found->second.link;
}

std::string FakePlatform::FileText(const std::string& name) const {
  // A missing name throws std::out_of_range; use HasFile first where absence is a valid result.
  const Node& node = nodes.at(Path(name));
  return std::string(node.bytes.begin(), node.bytes.end());
}

// ---------------------------------------------------------------- HTTP

namespace {

// Runs requests one at a time, when waited for, in the order of their due times. Its clock is
// separate from Now and Sleep, so delays cost no time and do not show in slept_ms.
class FakeBatch final : public HttpBatch {
 public:
  explicit FakeBatch(FakePlatform& fake) : fake_(fake) {}

  void Start(std::uint64_t tag, const RequestProfile& profile, HttpRequest request,
             std::chrono::milliseconds delay) override {
    std::string range;
    for (const HttpHeader& header : request.headers) {
      if (header.name == "Range") range = header.value;
    }
    // Goes to batch_calls, not to calls, and no hook is asked: a request can fail only later, when
    // WaitForOne sends it.
    fake_.batch_calls.push_back("Start " + std::to_string(tag) + " " + std::to_string(delay.count()) + " " + range);
    // Due times count from the batch's present clock. After a completion at 500, a request started
    // with a delay of 200 is due at 700.
    pending_.push_back({tag, profile, std::move(request), clock_ + delay.count()});
    // Remembers the highest number of requests pending together, which a test can compare with the
    // limit it expects.
    fake_.batch_most_in_flight = std::max(fake_.batch_most_in_flight, pending_.size());
  }

  HttpCompletion WaitForOne() override {
    if (pending_.empty()) throw SystemError(87, "no request in flight");
    // Among equal due times min_element gives the first, so those requests complete in the order
    // they were started.
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; });
    // Moved out before the erase, which would destroy the element the iterator points to.
    Pending request = std::move(*next);
    pending_.erase(next);
    // Jumps to the due time instead of waiting. Started at 0 with delays 500 and 0, the second
    // request completes first at 0, then the other at 500.
    clock_ = std::max(clock_, request.due);
    HttpCompletion completion;
    completion.tag = request.tag;
    // A SystemError of one request becomes its completion, so the other requests stay pending and
    // can still be waited for. An exception of another type leaves WaitForOne.
    try {
      completion.response = fake_.Send(request.profile, request.request);
    } catch (const SystemError& error) {
      completion.error_code = error.code();
      completion.error_text = error.what();
    }
    return completion;
  }

 private:
  struct Pending {
    std::uint64_t tag;
    RequestProfile profile;
    HttpRequest request;
    std::int64_t due;
  };
  FakePlatform& fake_;
  std::vector<Pending> pending_;
  std::int64_t clock_ = 0;
};

}  // namespace

std::unique_ptr<HttpBatch> FakePlatform::StartBatch(std::size_t most_in_flight) {
  // The limit is only recorded; the batch takes as many requests as the caller starts, and
  // batch_most_in_flight shows how many that was.
  Record("Http.StartBatch " + std::to_string(most_in_flight));
  return std::make_unique<FakeBatch>(*this);
}

HttpResponse FakePlatform::Send(const RequestProfile&, const HttpRequest& request) {
  std::string call = "Http " + request.method + " " + request.url;
  for (const HttpHeader& header : request.headers) {
    // The range is part of the logged call, so that cut_when and fail_when can pick out one piece
    // of a download among requests for the same URL.
    if (header.name == "Range") call += " Range=" + header.value;
  }
  // Kept before Record can throw, so requests also holds those that failed. The http handler, by
  // contrast, never sees a request that was made to fail.
  requests.push_back(request);
  Record(call);
  if (!http) throw SystemError(12029, "cannot connect");
  // As the real clients do: at most the request's limit is kept.
  HttpResponse response = http(request);
  // A body of exactly the limit is complete. With a limit of 10, a body of 10 passes unchanged and
  // one of 11 is cut to 10 and marked.
  if (response.body.size() > request.body_limit) {
    response.body.resize(request.body_limit);
    response.body_over_limit = true;
  }
  return response;
}

// ---------------------------------------------------------------- files

bool FakePlatform::SameNameOrder::operator()(const std::string& a, const std::string& b) const {
  // ASCII alone: its key is its upper case, without building the keys.
  const auto ascii = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // One name beyond ASCII sends both through FileNameKey. The two ways of comparing must give the
  // same order, since one map mixes both kinds of name and its lookups rely on a single consistent
  // order.
  if (!ascii(a) || !ascii(b)) return FileNameKey(a) < FileNameKey(b);
  // Plain arithmetic instead of toupper, so the locale of the test machine cannot change the
  // order.
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return upper(x) < upper(y); });
}

// A junction is a directory and a link at once, so code that treats links apart must test the link
// flag before the directory flag. The target is not followed by Resolve; Tree shows it.
FakePlatform::Node& FakePlatform::PutJunction(const std::string& name, const std::string& target) {
  Node& node = nodes[Path(name)];
  node = Node{};
  node.inode = NewInode();
  node.directory = true;
  node.link = true;
  node.target = target;
  return node;
}

std::map<std::string, std::string> FakePlatform::Tree(const std::string& directory) const {
  std::map<std::string, std::string> tree;
  for (const auto& [path, node] : nodes) {
    // The folder itself is left out, since Under holds only for what lies inside. Pass it without
    // a separator at its end.
    if (!Under(path, directory)) continue;
    const std::string name = path.substr(directory.size() + 1);
    // The link comes first because a junction is a directory too and would otherwise show as
    // "<dir>".
    tree[name] = node.link ? "<link> " + node.target
                 : node.directory ? "<dir>"
                                  : std::string(node.bytes.begin(), node.bytes.end());
  }
  return tree;
}

// Checks the folders on the way but not the last part, so that each operation can decide what a
// link under the name itself means. For "C:\app\data\f" the prefixes "C:", "C:\app" and
// "C:\app\data" are looked up. A path without a node comes back unchanged; the caller finds out
// that it is missing.
std::string FakePlatform::Resolve(const std::string& path) {
  for (std::size_t at = path.find(separator); at != std::string::npos; at = path.find(separator, at + 1)) {
    auto found = nodes.find(path.substr(0, at));
    if (found != nodes.end() && found->second.link) {
      // Noted as well as thrown, so a test can tell that a link was met even if the code under
      // test swallows the error.
      links_refused.push_back(path);
      throw SystemError(4395, "a link on the way: " + path);
    }
  }
  // A short name reaches the file it belongs to, where no entry has it as
  // its own name.
  if (nodes.count(path) == 0) {
    const auto alias = short_names.find(path);
    if (alias != short_names.end() && nodes.count(alias->second) != 0) return alias->second;
  }
  return path;
}

// True for anything below the folder at any depth, false for the folder itself; the folder comes
// without a separator at its end. For "C:\app", "C:\APP\x" is under it, while "C:\app\" and
// "C:\apple" are not.
bool FakePlatform::Under(const std::string& path, const std::string& folder) const {
  if (path.size() <= folder.size() + 1 || path[folder.size()] != separator) return false;
  const std::string head = path.substr(0, folder.size());
  const SameNameOrder order;
  // Two names are the same when neither sorts before the other, which ignores case just as the map
  // of nodes does.
  return !order(head, folder) && !order(folder, head);
}

// Takes the present state as fully on disk and switches the durability model on; until then
// flushes change nothing and CutPower returns at once.
void FakePlatform::MakeDurable() {
  durable_content_.clear();
  for (auto& [path, node] : nodes) {
    // Contents are kept by inode, so two files sharing the number 0 would overwrite each other's
    // saved bytes.
    if (node.inode == 0) node.inode = NewInode();
    if (!node.directory) durable_content_[node.inode] = node.bytes;
  }
  durable_ = nodes;
  ordered_log_.clear();
}

// Called after a change of names. Each snapshot is one more state the disk may be in after a cut,
// in the order the changes were made; without MakeDurable nothing is collected.
void FakePlatform::Logged() {
  if (durable_ && durability == Durability::kWindowsOrdered) ordered_log_.push_back(nodes);
}

// Makes the names directly in one folder the same on disk as in nodes, or just those `chosen`
// accepts. Names only: file contents become durable through FlushFile. It first takes away names
// that are gone or now belong to another inode, then places the new ones; with both in one pass,
// two folders that exchanged names would overwrite each other.
void FakePlatform::SyncDirectory(const std::string& directory,
                                 const std::function<bool(const std::string& path)>& chosen) {
  if (!durable_) return;
  auto& disk = *durable_;
  const auto children_of = [&](const Namespace& map) {
    std::map<std::string, std::uint64_t, SameNameOrder> children;
    for (const auto& [path, node] : map) {
      // No further separator after the folder's own means a direct child; deeper names belong to
      // the sync of their own folder.
      if (Under(path, directory) && path.find(separator, directory.size() + 1) == std::string::npos &&
          (!chosen || chosen(path))) {
        children[path] = node.inode;
      }
    }
    return children;
  };
  const auto on_disk = children_of(disk);
  const auto shown = children_of(nodes);
  // A folder's subtree goes with it, wherever its name now is.
  std::map<std::uint64_t, std::vector<std::pair<std::string, Node>>> subtrees;
  for (const auto& [path, inode] : on_disk) {
    auto current = shown.find(path);
    // Compared by inode, not by name alone: a file replaced under the same name counts as a
    // change.
    if (current != shown.end() && current->second == inode) continue;
    // Creates the entry even when nothing lies below the name. The second pass takes its presence
    // as proof that this inode has already been lifted off the disk.
    std::vector<std::pair<std::string, Node>>& kept = subtrees[inode];
    for (auto it = disk.begin(); it != disk.end();) {
      if (Under(it->first, path)) {
        // The remainder keeps its leading separator, so it can be appended to any new name: "\f"
        // taken from "C:\app\old" becomes "C:\app\new\f".
        kept.emplace_back(it->first.substr(path.size()), std::move(it->second));
        it = disk.erase(it);
      } else {
        ++it;
      }
    }
    disk.erase(path);
  }
  for (const auto& [path, inode] : shown) {
    auto before = on_disk.find(path);
    if (before != on_disk.end() && before->second == inode) continue;
    // The same folder may still have its name elsewhere on the disk.
    if (!subtrees.count(inode)) {
      // For a folder moved here from another parent that has not been synced. Its old name goes as
      // its new one arrives, because a folder cannot be in two places. A file is not searched for
      // and may keep both names until the other parent is synced.
      for (auto it = disk.begin(); it != disk.end(); ++it) {
        if (it->second.inode != inode || !it->second.directory || it->second.link) continue;
        // A copy, since erasing this entry below destroys the key it comes from.
        const std::string old_path = it->first;
        std::vector<std::pair<std::string, Node>>& kept = subtrees[inode];
        for (auto child = disk.begin(); child != disk.end();) {
          if (Under(child->first, old_path)) {
            kept.emplace_back(child->first.substr(old_path.size()), std::move(child->second));
            child = disk.erase(child);
          } else {
            ++child;
          }
        }
        disk.erase(old_path);
        // The iterator pointed to the entry just erased, so the loop must end here.
        break;
      }
    }
    disk[path] = nodes.at(path);
    for (auto& [relative, child] : subtrees[inode]) disk[path + relative] = std::move(child);
  }
}

// Lists each name, with its folder, that differs between nodes and the disk. Folders and names
// come sorted, so the position of a change is stable while nothing else changes; CutPower relies
// on that to read a state as bits. Renaming a to b in one folder gives two changes: a gone and b
// new.
std::vector<std::pair<std::string, std::string>> FakePlatform::PendingNameChanges() const {
  std::vector<std::pair<std::string, std::string>> changes;
  if (!durable_) return changes;
  std::map<std::string, bool, SameNameOrder> folders;
  // Folders of both sides, since one that has been removed or moved still has names on the disk
  // that wait to go.
  for (const Namespace* map : {&nodes, &*durable_}) {
    for (const auto& [path, node] : *map) {
      if (node.directory && !node.link) folders[path] = true;
    }
  }
  const auto child_inodes = [&](const Namespace& map, const std::string& folder) {
    std::map<std::string, std::uint64_t, SameNameOrder> children;
    for (const auto& [path, node] : map) {
      if (Under(path, folder) && path.find(separator, folder.size() + 1) == std::string::npos) {
        children[path] = node.inode;
      }
    }
    return children;
  };
  for (const auto& [folder, unused] : folders) {
    const auto on_disk = child_inodes(*durable_, folder);
    const auto shown = child_inodes(nodes, folder);
    std::map<std::string, bool, SameNameOrder> names;
    for (const auto& [path, inode] : on_disk) names[path] = true;
    for (const auto& [path, inode] : shown) names[path] = true;
    for (const auto& [path, unused_too] : names) {
      auto disk_entry = on_disk.find(path);
      auto shown_entry = shown.find(path);
      if (disk_entry == on_disk.end() || shown_entry == shown.end() || disk_entry->second != shown_entry->second) {
        changes.emplace_back(folder, path);
      }
    }
  }
  return changes;
}

// How many values of `state` CutPower tells apart, from 0 up, for a test to try in turn. Without
// the model it is 1. In order, three logged changes give 4 states, the first with none of them;
// otherwise three pending changes give 2 to the power 3, so 8.
std::uint64_t FakePlatform::CrashStates() const {
  if (!durable_) return 1;
  if (durability == Durability::kWindowsOrdered) return ordered_log_.size() + 1;
  const std::size_t pending = PendingNameChanges().size();
  // Held at 2 to the power 63, since a shift by 64 or more bits is undefined.
  return pending >= 63 ? std::uint64_t{1} << 63 : std::uint64_t{1} << pending;
}

// Turns nodes into what a restart would find. The state says which unflushed name changes
// survived: a count of the first ones when the disk keeps order, else one bit for each pending
// change.
void FakePlatform::CutPower(std::uint64_t state) {
  if (!durable_) return;
  if (durability == Durability::kWindowsOrdered) {
    // A state beyond the log means that all of it was kept. With three snapshots, 0 leaves the
    // last flushed names, 2 takes the second snapshot, and 3 or more the third.
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(state, ordered_log_.size()));
    if (kept > 0) durable_ = ordered_log_[kept - 1];
  } else {
    // The changes `state` picks, one bit each, reached the disk; the others not.
    const auto changes = PendingNameChanges();
    std::map<std::string, std::vector<std::string>, SameNameOrder> chosen;
    for (std::size_t i = 0; i < changes.size() && i < 64; ++i) {
      // State 5 is binary 101, so changes 0 and 2 reached the disk and change 1 did not.
      if ((state >> i) & 1) chosen[changes[i].first].push_back(changes[i].second);
    }
    // The changes of one folder go in a single call, so that the subtree lifted from a folder's
    // old name is at hand when its new name is placed.
    for (const auto& [folder, paths] : chosen) {
      SyncDirectory(folder, [&](const std::string& path) {
        return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
          const SameNameOrder order;
          return !order(p, path) && !order(path, p);
        });
      });
    }
  }
  nodes = *durable_;
  // A name whose folder never reached the disk is not there.
  for (bool dropped = true; dropped;) {
    dropped = false;
    for (auto it = nodes.begin(); it != nodes.end();) {
      const std::string parent = ParentOf(it->first);
      if (Under(it->first, app_dir) && !nodes.count(parent)) {
        it = nodes.erase(it);
        dropped = true;
      } else {
        ++it;
      }
    }
  }
  for (auto& [path, node] : nodes) {
    // No program survives the cut, so nothing is held open any more.
    node.in_use = node.locked = false;
    if (node.directory || node.link) continue;
    // Contents come from the last flush of that inode, whatever name it has now. Five bytes never
    // flushed come back as five zeros with zero_fill_lost_data, else as an empty file.
    auto content = durable_content_.find(node.inode);
    node.bytes = content != durable_content_.end() ? content->second
                 : zero_fill_lost_data              ? std::vector<std::uint8_t>(node.bytes.size(), 0)
                                                    : std::vector<std::uint8_t>{};
  }
  // The state after the restart is the new starting point, so a test can go on and cut the power
  // again.
  durable_ = nodes;
  ordered_log_.clear();
}

// A junction also passes as a parent here; callers run Resolve first, which has already refused
// paths through one.
void FakePlatform::RequireParentDirectory(const std::string& path) const {
  const std::size_t at = path.rfind(separator);
  if (at == std::string::npos) throw SystemError(3, "path not found: " + path);
  auto found = nodes.find(path.substr(0, at));
  if (found == nodes.end()) found = nodes.find(path.substr(0, at + 1));  // a drive root
  if (found == nodes.end() || !found->second.directory) {
    throw SystemError(3, "path not found: " + path);
  }
}

std::vector<std::string> FakePlatform::Children(const std::string& directory) const {
  std::vector<std::string> children;
  // Under needs the folder without its final separator, so a drive root "C:\" is searched as "C:".
  const std::string folder = directory.back() == separator ? directory.substr(0, directory.size() - 1) : directory;
  for (const auto& [path, node] : nodes) {
    if (Under(path, folder) && path.find(separator, folder.size() + 1) == std::string::npos) {
      children.push_back(path);
    }
  }
  return children;
}

// Not recorded, so probing leaves no trace in calls. A missing file is an answer, not an error,
// but a link on the way still throws.
FileAttributes FakePlatform::Attributes(const std::string& path) {
  auto found = nodes.find(Resolve(path));
  if (found == nodes.end()) return {};
  Node& node = found->second;
  // Simulates a file that shows up late: with 2 here, two probes find nothing and the third sees
  // it. Other operations find it at once.
  if (node.absent_for_probes > 0) {
    --node.absent_for_probes;
    return {};
  }
  return {true, node.directory, node.hidden, node.system, node.read_only, node.link};
}

// A directory counts as no file, with the same error as a missing name.
FakePlatform::Node& FakePlatform::ExistingFile(const std::string& path) {
  auto found = nodes.find(path);
  if (found == nodes.end() || found->second.directory) throw SystemError(2, "no file: " + path);
  return found->second;
}

std::unique_ptr<ReadableFile> FakePlatform::OpenRead(const std::string& path) {
  Record("Files.OpenRead " + path);
  const std::string real = Resolve(path);
  Node& node = ExistingFile(real);
  if (node.link) throw SystemError(1920, "a link: " + path);
  // Only a lock without shared reading blocks a reader; a file that is merely in use can be read.
  if (node.locked && !node.shares_reading) throw SystemError(32, "sharing violation: " + path);
  return std::make_unique<FakeReadable>(*this, real);
}

// Creates the file or replaces it with an empty one. The checks run before the node is replaced,
// so a refused open leaves the old content in place.
std::unique_ptr<WritableFile> FakePlatform::OpenWrite(const std::string& path) {
  Record("Files.OpenWrite " + path);
  const std::string real = Resolve(path);
  RequireParentDirectory(real);
  auto found = nodes.find(real);
  if (found != nodes.end()) {
    const Node& node = found->second;
    if (node.link) throw SystemError(1920, "a link: " + path);
    if (node.locked || node.in_use) throw SystemError(32, "sharing violation: " + path);
    if (node.directory || node.read_only || node.hidden || node.system) {
      throw SystemError(5, "access denied: " + path);
    }
  }
  // A fresh node with a fresh inode: the old flags and times go too. The durable content of the
  // old file stays under its old inode, so a cut before the name is flushed can bring the old file
  // back.
  nodes[real] = Node{};
  nodes[real].inode = NewInode();
  Logged();
  return std::make_unique<FakeWritable>(*this, real);
}

// Opens for writing with the content kept. An existing file keeps its inode, bytes and flags, so
// no name changes and nothing is logged for the disk.
std::unique_ptr<WritableFile> FakePlatform::OpenToContinue(const std::string& path) {
  Record("Files.OpenToContinue " + path);
  const std::string real = Resolve(path);
  RequireParentDirectory(real);
  auto found = nodes.find(real);
  if (found == nodes.end()) {
    nodes[real] = Node{};
    nodes[real].inode = NewInode();
    Logged();
    return std::make_unique<FakeWritable>(*this, real);
  }
  const Node& node = found->second;
  if (node.link) throw SystemError(1920, "a link: " + path);
  if (node.locked || node.in_use) throw SystemError(32, "sharing violation: " + path);
  // Hidden and system files are accepted here, unlike in OpenWrite, because the file is not
  // replaced.
  if (node.directory || node.read_only) throw SystemError(5, "access denied: " + path);
  return std::make_unique<FakeWritable>(*this, real);
}

std::unique_ptr<WritableFile> FakePlatform::CreateNew(const std::string& path) {
  Record("Files.CreateNew " + path);
  const std::string real = Resolve(path);
  RequireParentDirectory(real);
  // Anything under the name refuses the creation, be it a folder or a link.
  if (nodes.count(real) != 0) throw SystemError(80, "the file exists: " + path);
  nodes[real] = Node{};
  nodes[real].inode = NewInode();
  return std::make_unique<FakeWritable>(*this, real);
}

void FakePlatform::Remove(const std::string& path) {
  Record("Files.Remove " + path);
  const std::string real = Resolve(path);
  auto found = nodes.find(real);
  if (found == nodes.end()) throw SystemError(2, "no file: " + path);
  const Node& node = found->second;
  if (node.locked) throw SystemError(32, "sharing violation: " + path);
  // A link is removed itself, even though it also counts as a directory; what it points to is not
  // touched. A file in use gives error 5, while a locked one has given 32 above.
  if (!node.link && (node.directory || node.read_only || node.in_use)) {
    throw SystemError(5, "access denied: " + path);
  }
  nodes.erase(found);
  Logged();
}

// Makes the bytes durable, not the name. A new file flushed here can still vanish at a cut until
// its folder is flushed too.
void FakePlatform::FlushFile(const std::string& path) {
  Record("Files.FlushFile " + path);
  const std::string real = Resolve(path);
  auto found = nodes.find(real);
  if (found == nodes.end()) throw SystemError(2, "no file: " + path);
  if (found->second.link || found->second.directory) throw SystemError(5, "not a file: " + path);
  if (!durable_) return;
  durable_content_[found->second.inode] = found->second.bytes;
}

void FakePlatform::FlushDirectory(const std::string& path) {
  Record("Files.FlushDirectory " + path);
  const std::string real = Resolve(path);
  auto found = nodes.find(real);
  if (found == nodes.end() || !found->second.directory) throw SystemError(267, "no directory: " + path);
  if (found->second.link) throw SystemError(4395, "a link: " + path);
  if (!durable_) return;
  // With ordered changes, flushing one folder brings everything before it to the disk, so the
  // whole map becomes durable. Otherwise only the names directly in this folder do.
  if (durability == Durability::kWindowsOrdered) {
    durable_ = nodes;
    ordered_log_.clear();
  } else {
    SyncDirectory(real);
  }
}

// A rename followed by a flush of both folders. A cut at either flush finds the rename done in
// nodes but not yet wholly on the disk.
void FakePlatform::RenameDurably(const std::string& from, const std::string& to) {
  const std::string call = "Files.RenameDurably " + from + " -> " + to;
  Record(call);
  // The rename itself, recorded once, under this call's name.
  auto fail = std::move(fail_when);
  // Both hooks are set aside because Rename records a call of its own, which would otherwise ask
  // them a second time for the same step.
  auto cut = std::move(cut_when);
  fail_when = nullptr;
  cut_when = nullptr;
  try {
    Rename(from, to);
  } catch (...) {
    fail_when = std::move(fail);
    cut_when = std::move(cut);
    // Removes the entry Rename added. This relies on Rename recording exactly one call, before
    // anything in it can throw.
    calls.pop_back();
    throw;
  }
  fail_when = std::move(fail);
  cut_when = std::move(cut);
  calls.pop_back();
  // Then both folders, each a step a cut can come before.
  const std::string to_folder = ParentOf(Resolve(to));
  const std::string from_folder = ParentOf(Resolve(from));
  // The destination comes first. Were the source flushed first, a cut between the two could leave
  // the file under neither name, and a folder's contents would leave the disk with its old name.
  FlushDirectory(to_folder);
  const SameNameOrder order;
  // Within one folder a single flush covers both names.
  if (order(to_folder, from_folder) || order(from_folder, to_folder)) FlushDirectory(from_folder);
}

void FakePlatform::Hide(const std::string& path) {
  Record("Files.Hide " + path);
  const std::string real = Resolve(path);
  auto found = nodes.find(real);
  if (found == nodes.end()) throw SystemError(2, "no file: " + path);
  found->second.hidden = true;
  found->second.change_time = Tick();
}

std::optional<FileIdentity> FakePlatform::Identity(const std::string& path) {
  auto found = nodes.find(Resolve(path));
  if (found == nodes.end()) throw SystemError(2, "no file: " + path);
  if (found->second.link) throw SystemError(1920, "a link: " + path);
  // Lets a test play a file system that cannot tell files apart; a missing file or a link still
  // throws before this.
  if (identity_unavailable) return std::nullopt;
  // The first number is the same for each file, so the inode tells files apart. It survives a
  // rename, while OpenWrite and PutFile give a new one.
  return FileIdentity{1, found->second.inode, found->second.bytes.size(), found->second.change_time,
                      found->second.write_time};
}

// Windows files carry no mode: recorded, nothing changes.
void FakePlatform::CopyMode(const std::string& from, const std::string& to) {
  Record("Files.CopyMode " + from + " -> " + to);
}

// Never replaces a target. The node keeps its inode, so content flushed under the old name is
// still durable under the new one.
void FakePlatform::Rename(const std::string& from, const std::string& to) {
  Record("Files.Rename " + from + " -> " + to);
  const std::string real_from = Resolve(from);
  const std::string real_to = Resolve(to);
  auto found = nodes.find(real_from);
  if (found == nodes.end()) throw SystemError(2, "no file: " + from);
  // Names compare without case, so changing only the case of a name is also refused as existing.
  if (nodes.count(real_to)) throw SystemError(183, "already exists: " + to);
  RequireParentDirectory(real_to);
  // A file in use may be renamed, though Remove refuses it: the way to replace a program that is
  // still running.
  if (found->second.locked) throw SystemError(32, "sharing violation: " + from);
  // A folder takes what it holds along, and cannot move while another
  // program holds a file in it without sharing its deletion.
  std::vector<std::pair<std::string, Node>> moved;
  if (found->second.directory && !found->second.link) {
    // Checked before anything is taken out, so a refusal leaves the whole folder as it was.
    for (const auto& [path, node] : nodes) {
      if (node.locked && Under(path, real_from)) throw SystemError(5, "a file in it is held: " + from);
    }
    // What the folder holds is set aside and put back after the loop, since inserting while
    // walking the map could bring new entries into the same walk.
    for (auto it = nodes.begin(); it != nodes.end();) {
      if (Under(it->first, real_from)) {
        moved.emplace_back(real_to + it->first.substr(real_from.size()), std::move(it->second));
        it = nodes.erase(it);
      } else {
        ++it;
      }
    }
  }
  Node node = std::move(nodes.at(real_from));
  nodes.erase(real_from);
  Node& placed = nodes[real_to] = std::move(node);
  placed.change_time = Tick();
  for (auto& [path, child] : moved) nodes[path] = std::move(child);
  Logged();
  const std::string name = to.substr(to.rfind(separator) + 1);
  // Starts the count that Attributes takes down, keyed by the bare name without its folder.
  if (absent_after_rename.count(name)) placed.absent_for_probes = absent_after_rename[name];
}

void FakePlatform::MakeDirectory(const std::string& path) {
  Record("Files.MakeDirectory " + path);
  const std::string real = Resolve(path);
  if (nodes.count(real)) throw SystemError(183, "already exists: " + path);
  RequireParentDirectory(real);
  nodes[real].directory = true;
  nodes[real].inode = NewInode();
  Logged();
}

void FakePlatform::RemoveEmptyDirectory(const std::string& path) {
  Record("Files.RemoveDirectory " + path);
  const std::string real = Resolve(path);
  auto found = nodes.find(real);
  if (found == nodes.end() || !found->second.directory) throw SystemError(267, "no directory: " + path);
  // A link is removed without looking inside; only a real folder must be empty.
  if (!found->second.link && !Children(real).empty()) {
    throw SystemError(145, "directory not empty: " + path);
  }
  nodes.erase(found);
  Logged();
}

// Gives bare names of direct children, not paths, and records nothing. A link as the last part is
// refused here, since Resolve does not check it.
std::vector<std::string> FakePlatform::List(const std::string& directory) {
  const std::string real = Resolve(directory);
  auto found = nodes.find(real);
  if (found == nodes.end() || !found->second.directory) throw SystemError(267, "no directory: " + directory);
  if (found->second.link) {
    links_refused.push_back(directory);
    throw SystemError(4395, "a link: " + directory);
  }
  std::vector<std::string> names;
  for (const std::string& path : Children(real)) names.push_back(path.substr(path.rfind(separator) + 1));
  return names;
}

// Removes as much as it can and reports the first obstacle at the end. With files a, b and c, and
// b locked, a and c go, b and the folder stay, and error 32 is thrown. A missing path is no error,
// and read-only files are removed as well.
void FakePlatform::RemoveTree(const std::string& path) {
  Record("Files.RemoveTree " + path);
  std::optional<SystemError> failure;
  std::function<void(const std::string&)> remove = [&](const std::string& real) {
    auto found = nodes.find(real);
    if (found == nodes.end()) return;
    // A link fails this test and is erased below as a single entry, so the removal never goes into
    // it.
    if (found->second.directory && !found->second.link) {
      for (const std::string& child : Children(real)) remove(child);
      // Something below could not be deleted, so the folder must stay; the failure has been noted
      // already.
      if (!Children(real).empty()) return;
    } else if (found->second.locked || found->second.in_use) {
      if (!failure) failure = SystemError(found->second.locked ? 32 : 5, "cannot delete: " + real);
      return;
    }
    nodes.erase(real);
    Logged();
  };
  remove(Resolve(path));
  if (failure) throw *failure;
}

// Changes nothing. It refuses what Rename refuses for the node itself, a lock; a file in use
// passes.
void FakePlatform::CheckMovable(const std::string& path) {
  Record("Files.CheckMovable " + path);
  auto found = nodes.find(Resolve(path));
  if (found == nodes.end()) throw SystemError(2, "no file: " + path);
  if (found->second.locked) throw SystemError(32, "sharing violation: " + path);
}

// ---------------------------------------------------------------- processes and system

namespace {

class FakeStartedProcess final : public StartedProcess {
 public:
  FakeStartedProcess(FakePlatform& fake, std::string command_line)
      : fake_(fake), command_line_(std::move(command_line)) {}
  // Answers at once with the value the test has set, and the limit is only logged; no simulated
  // time passes either.
  bool WaitForExit(std::chrono::milliseconds limit) override {
    fake_.calls.push_back("Wait " + std::to_string(limit.count()) + " " + command_line_);
    return fake_.started_commands_end;
  }

 private:
  FakePlatform& fake_;
  std::string command_line_;
};

}  // namespace

std::unique_ptr<StartedProcess> FakePlatform::Start(const Command& command) {
  Record(std::string("Start ") + (command.style == WindowStyle::kHidden ? "hidden " : "normal ") +
         command.command_line);
  // Reached only when Record did not throw, so commands holds just those that started, while calls
  // also shows failed attempts.
  commands.push_back(command);
  return std::make_unique<FakeStartedProcess>(*this, command.command_line);
}

std::string FakePlatform::ApplicationDirectory() { return app_dir; }

bool FakePlatform::ClaimSingleInstance() {
  Record("System.ClaimSingleInstance");
  return !another_instance;
}

LocalDateTime FakePlatform::Now() { return now; }

// Returns at once and moves the simulated clock, so code that waits for a time of day makes
// progress.
void FakePlatform::Sleep(std::chrono::milliseconds duration) {
  Record("Sleep " + std::to_string(duration.count()));
  slept_ms += duration.count();
  std::int64_t ms = now.millisecond + duration.count();
  std::int64_t seconds = now.hour * 3600 + now.minute * 60 + now.second + ms / 1000;
  now.millisecond = static_cast<int>(ms % 1000);
  // Past midnight the time wraps and the date stays: 23:59:59.900 plus 200 ms gives 00:00:00.100.
  // slept_ms keeps the full total.
  seconds %= 86400;
  now.hour = static_cast<int>(seconds / 3600);
  now.minute = static_cast<int>(seconds / 60 % 60);
  now.second = static_cast<int>(seconds % 60);
}

void FakePlatform::ShowMessage(const std::string& text, MessageIcon icon,
                               const std::string& caption) {
  Record("ShowMessage " + std::to_string(static_cast<int>(icon)) + " " + text);
  messages.push_back({text, icon, caption});
}

// ---------------------------------------------------------------- user interface

void FakePlatform::InitCommonControlsEx(const CommonControlsRequest& request) {
  Record("Ui.InitCommonControlsEx " + std::to_string(request.dwSize) + " " +
         std::to_string(request.dwICC));
  // Thrown after the call is recorded, so a test sees the attempt before the fallback to
  // InitCommonControls.
  if (init_common_controls_ex_missing) throw FunctionMissing("InitCommonControlsEx");
}

void FakePlatform::InitCommonControls() { Record("Ui.InitCommonControls"); }

void FakePlatform::PumpMessages() { Record("Ui.PumpMessages"); }

void FakePlatform::SetBusyCursor(bool busy) {
  Record("Ui.SetBusyCursor " + Flag(busy));
  busy_cursor = busy;
}

CompositionAnswer FakePlatform::DwmIsCompositionEnabled() {
  Record("Ui.DwmIsCompositionEnabled");
  // An empty value plays a system without this function, which differs from one that answers that
  // composition is off.
  if (!composition) throw FunctionMissing("DwmIsCompositionEnabled");
  return *composition;
}

bool FakePlatform::IsRemoteSession() {
  Record("Ui.IsRemoteSession");
  return remote_session;
}

OsVersionAnswer FakePlatform::RtlGetVersion() {
  Record("Ui.RtlGetVersion");
  if (!os_version) throw FunctionMissing("RtlGetVersion");
  return *os_version;
}

// ---------------------------------------------------------------- window

namespace {

// Turns drawing into log entries. They go through Record, so a test can make a single painting
// step fail.
class RecordingPainter final : public FramePainter {
 public:
  explicit RecordingPainter(FakePlatform& fake) : fake_(fake) {}
  // Must match the window's own ClientSize below, or the frame would be painted for another size
  // than the region is cut for. Unlike that one, it is not recorded.
  PixelSize ClientSize() override { return {466, 83}; }
  void SelectNullPen() override { fake_.Record("Paint.SelectNullPen"); }
  void RestorePen() override { fake_.Record("Paint.RestorePen"); }
  void FillRoundRect(int left, int top, int right, int bottom, int ellipse_width,
                     int ellipse_height, Rgb color) override {
    fake_.Record("Paint.RoundRect " + std::to_string(left) + "," + std::to_string(top) + "," +
                 std::to_string(right) + "," + std::to_string(bottom) + " " +
                 std::to_string(ellipse_width) + "x" + std::to_string(ellipse_height) + " rgb(" +
                 std::to_string(color.red) + "," + std::to_string(color.green) + "," +
                 std::to_string(color.blue) + ")");
  }

 private:
  FakePlatform& fake_;
};

}  // namespace

// Callers record first and ask here second, so a call made without a window is logged and then
// fails with error 1400. Some use it for that check alone.
FakePlatform::Surface& FakePlatform::Existing(const char* operation) {
  if (!surface) throw SystemError(1400, std::string("no window for ") + operation);
  return *surface;
}

void FakePlatform::Create(const WindowLayout& layout, PaintHandler& painter) {
  Record("Window.Create");
  surface.emplace();
  // The layout is kept as given, while the fields copied from it below follow later calls; a test
  // can compare the two.
  surface->layout = layout;
  surface->status_text = layout.status_text;
  surface->status_top = layout.status_rect.top;
  surface->progress_visible = layout.progress_visible;
  surface->progress_range = layout.progress_range;
  surface->progress_value = layout.progress_value;
  surface->progress_text = layout.progress_text;
  // Only the address is kept, until Destroy; the handler must live as long as the window does.
  painter_ = &painter;
  ++windows_created;
}

// Does not ask for a window, so destroying twice is allowed.
void FakePlatform::Destroy() {
  Record("Window.Destroy");
  surface.reset();
  painter_ = nullptr;
}

void FakePlatform::Show() {
  Record("Window.Show");
  Existing("Show").shown = true;
}

void FakePlatform::Focus() {
  Record("Window.Focus");
  Existing("Focus");
}

void FakePlatform::SetStatusText(const std::string& text) {
  Record("Window.SetStatusText " + text);
  Existing("SetStatusText").status_text = text;
}

void FakePlatform::SetStatusTop(int twips) {
  Record("Window.SetStatusTop " + std::to_string(twips));
  Existing("SetStatusTop").status_top = twips;
}

void FakePlatform::SetProgressVisible(bool visible) {
  Record("Window.SetProgressVisible " + Flag(visible));
  Existing("SetProgressVisible").progress_visible = visible;
}

void FakePlatform::SetProgressRange(std::int32_t range_end) {
  Record("Window.SetProgressRange " + std::to_string(range_end));
  Existing("SetProgressRange").progress_range = range_end;
}

void FakePlatform::SetProgressValue(std::int32_t value) {
  Record("Window.SetProgressValue " + std::to_string(value));
  Existing("SetProgressValue").progress_value = value;
}

void FakePlatform::SetProgressText(const std::string& text) {
  Record("Window.SetProgressText " + text);
  Existing("SetProgressText").progress_text = text;
}

void FakePlatform::ResetProgressMode() {
  Record("Window.ResetProgressMode");
  Existing("ResetProgressMode");
}

void FakePlatform::RefreshProgress() {
  Record("Window.RefreshProgress");
  Existing("RefreshProgress");
}

void FakePlatform::RefreshWindow() {
  Record("Window.RefreshWindow");
  Existing("RefreshWindow");
  RecordingPainter painter(*this);
  // Paints at once, inside this call. Create sets the handler together with the surface, so the
  // check above also vouches for painter_.
  painter_->OnPaint(painter);
}

void FakePlatform::SetRoundCornerPreference() {
  Record("Window.SetRoundCornerPreference");
  Existing("SetRoundCornerPreference");
}

std::uint32_t FakePlatform::GetClassStyle() {
  Record("Window.GetClassStyle");
  Existing("GetClassStyle");
  // Held by the platform and not by the surface, so the style outlives Destroy and the next window
  // starts with it.
  return class_style;
}

void FakePlatform::SetClassStyle(std::uint32_t style) {
  Record("Window.SetClassStyle " + std::to_string(style));
  Existing("SetClassStyle");
  class_style = style;
}

PixelSize FakePlatform::ClientSize() {
  Record("Window.ClientSize");
  Existing("ClientSize");
  return {466, 83};
}

void FakePlatform::SetRoundRegion(int width, int height, int ellipse) {
  Record("Window.SetRoundRegion " + std::to_string(width) + "x" + std::to_string(height) + " " +
         std::to_string(ellipse));
  Existing("SetRoundRegion");
}

std::string DecodeWindows1252(std::string_view bytes) {
  // 0x80 to 0x9F; the five bytes the code page leaves undefined map to the
  // code point of the same number, as MultiByteToWideChar maps them.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string text;
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    // From 0xA0 up the code page agrees with Unicode, so the byte is the code point; only the 32
    // values below that need the table.
    const char16_t code = value < 0x80 ? value : value < 0xA0 ? kHigh[value - 0x80] : value;
    // Writes the code point as UTF-8. Byte 0xE9 becomes C3 A9; byte 0x80 maps to 0x20AC and
    // becomes E2 82 AC. The table ends below 0x10000, so three bytes are the most needed.
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

}  // namespace tuvelu::testing
