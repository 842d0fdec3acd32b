#pragma once

// The one place where the Windows headers come in. Included only by the
// Windows backend's own files, never by the portable core.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif

#include <windows.h>
#include <bcrypt.h>
#include <commctrl.h>
#include <winhttp.h>
#include <winioctl.h>
