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
  if (!opts_.KeepAliveAutoStart || opts_.SocketTimeout.count() == 0) return;
  std::lock_guard lk(keepAliveMu_);
  if (keepAliveThread_.joinable()) {
    if (cancelKeepAlive_) cancelKeepAlive_();
    if (keepAliveThread_.get_id() != std::this_thread::get_id())
      keepAliveThread_.join();
    else
      keepAliveThread_.detach();
  }
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  keepAliveCtx_ = ctx;
  cancelKeepAlive_ = cancel;
  keepAliveThread_ = std::thread([this] { KeepAlive(); });
}

void Client::stopKeepAlive() {
  std::thread t;
  {
    std::lock_guard lk(keepAliveMu_);
    if (cancelKeepAlive_) cancelKeepAlive_();
    if (!keepAliveThread_.joinable()) return;
    if (keepAliveThread_.get_id() == std::this_thread::get_id()) {
      keepAliveThread_.detach();  // Disconnect from the task itself: it ends on return
      return;
    }
    t = std::move(keepAliveThread_);
  }
  t.join();
}

void Client::KeepAlive() {
  if (!opts_.KeepAliveAutoStart || opts_.SocketTimeout.count() == 0) return;
  if (keepAliveRunning_) opts_.Logger->Warn("keepalive already running");
  opts_.Logger->Debug("starting keep alive");
  core::Context ctx;
  {
    std::lock_guard lk(keepAliveMu_);
    ctx = keepAliveCtx_;
  }
  keepAliveRunning_ = true;
  struct Clear {
    bool& b;
    ~Clear() { b = false; }
  } clear{keepAliveRunning_};

  std::string props;
  for (uint16_t p : opts_.KeepAliveProps) props += (props.empty() ? "" : ",") + std::to_string(p);
  auto first = GetAttrList(0xAC, 1, opts_.KeepAliveProps);
  if (first.err) {
    opts_.Logger->Error("initial keep alive property get failed",
                        {{"client.KeepAliveProps", props}, {"err", first.err}});
    return;
  }
  std::vector<uint8_t> previous(first.item->Rest().begin(), first.item->Rest().end());
  if (opts_.KeepAlivePollTags) {
    if (Err e = ListAllTagsWithContext(core::Context::Background(), 0)) {
      opts_.Logger->Error("keepalive list tags failed", {{"err", e}});
      return;
    }
  }
  for (;;) {
    if (!opts_.KeepAliveClock->Sleep(ctx, opts_.KeepAliveFrequency)) {
      opts_.KeepAliveAutoStart = false;
      return;
    }
    if (!Connected()) {
      opts_.Logger->Warn("keepalive failed. not connected");
      return;
    }
    auto next = GetAttrList(0xAC, 1, opts_.KeepAliveProps);
    if (next.err) {
      opts_.Logger->Error("keepalive failed", {{"err", next.err}});
      if (Err e = Disconnect()) opts_.Logger->Warn("keepalive disconnect failed", {{"err", e}});
      return;
    }
    std::vector<uint8_t> now(next.item->Rest().begin(), next.item->Rest().end());
    if (now == previous) continue;
    if (opts_.KeepAlivePollTags) {
      opts_.Logger->Debug("controller change detected. re-analyzing types",
                          {{"originalProps", hexOf(previous)}, {"newProps", hexOf(now)}});
      if (Err e = ListAllTagsWithContext(core::Context::Background(), 0)) {
        opts_.Logger->Warn("keepalive list tags failed.", {{"error", e}});
        return;
      }
    } else {
      opts_.Logger->Debug("controller change detected.",
                          {{"originalProps", hexOf(previous)}, {"newProps", hexOf(now)}});
    }
    previous = std::move(now);
  }
}

}  // namespace kel::platform::cip
