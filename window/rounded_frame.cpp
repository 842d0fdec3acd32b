/*
 * Decides who rounds the window's corners and, when the window manager is not chosen, shapes and
 * paints the frame itself. ApplyRoundedFrame queries the system and records a custom frame in the
 * caller's flag; PaintFrameBorder takes that flag at paint time and draws nothing when it is
 * false.
 */
#include "window/rounded_frame.h"

#include <algorithm>

#include "window/form_update.h"

namespace tuvelu {

std::uint32_t GetOsBuildNumber(UiServices& ui) {
  const OsVersionAnswer answer = ui.RtlGetVersion();
  return answer.status == 0 ? answer.build : 0;
}

bool IsCompositionEnabled(UiServices& ui) {
  const CompositionAnswer answer = ui.DwmIsCompositionEnabled();
  return answer.result == 0 && answer.enabled;
}

FrameChoice ChooseFrame(bool composition_enabled, bool remote_session, std::uint32_t build) {
  // A failed version query arrives as build 0, below the minimum, so it leads to the custom frame.
  if (build < kRoundedCornersMinBuild || !composition_enabled || remote_session) {
    return FrameChoice::kCustomFrame;
  }
  return FrameChoice::kWindowManagerRounding;
}

void ApplyRoundedFrame(FormUpdate& window, WindowSurface& surface, UiServices& ui,
                       bool& custom_frame) {
  try {
    window.RefreshWindow();
    window.PumpMessages();
    // All three are asked, in this order, whatever the first answers.
    const bool composition = IsCompositionEnabled(ui);
    const bool remote = ui.IsRemoteSession();
    const std::uint32_t build = GetOsBuildNumber(ui);
    if (ChooseFrame(composition, remote, build) == FrameChoice::kWindowManagerRounding) {
      surface.SetRoundCornerPreference();
      return;
    }
    // Set before the surface calls, so the border is still painted if one of them raises. Nothing
    // here sets it back to false.
    custom_frame = true;
    surface.SetClassStyle(surface.GetClassStyle() | kCsDropShadow);
    const PixelSize client = surface.ClientSize();
    surface.SetRoundRegion(client.width, client.height, kFrameCornerDiameter);
    window.RefreshWindow();
    window.PumpMessages();
  } catch (const std::exception&) {
    // A missing window-manager function or a failed call ends the set-up here:
    // the window keeps whatever was already applied.
  }
}

void PaintFrameBorder(bool custom_frame, FramePainter& painter) {
  if (!custom_frame) return;
  constexpr int b = kFrameBorderWidth;
  constexpr int d = kFrameCornerDiameter;
  constexpr int inner_diameter = std::max(d - b, 0);
  bool pen_selected = false;
  try {
    painter.SelectNullPen();
    pen_selected = true;
  } catch (const std::exception&) {
  }
  try {
    const PixelSize client = painter.ClientSize();
    painter.FillRoundRect(0, 0, client.width, client.height, d, d, kFrameBorderColor);
  } catch (const std::exception&) {
  }
  try {
    const PixelSize client = painter.ClientSize();
    // Covers all but the rim of the first fill, leaving a one-pixel border: a 300 by 100 client
    // area passes 1, 1, 299, 99 with corner diameter 14.
    painter.FillRoundRect(b, b, client.width - b, client.height - b, inner_diameter,
                          inner_diameter, kWindowBackground);
  } catch (const std::exception&) {
  }
  // Runs even when a fill failed, but only if the null pen was really selected.
  if (pen_selected) {
    try {
      painter.RestorePen();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace tuvelu
