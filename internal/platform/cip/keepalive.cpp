// The optional keep-alive task (off unless KeepAliveAutoStart is set): it reads a few
// identity attributes every period and notes when they change.
#include "internal/platform/cip/client.hpp"

namespace kel::platform::cip {

namespace {

std::string hexOf(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

void Client::startKeepAlive() {
  if (!KeepAliveAutoStart || SocketTimeout.count() == 0) return;
  std::lock_guard lk(keepAliveMu);
  if (keepAliveThread.joinable()) {
    if (cancel_keepalive) cancel_keepalive();
    if (keepAliveThread.get_id() != std::this_thread::get_id())
      keepAliveThread.join();
    else
      keepAliveThread.detach();
  }
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  keepAliveCtx = ctx;
  cancel_keepalive = cancel;
  keepAliveThread = std::thread([this] { KeepAlive(); });
}

void Client::stopKeepAlive() {
  std::thread t;
  {
    std::lock_guard lk(keepAliveMu);
    if (cancel_keepalive) cancel_keepalive();
    if (!keepAliveThread.joinable()) return;
    if (keepAliveThread.get_id() == std::this_thread::get_id()) {
      keepAliveThread.detach();  // Disconnect from the task itself: it ends on return
      return;
    }
    t = std::move(keepAliveThread);
  }
  t.join();
}

void Client::KeepAlive() {
  if (!KeepAliveAutoStart || SocketTimeout.count() == 0) return;
  if (keepAliveRunning) Logger->Warn("keepalive already running");
  Logger->Debug("starting keep alive");
  core::Context ctx;
  {
    std::lock_guard lk(keepAliveMu);
    ctx = keepAliveCtx;
  }
  keepAliveRunning = true;
  struct Clear {
    bool& b;
    ~Clear() { b = false; }
  } clear{keepAliveRunning};

  std::string props;
  for (uint16_t p : KeepAliveProps) props += (props.empty() ? "" : ",") + std::to_string(p);
  auto first = GetAttrList(0xAC, 1, KeepAliveProps);
  if (first.err) {
    Logger->Error("initial keep alive property get failed",
                  {{"client.KeepAliveProps", props}, {"err", first.err}});
    return;
  }
  std::vector<uint8_t> previous(first.item->Rest().begin(), first.item->Rest().end());
  if (KeepAlivePollTags) {
    if (Err e = ListAllTagsWithContext(core::Context::Background(), 0)) {
      Logger->Error("keepalive list tags failed", {{"err", e}});
      return;
    }
  }
  for (;;) {
    if (!KeepAliveClock->Sleep(ctx, KeepAliveFrequency)) {
      KeepAliveAutoStart = false;
      return;
    }
    if (!Connected()) {
      Logger->Warn("keepalive failed. not connected");
      return;
    }
    auto next = GetAttrList(0xAC, 1, KeepAliveProps);
    if (next.err) {
      Logger->Error("keepalive failed", {{"err", next.err}});
      if (Err e = Disconnect()) Logger->Warn("keepalive disconnect failed", {{"err", e}});
      return;
    }
    std::vector<uint8_t> now(next.item->Rest().begin(), next.item->Rest().end());
    if (now == previous) continue;
    if (KeepAlivePollTags) {
      Logger->Debug("controller change detected. re-analyzing types",
                    {{"originalProps", hexOf(previous)}, {"newProps", hexOf(now)}});
      if (Err e = ListAllTagsWithContext(core::Context::Background(), 0)) {
        Logger->Warn("keepalive list tags failed.", {{"error", e}});
        return;
      }
    } else {
      Logger->Debug("controller change detected.",
                    {{"originalProps", hexOf(previous)}, {"newProps", hexOf(now)}});
    }
    previous = std::move(now);
  }
}

}  // namespace kel::platform::cip
