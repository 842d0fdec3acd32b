#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/services.h"

namespace tuvelu {

inline constexpr char kCheckingStatus[] = "Tuvel - Comprobando actualizaciones";
inline constexpr int kStatusTopAlone = 360;        // twips, the bar hidden
inline constexpr int kStatusTopAboveBar = 200;     // twips, the bar shown
inline constexpr std::int32_t kInitialProgressRange = 1048580;

// The layout a new window is made with.
WindowLayout FormUpdateLayout();

// The bar's text: every "{3}" of the template replaced by the whole
// percentage that value makes of range_end, rounded down.
std::string FillProgressText(const std::string& text_template, std::int32_t value,
                             std::int32_t range_end);

// The updater's one window, FormUpdate. Every operation but UnloadWindow,
// PumpMessages and SetBusyCursor creates the window first when it does not
// exist; creation runs the rounded-frame set-up.
class FormUpdate : private PaintHandler {
 public:
  struct State {
    std::string status_text = kCheckingStatus;
    int status_top = kStatusTopAboveBar;
    bool shown = false;
    bool progress_visible = false;
    std::int32_t progress_range = kInitialProgressRange;
    std::int32_t progress_value = 0;
    std::string progress_template;
  };

  FormUpdate(WindowSurface& surface, UiServices& ui);
  FormUpdate(const FormUpdate&) = delete;
  FormUpdate& operator=(const FormUpdate&) = delete;

  void OpenWindow();
  void UnloadWindow();
  void FocusWindow();
  void SetStatusText(const std::string& text);
  void SetStatusTop(int twips);
  void ShowProgress(bool visible);
  void SetProgressRange(std::int32_t range_end);
  void SetProgressValue(std::int32_t value);
  void SetProgressText(const std::string& text_template);
  void ResetProgressMode();
  void RefreshProgress();
  void RefreshWindow();
  void PumpMessages();
  void SetBusyCursor(bool busy);

  bool exists() const { return state_.has_value(); }
  const std::optional<State>& state() const { return state_; }
  bool custom_frame() const { return custom_frame_; }

 private:
  State& Created();
  void UpdateProgressText();
  void OnPaint(FramePainter& painter) override;

  WindowSurface& surface_;
  UiServices& ui_;
  std::optional<State> state_;
  bool custom_frame_ = false;  // survives UnloadWindow
};

}  // namespace tuvelu
