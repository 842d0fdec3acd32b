#pragma once

#include <exception>

namespace tuvelu {

// Runs a step whose failure must not stop what comes after it: the start-up
// steps, the tidying of a failure exit, the removal of leftovers.
template <typename Step>
void IgnoringErrors(const Step& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

}  // namespace tuvelu
