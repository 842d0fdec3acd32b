#pragma once

#include <cstdint>

#include "platform/services.h"

namespace tuvelu {

class FormUpdate;

inline constexpr std::uint32_t kRoundedCornersMinBuild = 22100;
inline constexpr int kFrameCornerDiameter = 15;
inline constexpr int kFrameBorderWidth = 1;
inline constexpr Rgb kFrameBorderColor{180, 180, 180};
inline constexpr Rgb kWindowBackground{240, 240, 240};
inline constexpr std::uint32_t kCsDropShadow = 0x20000;

enum class FrameChoice { kWindowManagerRounding, kCustomFrame };

// The build number, 0 when the query reports failure.
std::uint32_t GetOsBuildNumber(UiServices& ui);
bool IsCompositionEnabled(UiServices& ui);

FrameChoice ChooseFrame(bool composition_enabled, bool remote_session, std::uint32_t build);

// Runs at every creation of the window. An error ends the set-up where it
// happens; what was applied stays, custom_frame included.
void ApplyRoundedFrame(FormUpdate& window, WindowSurface& surface, UiServices& ui,
                       bool& custom_frame);

// Runs on every paint; each step's error is ignored.
void PaintFrameBorder(bool custom_frame, FramePainter& painter);

}  // namespace tuvelu
