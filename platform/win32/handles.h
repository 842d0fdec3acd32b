/*
 * Ties the release of Windows handles and device contexts to object lifetime. One move-only
 * template holds the value, and a small traits type tells it which value means "none" and which
 * call releases the handle. Two further classes cover cases that need a second value for the
 * release: the device context of a selection, or the window a context came from.
 */
#pragma once

// Owners of operating-system handles: each handle is released exactly once,
// by the object that owns it.

#include <utility>

#include "platform/win32/windows_api.h"

namespace tuvelu::win32 {

// Traits supplies Value, Invalid() and Close(). The chosen Invalid() must match the failure value
// of the call that made the handle, because the bool test and the release compare with nothing
// else.
template <typename Traits>
class Unique {
 public:
  using Value = typename Traits::Value;

  Unique() = default;
  explicit Unique(Value value) : value_(value) {}
  ~Unique() { Reset(); }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  Unique(Unique&& other) noexcept : value_(other.Release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  Value get() const { return value_; }
  explicit operator bool() const { return value_ != Traits::Invalid(); }

  // Gives up ownership without closing; the caller must release the result.
  Value Release() { return std::exchange(value_, Traits::Invalid()); }
  // The new value is stored before the old one is closed. Passing the handle already held would
  // close it and keep it.
  void Reset(Value value = Traits::Invalid()) {
    Value old = std::exchange(value_, value);
    if (old != Traits::Invalid()) Traits::Close(old);
  }

 private:
  Value value_ = Traits::Invalid();
};

struct KernelHandleTraits {
  using Value = HANDLE;
  static Value Invalid() { return nullptr; }
  static void Close(Value value) { CloseHandle(value); }
};

// CreateFileW reports failure as INVALID_HANDLE_VALUE, not null.
struct FileHandleTraits {
  using Value = HANDLE;
  static Value Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Value value) { CloseHandle(value); }
};

// Search handles from FindFirstFileW need FindClose; CloseHandle does not fit them.
struct FindHandleTraits {
  using Value = HANDLE;
  static Value Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Value value) { FindClose(value); }
};

struct InternetHandleTraits {
  using Value = HINTERNET;
  static Value Invalid() { return nullptr; }
  static void Close(Value value) { WinHttpCloseHandle(value); }
};

// FreeLibrary drops one reference, so the module must come from a call that added one, such as
// LoadLibraryW, not from plain GetModuleHandleW.
struct ModuleTraits {
  using Value = HMODULE;
  static Value Invalid() { return nullptr; }
  static void Close(Value value) { FreeLibrary(value); }
};

// An object must not be deleted while selected into a device context. Declare a SelectedObject
// after the owners of its object and context, so that it is destroyed first.
struct GdiObjectTraits {
  using Value = HGDIOBJ;
  static Value Invalid() { return nullptr; }
  static void Close(Value value) { DeleteObject(value); }
};

// For contexts made with CreateCompatibleDC; one from GetDC goes back through ReleaseDC instead.
struct MemoryDcTraits {
  using Value = HDC;
  static Value Invalid() { return nullptr; }
  static void Close(Value value) { DeleteDC(value); }
};

struct HookTraits {
  using Value = HHOOK;
  static Value Invalid() { return nullptr; }
  static void Close(Value value) { UnhookWindowsHookEx(value); }
};

// DestroyWindow works only on the thread that created the window, so the owner must be reset or
// destroyed there.
struct WindowTraits {
  using Value = HWND;
  static Value Invalid() { return nullptr; }
  static void Close(Value value) { DestroyWindow(value); }
};

struct AlgorithmProviderTraits {
  using Value = BCRYPT_ALG_HANDLE;
  static Value Invalid() { return nullptr; }
  static void Close(Value value) { BCryptCloseAlgorithmProvider(value, 0); }
};

struct CryptoKeyTraits {
  using Value = BCRYPT_KEY_HANDLE;
  static Value Invalid() { return nullptr; }
  static void Close(Value value) { BCryptDestroyKey(value); }
};

struct CryptoHashTraits {
  using Value = BCRYPT_HASH_HANDLE;
  static Value Invalid() { return nullptr; }
  static void Close(Value value) { BCryptDestroyHash(value); }
};

using KernelHandle = Unique<KernelHandleTraits>;
using FileHandle = Unique<FileHandleTraits>;
using FindHandle = Unique<FindHandleTraits>;
using InternetHandle = Unique<InternetHandleTraits>;
using Module = Unique<ModuleTraits>;
using GdiObject = Unique<GdiObjectTraits>;
using MemoryDc = Unique<MemoryDcTraits>;
using Hook = Unique<HookTraits>;
using Window = Unique<WindowTraits>;
using AlgorithmProvider = Unique<AlgorithmProviderTraits>;
using CryptoKey = Unique<CryptoKeyTraits>;
using CryptoHash = Unique<CryptoHashTraits>;

// Selects an object into a device context and puts the previous one back.
class SelectedObject {
 public:
  SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
  ~SelectedObject() {
    // Null and HGDI_ERROR are SelectObject's failure results; after either there is no earlier
    // object to put back.
    if (previous_ != nullptr && previous_ != HGDI_ERROR) SelectObject(dc_, previous_);
  }
  SelectedObject(const SelectedObject&) = delete;
  SelectedObject& operator=(const SelectedObject&) = delete;

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

// A screen device context from GetDC, released with ReleaseDC.
class ScreenDc {
 public:
  // A null window gives the context of the whole screen. The window is kept because ReleaseDC
  // needs it again, on the same thread that called GetDC.
  explicit ScreenDc(HWND window) : window_(window), dc_(GetDC(window)) {}
  ~ScreenDc() {
    if (dc_ != nullptr) ReleaseDC(window_, dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

}  // namespace tuvelu::win32
