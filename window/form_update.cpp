/*
 * Keeps a record of what the window shows beside the real surface and changes both together: a
 * setter writes the record, then hands the same value to the surface. Created() stands in front of
 * them and builds the window on first use, so callers need no set-up call. Changes of range, value
 * or template all end in one recomputation of the bar's text from the record.
 */
#include "window/form_update.h"

#include "window/rounded_frame.h"

namespace tuvelu {

// A default State supplies these values, and Created() emplaces another default State, so the
// record and the new window agree from the start.
WindowLayout FormUpdateLayout() {
  const FormUpdate::State initial;
  return WindowLayout{
      .title = std::string(1, '1'),
      .client_width = 6990,
      .client_height = 1245,
      .background = kWindowBackground,
      .status_rect = {0, initial.status_top, 6975, 375},
      .status_font = {"Segoe UI", 14.25, 400, 0},
      .status_text = initial.status_text,
      .progress_rect = {240, 620, 6495, 300},
      .progress_font = {"Segoe UI Semibold", 8.25, 600, 0},
      .progress_visible = initial.progress_visible,
      .progress_range = initial.progress_range,
      .progress_value = initial.progress_value,
      .progress_text = FillProgressText(initial.progress_template, initial.progress_value,
                                        initial.progress_range),
  };
}

std::string FillProgressText(const std::string& text_template, std::int32_t value,
                             std::int32_t range_end) {
  std::int64_t percent = 0;
  if (range_end > 0) {
    // Widened before multiplying, since value * 100 overflows 32 bits above 21474836. For example,
    // 524288 of 1048580 gives 52428800 / 1048580 = 49.
    percent = static_cast<std::int64_t>(value) * 100 / range_end;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
  }
  static constexpr std::string_view kPlaceholder = "{3}";
  const std::string number = std::to_string(percent);
  std::string text;
  std::size_t from = 0;
  for (std::size_t at; (at = text_template.find(kPlaceholder, from)) != std::string::npos;
       from = at + kPlaceholder.size()) {
    text.append(text_template, from, at - from);
    text += number;
  }
  text.append(text_template, from);
  return text;
}

FormUpdate::FormUpdate(WindowSurface& surface, UiServices& ui) : surface_(surface), ui_(ui) {}

FormUpdate::State& FormUpdate::Created() {
  if (!state_) {
    surface_.Create(FormUpdateLayout(), *this);
    // The record must exist before the frame set-up, which calls RefreshWindow and so re-enters
    // Created(); otherwise that call would create the window again. It follows Create so that a
    // failed creation leaves no record and the next operation retries.
    state_.emplace();
    ApplyRoundedFrame(*this, surface_, ui_, custom_frame_);
  }
  return *state_;
}

void FormUpdate::OpenWindow() {
  State& state = Created();
  surface_.Show();
  state.shown = true;
}

void FormUpdate::UnloadWindow() {
  if (!state_) return;
  // Drops all texts and progress values; a later operation starts a new window from the defaults.
  state_.reset();
  surface_.Destroy();
}

void FormUpdate::FocusWindow() {
  Created();
  surface_.Focus();
}

void FormUpdate::SetStatusText(const std::string& text) {
  Created().status_text = text;
  surface_.SetStatusText(text);
}

void FormUpdate::SetStatusTop(int twips) {
  Created().status_top = twips;
  surface_.SetStatusTop(twips);
}

void FormUpdate::ShowProgress(bool visible) {
  Created().progress_visible = visible;
  surface_.SetProgressVisible(visible);
}

void FormUpdate::SetProgressRange(std::int32_t range_end) {
  Created().progress_range = range_end;
  surface_.SetProgressRange(range_end);
  UpdateProgressText();
}

void FormUpdate::SetProgressValue(std::int32_t value) {
  Created().progress_value = value;
  surface_.SetProgressValue(value);
  UpdateProgressText();
}

void FormUpdate::SetProgressText(const std::string& text_template) {
  Created().progress_template = text_template;
  UpdateProgressText();
}

void FormUpdate::UpdateProgressText() {
  // Dereferenced unchecked, so callers must have gone through Created() first.
  const State& state = *state_;
  surface_.SetProgressText(
      FillProgressText(state.progress_template, state.progress_value, state.progress_range));
}

void FormUpdate::ResetProgressMode() {
  Created();
  surface_.ResetProgressMode();
}

void FormUpdate::RefreshProgress() {
  Created();
  surface_.RefreshProgress();
}

void FormUpdate::RefreshWindow() {
  Created();
  surface_.RefreshWindow();
}

void FormUpdate::PumpMessages() { ui_.PumpMessages(); }

void FormUpdate::SetBusyCursor(bool busy) { ui_.SetBusyCursor(busy); }

void FormUpdate::OnPaint(FramePainter& painter) { PaintFrameBorder(custom_frame_, painter); }

}  // namespace tuvelu
