/* winprobe: a console helper that the Wine tests run in the updater's prefix
 * to look at the updater's windows from outside, the way a user would see
 * them. Every subcommand prints one JSON object on one line.
 *
 *   wait-window --title T [--class C] --timeout-ms N
 *       the first visible top-level window with that title: rectangles,
 *       styles, class style, window region, children
 *   wait-box --caption C --timeout-ms N [--move-to X,Y]
 *       a visible message box with that caption: its text, buttons and icon
 *   press-ok --caption C --timeout-ms N
 *       presses OK on that message box
 *   list-windows      every top-level window with its process and title
 *   list-processes    every process with its id, parent and executable name
 *   screen-metrics    screen size and what the system reports about itself
 *   hold-file PATH    opens PATH sharing nothing and keeps it open (until killed)
 *   hold-when --file F [--after P] [--content TEXT] --until S
 *                     once P exists and F reads TEXT, holds F open without
 *                     sharing its deletion until S exists
 *   trust-root PATH   adds the DER certificate in PATH to the machine's Root
 *                     store of this prefix (a test CA, trusted nowhere else)
 *   peak-memory --image NAME --timeout-ms N
 *       waits for a process of that executable name, follows it to its end
 *       and prints the largest peak working set it reported (KiB)
 *   render-text --text T --face F --pixel-height N --weight N --width N
 *               --height N --out PATH
 *       draws T the way a window of this system draws a one-line label:
 *       white on black, centred in a WIDTH x HEIGHT rectangle, with a font
 *       made from that face, height and weight; writes the pixels to PATH as
 *       RGB rows (top first), so each pixel's brightness is the text's
 *       coverage, and prints the face the system chose
 *   keep              sleeps until killed (keeps process starts in the prefix fast)
 *
 * Exit status: 0 found / done, 1 not found before the time-out, 2 usage. */

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <wincrypt.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* ------------------------------------------------------------ output */

static char out_buffer[65536];
static size_t out_length;

static void out_raw(const char *text) {
  size_t n = strlen(text);
  size_t room = sizeof out_buffer - 1 - out_length;
  if (n > room) n = room;
  memcpy(out_buffer + out_length, text, n);
  out_length += n;
}

static void out_format(const char *format, ...) {
  char piece[512];
  va_list args;
  va_start(args, format);
  vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  out_raw(piece);
}

/* A wide string as a JSON string literal in UTF-8; control characters such
 * as CR and LF come out escaped, so they stay visible to the test. */
static void out_json_string(const wchar_t *text) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  char *utf8 = malloc(bytes > 0 ? (size_t)bytes : 1);
  if (bytes <= 0 || !utf8) {
    out_raw("\"\"");
    free(utf8);
    return;
  }
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, bytes, NULL, NULL);
  out_raw("\"");
  for (const unsigned char *p = (const unsigned char *)utf8; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      char escaped[3] = {'\\', (char)*p, 0};
      out_raw(escaped);
    } else if (*p < 0x20) {
      out_format("\\u%04x", *p);
    } else {
      char plain[2] = {(char)*p, 0};
      out_raw(plain);
    }
  }
  out_raw("\"");
  free(utf8);
}

static void out_rect(const char *name, RECT r) {
  out_format("\"%s\":[%ld,%ld,%ld,%ld]", name, r.left, r.top, r.right, r.bottom);
}

static void out_flush(void) {
  out_raw("\n");
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out_buffer, (DWORD)out_length, &written, NULL);
  out_length = 0;
}

/* ------------------------------------------------------------ arguments */

static const wchar_t *option(int argc, wchar_t **argv, const wchar_t *name) {
  for (int i = 2; i + 1 < argc; ++i)
    if (wcscmp(argv[i], name) == 0) return argv[i + 1];
  return NULL;
}

static DWORD timeout_option(int argc, wchar_t **argv) {
  const wchar_t *value = option(argc, argv, L"--timeout-ms");
  return value ? (DWORD)wcstoul(value, NULL, 10) : 10000;
}

/* ------------------------------------------------------------ window search */

struct search {
  const wchar_t *title;
  const wchar_t *class_name; /* NULL: any */
  HWND found;
};

static BOOL CALLBACK match_window(HWND hwnd, LPARAM param) {
  struct search *s = (struct search *)param;
  wchar_t text[512], class_name[256];
  if (!IsWindowVisible(hwnd)) return TRUE;
  GetWindowTextW(hwnd, text, 512);
  GetClassNameW(hwnd, class_name, 256);
  if (wcscmp(text, s->title) != 0) return TRUE;
  if (s->class_name && wcscmp(class_name, s->class_name) != 0) return TRUE;
  s->found = hwnd;
  return FALSE;
}

static HWND wait_for_window(const wchar_t *title, const wchar_t *class_name, DWORD timeout_ms) {
  DWORD start = GetTickCount();
  for (;;) {
    struct search s = {title, class_name, NULL};
    EnumWindows(match_window, (LPARAM)&s);
    if (s.found) return s.found;
    if (GetTickCount() - start >= timeout_ms) return NULL;
    Sleep(20);
  }
}

static void out_not_found(void) {
  out_raw("{\"found\":false}");
  out_flush();
}

/* ------------------------------------------------------------ wait-window */

static void out_region(HWND hwnd, RECT window_rect) {
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  int kind = GetWindowRgn(hwnd, region);
  static const char *const kinds[] = {"none", "null", "simple", "complex"};
  out_format("\"region\":{\"kind\":\"%s\"", kind >= 0 && kind <= 3 ? kinds[kind] : "none");
  if (kind == SIMPLEREGION || kind == COMPLEXREGION) {
    RECT box;
    GetRgnBox(region, &box);
    out_raw(",");
    out_rect("box", box);
    /* The same shape made here: the window's own size with a 15 x 15 corner
     * ellipse. The two cover the same pixels when their difference is empty
     * (the rectangles that make them up may be cut differently). */
    HRGN expected = CreateRoundRectRgn(0, 0, window_rect.right - window_rect.left,
                                       window_rect.bottom - window_rect.top, 15, 15);
    HRGN difference = CreateRectRgn(0, 0, 0, 0);
    int difference_kind = CombineRgn(difference, region, expected, RGN_XOR);
    out_format(",\"round_rect_15\":%s", difference_kind == NULLREGION ? "true" : "false");
    DeleteObject(difference);
    DeleteObject(expected);
  }
  out_raw("}");
  DeleteObject(region);
}

struct child_list {
  HWND parent;
  int count;
};

static BOOL CALLBACK out_child(HWND child, LPARAM param) {
  struct child_list *list = (struct child_list *)param;
  wchar_t class_name[256], text[512];
  RECT r;
  if (GetParent(child) != list->parent) return TRUE;
  GetClassNameW(child, class_name, 256);
  GetWindowTextW(child, text, 512);
  GetWindowRect(child, &r);
  MapWindowPoints(HWND_DESKTOP, list->parent, (POINT *)&r, 2);
  out_raw(list->count++ ? "," : "");
  out_raw("{\"class\":");
  out_json_string(class_name);
  out_raw(",\"text\":");
  out_json_string(text);
  out_format(",\"id\":%d,\"visible\":%s,\"style\":%lu,", GetDlgCtrlID(child),
             IsWindowVisible(child) ? "true" : "false",
             (unsigned long)GetWindowLongW(child, GWL_STYLE));
  out_rect("rect", r);
  out_raw("}");
  return TRUE;
}

static void out_children(HWND hwnd) {
  struct child_list list = {hwnd, 0};
  out_raw("\"children\":[");
  EnumChildWindows(hwnd, out_child, (LPARAM)&list);
  out_raw("]");
}

static void out_window_basics(HWND hwnd) {
  wchar_t class_name[256], title[512];
  DWORD pid = 0;
  RECT window_rect, client_rect;
  GetWindowThreadProcessId(hwnd, &pid);
  GetClassNameW(hwnd, class_name, 256);
  GetWindowTextW(hwnd, title, 512);
  GetWindowRect(hwnd, &window_rect);
  GetClientRect(hwnd, &client_rect);
  out_format("\"found\":true,\"hwnd\":%llu,\"pid\":%lu,\"foreground\":%s,\"class\":",
             (unsigned long long)(ULONG_PTR)hwnd, (unsigned long)pid,
             GetForegroundWindow() == hwnd ? "true" : "false");
  out_json_string(class_name);
  out_raw(",\"title\":");
  out_json_string(title);
  out_format(",\"visible\":%s,\"style\":%lu,\"exstyle\":%lu,\"owner\":%llu,",
             IsWindowVisible(hwnd) ? "true" : "false",
             (unsigned long)GetWindowLongW(hwnd, GWL_STYLE),
             (unsigned long)GetWindowLongW(hwnd, GWL_EXSTYLE),
             (unsigned long long)(ULONG_PTR)GetWindow(hwnd, GW_OWNER));
  out_rect("rect", window_rect);
  out_raw(",");
  out_rect("client", client_rect);
}

static int cmd_wait_window(int argc, wchar_t **argv) {
  const wchar_t *title = option(argc, argv, L"--title");
  if (!title) return 2;
  HWND hwnd = wait_for_window(title, option(argc, argv, L"--class"), timeout_option(argc, argv));
  if (!hwnd) {
    out_not_found();
    return 1;
  }
  RECT window_rect;
  GetWindowRect(hwnd, &window_rect);
  out_raw("{");
  out_window_basics(hwnd);
  SetLastError(0);
  DWORD class_style = (DWORD)GetClassLongPtrW(hwnd, GCL_STYLE);
  if (class_style == 0 && GetLastError() != 0)
    out_format(",\"class_style\":null");
  else
    out_format(",\"class_style\":%lu", (unsigned long)class_style);
  out_raw(",");
  out_region(hwnd, window_rect);
  out_raw(",");
  out_children(hwnd);
  out_raw("}");
  out_flush();
  return 0;
}

/* ------------------------------------------------------------ wait-box */

/* The icon of a message box, told apart by its pixels: the icon control's
 * area is read from the screen and compared with each standard icon drawn
 * here on the same background. Handles of icons belong to their process, so
 * comparing handles across processes would say nothing. */

struct icon_candidate {
  const char *name;
  LPCWSTR id;
};

static const struct icon_candidate icon_candidates[] = {
    {"error", IDI_HAND},
    {"warning", IDI_EXCLAMATION},
    {"information", IDI_ASTERISK},
    {"question", IDI_QUESTION},
};
#define ICON_CANDIDATES (sizeof icon_candidates / sizeof icon_candidates[0])

static DWORD *capture(HDC source, int x, int y, int width, int height, HDC *memory_dc,
                      HBITMAP *bitmap) {
  BITMAPINFO info;
  memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void *bits = NULL;
  *memory_dc = CreateCompatibleDC(NULL);
  *bitmap = CreateDIBSection(*memory_dc, &info, DIB_RGB_COLORS, &bits, NULL, 0);
  SelectObject(*memory_dc, *bitmap);
  if (source) BitBlt(*memory_dc, 0, 0, width, height, source, x, y, SRCCOPY);
  GdiFlush();
  return (DWORD *)bits;
}

static double pixel_distance(const DWORD *a, const DWORD *b, int count) {
  double total = 0;
  for (int i = 0; i < count; ++i)
    for (int shift = 0; shift < 24; shift += 8)
      total += abs((int)((a[i] >> shift) & 0xFF) - (int)((b[i] >> shift) & 0xFF));
  return total / count;
}

struct icon_child {
  HWND found;
};

static BOOL CALLBACK match_icon_child(HWND child, LPARAM param) {
  wchar_t class_name[64];
  GetClassNameW(child, class_name, 64);
  if (_wcsicmp(class_name, L"Static") == 0 && IsWindowVisible(child) &&
      (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    ((struct icon_child *)param)->found = child;
    return FALSE;
  }
  return TRUE;
}

/* Writes the icon kind and the scores; "none" when the box has no icon
 * control, "unknown" when no standard icon matches clearly. */
static void out_icon_kind(HWND box, DWORD timeout_ms) {
  struct icon_child icon = {NULL};
  EnumChildWindows(box, match_icon_child, (LPARAM)&icon);
  if (!icon.found) {
    out_raw("\"icon\":\"none\"");
    return;
  }
  RECT r;
  GetWindowRect(icon.found, &r);
  int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0 || width > 256 || height > 256) {
    out_raw("\"icon\":\"unknown\"");
    return;
  }
  double scores[ICON_CANDIDATES];
  const char *kind = "unknown";
  DWORD start = GetTickCount();
  do {
    /* The box may show before it paints: read again until one icon fits. */
    HDC screen = GetDC(NULL);
    HDC shot_dc;
    HBITMAP shot_bitmap;
    DWORD *shot = capture(screen, r.left, r.top, width, height, &shot_dc, &shot_bitmap);
    ReleaseDC(NULL, screen);
    COLORREF background = RGB((shot[0] >> 16) & 0xFF, (shot[0] >> 8) & 0xFF, shot[0] & 0xFF);
    int best = -1, second = -1;
    for (size_t i = 0; i < ICON_CANDIDATES; ++i) {
      HDC drawn_dc;
      HBITMAP drawn_bitmap;
      DWORD *drawn = capture(NULL, 0, 0, width, height, &drawn_dc, &drawn_bitmap);
      HBRUSH brush = CreateSolidBrush(background);
      RECT all = {0, 0, width, height};
      FillRect(drawn_dc, &all, brush);
      DeleteObject(brush);
      DrawIconEx(drawn_dc, 0, 0, LoadIconW(NULL, icon_candidates[i].id), width, height, 0, NULL,
                 DI_NORMAL);
      GdiFlush();
      scores[i] = pixel_distance(shot, drawn, width * height);
      DeleteDC(drawn_dc);
      DeleteObject(drawn_bitmap);
      if (best < 0 || scores[i] < scores[best]) {
        second = best;
        best = (int)i;
      } else if (second < 0 || scores[i] < scores[second]) {
        second = (int)i;
      }
    }
    DeleteDC(shot_dc);
    DeleteObject(shot_bitmap);
    /* A match is near-exact; the other icons differ by far more. */
    if (scores[best] < 8.0 && scores[second] > 3 * scores[best] + 8.0) {
      kind = icon_candidates[best].name;
      break;
    }
    Sleep(50);
  } while (GetTickCount() - start < timeout_ms);
  out_raw("\"icon\":\"");
  out_raw(kind);
  out_raw("\",\"icon_scores\":{");
  for (size_t i = 0; i < ICON_CANDIDATES; ++i)
    out_format("%s\"%s\":%.1f", i ? "," : "", icon_candidates[i].name, scores[i]);
  out_raw("}");
}

struct button_list {
  int count;
};

static BOOL CALLBACK out_button(HWND child, LPARAM param) {
  wchar_t class_name[64], text[128];
  GetClassNameW(child, class_name, 64);
  if (_wcsicmp(class_name, L"Button") != 0 || !IsWindowVisible(child)) return TRUE;
  GetWindowTextW(child, text, 128);
  struct button_list *list = (struct button_list *)param;
  out_raw(list->count++ ? "," : "");
  out_format("{\"id\":%d,\"text\":", GetDlgCtrlID(child));
  out_json_string(text);
  out_raw("}");
  return TRUE;
}

static HWND wait_for_box(int argc, wchar_t **argv, DWORD *timeout_ms) {
  const wchar_t *caption = option(argc, argv, L"--caption");
  *timeout_ms = timeout_option(argc, argv);
  return caption ? wait_for_window(caption, L"#32770", *timeout_ms) : NULL;
}

static int cmd_wait_box(int argc, wchar_t **argv) {
  DWORD timeout_ms;
  HWND box = wait_for_box(argc, argv, &timeout_ms);
  if (!box) {
    out_not_found();
    return 1;
  }
  const wchar_t *move_to = option(argc, argv, L"--move-to");
  if (move_to) {
    int x = 0, y = 0;
    if (swscanf(move_to, L"%d,%d", &x, &y) == 2)
      SetWindowPos(box, NULL, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  wchar_t text[2048];
  text[0] = 0;
  GetDlgItemTextW(box, 0xFFFF, text, 2048);
  out_raw("{");
  out_window_basics(box);
  out_raw(",\"text\":");
  out_json_string(text);
  out_raw(",\"buttons\":[");
  struct button_list buttons = {0};
  EnumChildWindows(box, out_button, (LPARAM)&buttons);
  out_raw("],");
  out_icon_kind(box, timeout_ms < 3000 ? timeout_ms : 3000);
  out_raw("}");
  out_flush();
  return 0;
}

static int cmd_press_ok(int argc, wchar_t **argv) {
  DWORD timeout_ms;
  HWND box = wait_for_box(argc, argv, &timeout_ms);
  if (!box) {
    out_not_found();
    return 1;
  }
  BOOL posted = PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                             (LPARAM)GetDlgItem(box, IDOK));
  out_format("{\"found\":true,\"pressed\":%s}", posted ? "true" : "false");
  out_flush();
  return posted ? 0 : 1;
}

/* ------------------------------------------------------------ list-windows */

static BOOL CALLBACK out_top_level(HWND hwnd, LPARAM param) {
  int *count = (int *)param;
  wchar_t class_name[256], title[512];
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  GetClassNameW(hwnd, class_name, 256);
  GetWindowTextW(hwnd, title, 512);
  out_raw((*count)++ ? "," : "");
  out_format("{\"hwnd\":%llu,\"pid\":%lu,\"visible\":%s,\"class\":",
             (unsigned long long)(ULONG_PTR)hwnd, (unsigned long)pid,
             IsWindowVisible(hwnd) ? "true" : "false");
  out_json_string(class_name);
  out_raw(",\"title\":");
  out_json_string(title);
  out_raw("}");
  return TRUE;
}

static int cmd_list_windows(void) {
  int count = 0;
  out_raw("{\"windows\":[");
  EnumWindows(out_top_level, (LPARAM)&count);
  out_raw("]}");
  out_flush();
  return 0;
}

/* ------------------------------------------------------------ list-processes */

static int cmd_list_processes(void) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  int count = 0;
  out_raw("{\"processes\":[");
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    out_raw(count++ ? "," : "");
    out_format("{\"pid\":%lu,\"parent\":%lu,\"name\":", (unsigned long)entry.th32ProcessID,
               (unsigned long)entry.th32ParentProcessID);
    out_json_string(entry.szExeFile);
    out_raw("}");
  }
  CloseHandle(snapshot);
  out_raw("]}");
  out_flush();
  return 0;
}

/* ------------------------------------------------------------ screen-metrics */

typedef LONG(WINAPI *rtl_get_version_fn)(OSVERSIONINFOEXW *);
typedef HRESULT(WINAPI *dwm_is_composition_enabled_fn)(BOOL *);

static int cmd_screen_metrics(void) {
  OSVERSIONINFOEXW version;
  memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  rtl_get_version_fn rtl_get_version =
      (rtl_get_version_fn)(void *)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  LONG version_status = rtl_get_version ? rtl_get_version(&version) : -1;

  BOOL composition = FALSE;
  HRESULT composition_result = E_FAIL;
  HMODULE dwmapi = LoadLibraryW(L"dwmapi.dll");
  if (dwmapi) {
    dwm_is_composition_enabled_fn is_enabled = (dwm_is_composition_enabled_fn)(void *)GetProcAddress(
        dwmapi, "DwmIsCompositionEnabled");
    if (is_enabled) composition_result = is_enabled(&composition);
  }
  out_format(
      "{\"cx\":%d,\"cy\":%d,\"remote_session\":%d,\"version_status\":%ld,\"major\":%lu,"
      "\"minor\":%lu,\"build\":%lu,\"composition_result\":%ld,\"composition\":%d}",
      GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
      GetSystemMetrics(SM_REMOTESESSION), version_status, version.dwMajorVersion,
      version.dwMinorVersion, version.dwBuildNumber, (long)composition_result, composition);
  out_flush();
  return 0;
}

/* ------------------------------------------------------------ keep, hold-file */

static int cmd_keep(void) {
  for (;;) Sleep(INFINITE);
  return 0;
}

static int cmd_hold_file(int argc, wchar_t **argv) {
  if (argc < 3) return 2;
  HANDLE file = CreateFileW(argv[2], GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  out_format("{\"held\":%s,\"error\":%lu}", file != INVALID_HANDLE_VALUE ? "true" : "false",
             (unsigned long)(file != INVALID_HANDLE_VALUE ? 0 : GetLastError()));
  out_flush();
  if (file == INVALID_HANDLE_VALUE) return 1;
  for (;;) Sleep(INFINITE);
  return 0;
}

/* hold-when --file F [--after P] [--content TEXT] --until S [--timeout-ms N]:
 * waits until P exists and F reads exactly TEXT (UTF-8), then holds F open as
 * a scanner or a backup agent does, sharing reading and writing but not its
 * deletion (so it can be neither renamed nor deleted), until S exists. The
 * polling opens share everything, so they never stop the program watched. */
static BOOL file_reads(const wchar_t *path, const char *expected, DWORD expected_size) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  char buffer[4096];
  DWORD size = 0;
  BOOL same = ReadFile(file, buffer, sizeof buffer, &size, NULL) && size == expected_size &&
              memcmp(buffer, expected, size) == 0;
  CloseHandle(file);
  return same;
}

static int cmd_hold_when(int argc, wchar_t **argv) {
  const wchar_t *path = option(argc, argv, L"--file");
  const wchar_t *after = option(argc, argv, L"--after");
  const wchar_t *content = option(argc, argv, L"--content");
  const wchar_t *until = option(argc, argv, L"--until");
  if (!path || !until) return 2;
  char expected[4096];
  int expected_size = content ? WideCharToMultiByte(CP_UTF8, 0, content, -1, expected,
                                                    sizeof expected, NULL, NULL) - 1
                              : -1;
  if (content && expected_size < 0) return 2;
  DWORD deadline = GetTickCount() + timeout_option(argc, argv);
  HANDLE held = INVALID_HANDLE_VALUE;
  while (held == INVALID_HANDLE_VALUE && (LONG)(GetTickCount() - deadline) < 0) {
    if ((!after || GetFileAttributesW(after) != INVALID_FILE_ATTRIBUTES) &&
        (!content || file_reads(path, expected, (DWORD)expected_size))) {
      held = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
      /* Moved away between the look and the open: look again. */
      if (held != INVALID_HANDLE_VALUE && content &&
          !file_reads(path, expected, (DWORD)expected_size)) {
        CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
      }
    }
    if (held == INVALID_HANDLE_VALUE) Sleep(0);
  }
  out_format("{\"held\":%s}\n", held != INVALID_HANDLE_VALUE ? "true" : "false");
  out_flush();
  if (held == INVALID_HANDLE_VALUE) return 1;
  while (GetFileAttributesW(until) == INVALID_FILE_ATTRIBUTES) Sleep(20);
  CloseHandle(held);
  out_format("{\"released\":true}\n");
  out_flush();
  return 0;
}

/* ------------------------------------------------------------ trust-root */

static int cmd_trust_root(int argc, wchar_t **argv) {
  if (argc < 3) return 2;
  static BYTE der[65536];
  DWORD size = 0;
  HANDLE file = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  BOOL read = file != INVALID_HANDLE_VALUE && ReadFile(file, der, sizeof der, &size, NULL);
  DWORD error = read ? 0 : GetLastError();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  BOOL added = FALSE;
  if (read) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    added = store && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    if (!added) error = GetLastError();
    if (store) CertCloseStore(store, 0);
  }
  out_format("{\"trusted\":%s,\"error\":%lu}", added ? "true" : "false", (unsigned long)error);
  out_flush();
  return added ? 0 : 1;
}

/* ------------------------------------------------------------ peak-memory */

static DWORD find_process(const wchar_t *image) {
  DWORD found = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, image) == 0) found = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return found;
}

/* The peak only grows, so the last reading before the process ends is its
 * peak; readings every 10 ms miss at most the last moments before exit. */
static int cmd_peak_memory(int argc, wchar_t **argv) {
  const wchar_t *image = option(argc, argv, L"--image");
  if (!image) return 2;
  DWORD deadline = GetTickCount() + timeout_option(argc, argv);
  DWORD pid = 0;
  HANDLE process = NULL;
  while (!process && (LONG)(GetTickCount() - deadline) < 0) {
    pid = find_process(image);
    if (pid) process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid);
    if (!process) Sleep(10);
  }
  if (!process) {
    out_not_found();
    return 1;
  }
  SIZE_T peak = 0;
  int readings = 0;
  for (;;) {
    PROCESS_MEMORY_COUNTERS counters;
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(process, &counters, sizeof counters)) {
      ++readings;
      if (counters.PeakWorkingSetSize > peak) peak = counters.PeakWorkingSetSize;
    }
    if (WaitForSingleObject(process, 10) != WAIT_TIMEOUT) break;
  }
  CloseHandle(process);
  out_format("{\"found\":true,\"pid\":%lu,\"readings\":%d,\"peak_working_set_kib\":%lu}",
             (unsigned long)pid, readings, (unsigned long)(peak / 1024));
  out_flush();
  return 0;
}

/* ------------------------------------------------------------ render-text */

static int cmd_render_text(int argc, wchar_t **argv) {
  const wchar_t *text = option(argc, argv, L"--text");
  const wchar_t *face = option(argc, argv, L"--face");
  const wchar_t *pixel_height = option(argc, argv, L"--pixel-height");
  const wchar_t *weight = option(argc, argv, L"--weight");
  const wchar_t *width_text = option(argc, argv, L"--width");
  const wchar_t *height_text = option(argc, argv, L"--height");
  const wchar_t *out_path = option(argc, argv, L"--out");
  if (!text || !face || !pixel_height || !weight || !width_text || !height_text || !out_path)
    return 2;
  const int width = (int)wcstol(width_text, NULL, 10);
  const int height = (int)wcstol(height_text, NULL, 10);
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return 2;

  BITMAPINFO info = {0};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height; /* top-down */
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void *bits = NULL;
  HDC screen = GetDC(NULL);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, NULL, 0);
  ReleaseDC(NULL, screen);
  if (!dc || !bitmap || !bits) return 1;
  HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
  memset(bits, 0, (size_t)width * (size_t)height * 4);

  /* As the updater makes its fonts: negative height (character height in
   * pixels), character set 0, default precision and quality. */
  HFONT font = CreateFontW(-(int)wcstol(pixel_height, NULL, 10), 0, 0, 0,
                           (int)wcstol(weight, NULL, 10), FALSE, FALSE, FALSE, 0,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, face);
  HGDIOBJ old_font = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  RECT area = {0, 0, width, height};
  DrawTextW(dc, text, -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  GdiFlush();
  wchar_t chosen[LF_FACESIZE] = L"";
  GetTextFaceW(dc, LF_FACESIZE, chosen);

  size_t size = (size_t)width * (size_t)height * 3;
  unsigned char *rgb = malloc(size);
  BOOL written = FALSE;
  if (rgb) {
    const unsigned char *bgrx = bits;
    for (size_t i = 0; i < (size_t)width * (size_t)height; ++i) {
      rgb[3 * i] = bgrx[4 * i + 2];
      rgb[3 * i + 1] = bgrx[4 * i + 1];
      rgb[3 * i + 2] = bgrx[4 * i];
    }
    HANDLE file = CreateFileW(out_path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD count = 0;
    written = file != INVALID_HANDLE_VALUE && WriteFile(file, rgb, (DWORD)size, &count, NULL) &&
              count == size;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    free(rgb);
  }
  SelectObject(dc, old_font);
  SelectObject(dc, old_bitmap);
  DeleteObject(font);
  DeleteObject(bitmap);
  DeleteDC(dc);

  out_format("{\"rendered\":%s,\"face\":", written ? "true" : "false");
  out_json_string(chosen);
  out_format(",\"width\":%d,\"height\":%d}", width, height);
  out_flush();
  return written ? 0 : 1;
}

int wmain(int argc, wchar_t **argv) {
  if (argc < 2) return 2;
  const wchar_t *command = argv[1];
  if (wcscmp(command, L"wait-window") == 0) return cmd_wait_window(argc, argv);
  if (wcscmp(command, L"wait-box") == 0) return cmd_wait_box(argc, argv);
  if (wcscmp(command, L"press-ok") == 0) return cmd_press_ok(argc, argv);
  if (wcscmp(command, L"list-windows") == 0) return cmd_list_windows();
  if (wcscmp(command, L"list-processes") == 0) return cmd_list_processes();
  if (wcscmp(command, L"screen-metrics") == 0) return cmd_screen_metrics();
  if (wcscmp(command, L"keep") == 0) return cmd_keep();
  if (wcscmp(command, L"hold-file") == 0) return cmd_hold_file(argc, argv);
  if (wcscmp(command, L"hold-when") == 0) return cmd_hold_when(argc, argv);
  if (wcscmp(command, L"trust-root") == 0) return cmd_trust_root(argc, argv);
  if (wcscmp(command, L"peak-memory") == 0) return cmd_peak_memory(argc, argv);
  if (wcscmp(command, L"render-text") == 0) return cmd_render_text(argc, argv);
  return 2;
}
