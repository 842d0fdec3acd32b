/* Stand-in for the main program tuvel.exe in the Wine tests: writes its whole
 * command line, as the system passed it, to "command-line.txt" next to the
 * executable (UTF-8), then ends. The file is written under another name and
 * renamed, so a test that sees it sees it whole. */

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <wchar.h>

static int write_utf8(const wchar_t *path, const wchar_t *text) {
  char bytes[8192];
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, NULL, NULL);
  if (length <= 0) return 0;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes, (DWORD)(length - 1), &written, NULL);
  CloseHandle(file);
  return ok && written == (DWORD)(length - 1);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show) {
  (void)instance;
  (void)previous;
  (void)arguments;
  (void)show;
  wchar_t directory[MAX_PATH + 64];
  DWORD length = GetModuleFileNameW(NULL, directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  wchar_t *last_separator = wcsrchr(directory, L'\\');
  if (!last_separator) return 1;
  last_separator[1] = 0;

  wchar_t partial[MAX_PATH + 64], final_path[MAX_PATH + 64];
  lstrcpyW(partial, directory);
  lstrcatW(partial, L"command-line.partial");
  lstrcpyW(final_path, directory);
  lstrcatW(final_path, L"command-line.txt");
  if (!write_utf8(partial, GetCommandLineW())) return 1;
  return MoveFileExW(partial, final_path, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
