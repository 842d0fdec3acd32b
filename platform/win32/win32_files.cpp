#include "platform/win32/win32_files.h"

#include <algorithm>

#include "platform/win32/handles.h"
#include "platform/win32/text.h"
#include "platform/win32/win32_error.h"

namespace tuvelu::win32 {

namespace {

// Larger pieces go to WriteFile straight away.
constexpr std::size_t kWriteBufferSize = 1024 * 1024;
constexpr DWORD kMaxTransfer = 1u << 30;

class Win32ReadableFile final : public ReadableFile {
 public:
  explicit Win32ReadableFile(FileHandle handle) : handle_(std::move(handle)) {}

  std::uint64_t Size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_.get(), &size)) throw LastError("GetFileSizeEx");
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const std::uint64_t position = offset + done;
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, kMaxTransfer));
      DWORD read = 0;
      if (!ReadFile(handle_.get(), buffer.data() + done, wanted, &read, &at)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) break;
        throw ErrorFor("ReadFile", error);
      }
      if (read == 0) break;
      done += read;
    }
    return done;
  }

 private:
  FileHandle handle_;
};

class Win32WritableFile final : public WritableFile {
 public:
  explicit Win32WritableFile(FileHandle handle) : handle_(std::move(handle)) {
    buffer_.reserve(kWriteBufferSize);
  }

  ~Win32WritableFile() override {
    try {
      Flush();
    } catch (const SystemError&) {
      // Closing ignores errors; Close() is the call that reports them.
    }
  }

  void Append(std::span<const std::uint8_t> bytes) override {
    if (!handle_) throw SystemError(ERROR_INVALID_HANDLE, "append to a closed file");
    if (buffer_.size() + bytes.size() > kWriteBufferSize) Flush();
    if (bytes.size() >= kWriteBufferSize) {
      WriteAll(bytes);
    } else {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
  }

  void Close() override {
    if (!handle_) return;
    Flush();
    if (!CloseHandle(handle_.Release())) throw LastError("CloseHandle");
  }

 private:
  void Flush() {
    if (buffer_.empty() || !handle_) return;
    // Emptied first: a failed write is reported once, not again at close.
    std::vector<std::uint8_t> pending;
    pending.swap(buffer_);
    buffer_.reserve(kWriteBufferSize);
    WriteAll(pending);
  }

  void WriteAll(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
      DWORD written = 0;
      if (!WriteFile(handle_.get(), bytes.data(), wanted, &written, nullptr)) throw LastError("WriteFile");
      if (written == 0) throw SystemError(ERROR_WRITE_FAULT, "WriteFile wrote nothing");
      bytes = bytes.subspan(written);
    }
  }

  FileHandle handle_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

FileAttributes Win32FileSystem::Attributes(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  FileAttributes result;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_PATHNAME:
        return result;
      default:
        throw ErrorFor("GetFileAttributesW", error);
    }
  }
  result.exists = true;
  result.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  result.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  result.system = (attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
  result.read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  return result;
}

std::unique_ptr<ReadableFile> Win32FileSystem::OpenRead(const std::string& path) {
  FileHandle handle(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) throw LastError("CreateFileW (read)");
  return std::make_unique<Win32ReadableFile>(std::move(handle));
}

std::unique_ptr<WritableFile> Win32FileSystem::OpenWrite(const std::string& path) {
  FileHandle handle(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) throw LastError("CreateFileW (write)");
  return std::make_unique<Win32WritableFile>(std::move(handle));
}

void Win32FileSystem::Remove(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) throw LastError("DeleteFileW");
}

void Win32FileSystem::Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), 0)) throw LastError("MoveFileExW");
}

void Win32FileSystem::MakeDirectory(const std::string& path) {
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) throw LastError("CreateDirectoryW");
}

void Win32FileSystem::RemoveEmptyDirectory(const std::string& path) {
  if (!RemoveDirectoryW(Widen(path).c_str())) throw LastError("RemoveDirectoryW");
}

std::vector<std::string> Win32FileSystem::List(const std::string& directory) {
  std::wstring pattern = Widen(directory);
  if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry{};
  FindHandle search(FindFirstFileW(pattern.c_str(), &entry));
  std::vector<std::string> names;
  if (!search) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return names;
    throw ErrorFor("FindFirstFileW", error);
  }
  do {
    const std::wstring_view name(entry.cFileName);
    if (name != L"." && name != L"..") names.push_back(Narrow(name));
  } while (FindNextFileW(search.get(), &entry));
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) throw ErrorFor("FindNextFileW", error);
  return names;
}

}  // namespace tuvelu::win32
