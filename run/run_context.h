#pragma once

#include <optional>
#include <string>
#include <vector>

#include "package/update_plan.h"
#include "vocabulary/app_directory.h"
#include "platform/services.h"
#include "run/differential.h"
#include "run/parallel_pieces.h"
#include "vocabulary/run_outcome.h"
#include "window/form_update.h"

namespace tuvelu {

// The state of one run, never persisted.
struct RunContext {
  RunContext(Platform& platform_services, std::string update_server_base,
             std::string package_public_key_pem = {})
      : platform(platform_services),
        app(platform_services.files, platform_services.system.ApplicationDirectory(),
            platform_services.system.PathSeparator()),
        window(platform_services.window, platform_services.ui),
        server_base(std::move(update_server_base)),
        package_public_key(std::move(package_public_key_pem)) {}

  Platform& platform;
  AppDirectory app;
  FormUpdate window;
  std::string server_base;
  // The publisher's public key (PEM) packages must be signed with; empty: no
  // signature is looked for.
  std::string package_public_key;
  // Pieces of the package in flight at once (one: one after another).
  ParallelPieces parallel;
  // Set in a build that fetches only the entries that changed.
  DifferentialDownload differential;
  // Files the downloaded package does not carry because the installed ones
  // already hold its entries: left in place by the installation.
  std::map<std::string, ReusedFile> reused;  // by entry name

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
