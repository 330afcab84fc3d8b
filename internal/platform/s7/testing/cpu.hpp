// A scriptable S7 CPU on 127.0.0.1 for tests: memory by area and data block, a PDU
// length, and faults on request (a refused connection or setup, a refusal of whole
// jobs, return codes per item, silence, a reply cut off mid-frame). Records every
// request it receives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/netx/netx.hpp"
#include "internal/platform/s7/pdu.hpp"

namespace kel::platform::s7::testing {

struct Request {
  uint8_t function = 0;         // kFnSetup, kFnReadVar, kFnWriteVar
  std::vector<ItemSpec> items;  // read var and write var
  std::vector<DataItem> data;   // write var
  uint16_t proposedPDU = 0;     // setup
  size_t frameSize = 0;         // the whole frame, TPKT header included
};

class ScriptedCPU {
 public:
  ScriptedCPU();
  ~ScriptedCPU();
  ScriptedCPU(const ScriptedCPU&) = delete;
  ScriptedCPU& operator=(const ScriptedCPU&) = delete;

  std::string Addr() const { return addr_; }
  int Port() const;

  // Memory; areas and blocks exist once set. Reads past the end answer 0x05, unknown
  // areas and blocks 0x0A.
  void Set(uint8_t area, uint16_t db, uint32_t start, std::vector<uint8_t> bytes);
  std::vector<uint8_t> Get(uint8_t area, uint16_t db, uint32_t start, size_t n) const;

  void SetPDU(uint16_t pdu);
  // A connection request is answered by a disconnect request.
  void RefuseConnect(bool on);
  // A setup communication is refused with an error class.
  void RefuseSetup(bool on);
  // Read and write jobs are refused as a whole with class and code (0, 0: off).
  void RefuseJobs(uint8_t errClass, uint8_t errCode);
  // The return code of an item; none: answer from memory.
  void SetItemCode(std::function<std::optional<uint8_t>(const ItemSpec&)> code);
  // Jobs are read but never answered.
  void SetSilent(bool on);
  // The next job reply is cut after half its bytes and the connection closed.
  void CutNextReply();
  // Every open connection is closed now.
  void DropConnections();

  int Connections() const;
  std::vector<Request> Requests() const;
  // Read var jobs only.
  std::vector<Request> Reads() const;
  void ClearRequests();

 private:
  void acceptLoop();
  void serve(platform::netx::Conn& c);
  std::optional<std::vector<uint8_t>> answer(std::span<const uint8_t> payload, bool& cut);

  std::unique_ptr<platform::netx::Listener> ln_;
  std::string addr_;
  mutable std::mutex mu_;
  std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> mem_;
  uint16_t pdu_ = 480;
  bool refuseConnect_ = false, refuseSetup_ = false, silent_ = false, cutNext_ = false;
  uint8_t jobClass_ = 0, jobCode_ = 0;
  std::function<std::optional<uint8_t>(const ItemSpec&)> itemCode_;
  std::vector<Request> requests_;
  int connections_ = 0;
  std::vector<platform::netx::Conn*> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kel::platform::s7::testing
