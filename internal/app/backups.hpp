// The backup part of the run (backups.cpp): the notice of a failed backup, apart from
// the wiring so that what it tells can be tried on its own.
#pragma once

#include <functional>

#include "internal/core/err.hpp"

namespace kel::notify {
class Notifier;
}

namespace kel::app {

// The backup runner's OnFail: a system notification "Backup failed" with the problem,
// the hourly retry and what to check. Nothing when there is no notifier.
std::function<void(const Err&)> BackupFailNotice(notify::Notifier* n);

}  // namespace kel::app
