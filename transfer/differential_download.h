#pragma once

// Only the bytes that changed, never the same byte twice: a download that
// plans from the package's tail which entries the installed files already
// hold, fetches the others as ranges, and keeps what it received across runs
// (a build setting; the default download fetches every byte, from the
// first, every time).

#include <cstdint>
#include <string>

#include "run/run_context.h"

namespace tuvelu {

// After the size probe: fetches the package's tail, plans, fetches what the
// installed files do not hold into "update.zip" and records the files left
// in place in run.reused. Falls back to the whole package, once, for a
// package it cannot plan or that does not verify. False as DownloadPackage.
bool DownloadDifferentially(RunContext& run, const std::string& url, std::int32_t total_size);

}  // namespace tuvelu
