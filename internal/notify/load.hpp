// The start-up loader of the stored notification settings.
#pragma once

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::store {
class Q;
}

namespace kel::notify {

class Notifier;

// The demo plant's machines made quiet; the stored "notifications" row opened into the
// notifier (the default when nothing usable is stored), and sealed again in place when
// it still holds a plain secret. An error leaves what was installed before it.
kel::Err LoadNotifications(const core::Context& ctx, store::Q& q, Notifier& n);

}  // namespace kel::notify
