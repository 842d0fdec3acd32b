#pragma once

#include <optional>
#include <string>

#include "driver/app_directory.h"
#include "driver/update_run.h"
#include "platform/services.h"
#include "window/form_update.h"

namespace tuvelu {

// The state of one run, never persisted.
struct RunContext {
  RunContext(Platform& platform_services, std::string update_server_base)
      : platform(platform_services),
        app(platform_services.files, platform_services.system.ApplicationDirectory(),
            platform_services.system.PathSeparator()),
        window(platform_services.window, platform_services.ui),
        server_base(std::move(update_server_base)) {}

  Platform& platform;
  AppDirectory app;
  FormUpdate window;
  std::string server_base;

  std::string installed_version;
  std::string remote_version;
  bool update_needed = false;

  // The stop of the main program, still running perhaps.
  std::unique_ptr<StartedProcess> stop_command;

  // The failure exit an error in the current phase takes; none during the
  // guards and the start-up.
  std::optional<FailureKind> armed_failure;
};

}  // namespace tuvelu
