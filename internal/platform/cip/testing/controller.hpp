// A scripted Logix controller on 127.0.0.1 for tests. It reads requests with its own
// small parser (not the package's readers), records each one, and per request answers,
// stays silent, waits, cuts its reply short, closes, or answers with an encapsulation
// or a general status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::cip::testing {

// The little-endian 32-bit word at `at` of a request's or reply's bytes.
inline uint32_t ReadU32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

struct Request {
  uint16_t command = 0;
  uint32_t session = 0;
  std::vector<uint8_t> frame;  // the whole message, header included
  bool connected = false;      // a SendUnitData request
  uint32_t connectionID = 0;   // its address item
  uint16_t sequence = 0;       // its sequence count
  uint8_t service = 0;         // the CIP service; 0 for RegisterSession
  std::vector<uint8_t> path;   // the request path
  std::vector<uint8_t> data;   // what follows the path
  std::vector<uint8_t> cip;    // service, path size, path and data
};

struct Action {
  enum Do { Answer, Silent, Cut, Close };
  Do what = Answer;
  uint32_t encapStatus = 0;              // non-zero: header status, no payload
  std::optional<uint8_t> generalStatus;  // replaces the reply's general status
  core::Duration delay{0};               // waits before answering
};

class ScriptedController {
 public:
  ScriptedController();
  ~ScriptedController();
  ScriptedController(const ScriptedController&) = delete;
  ScriptedController& operator=(const ScriptedController&) = delete;

  std::string Addr() const { return addr_; }
  int Port() const;

  // How each request is met; by default every request is answered.
  void Script(std::function<Action(const Request&)> script);
  // The identity's major revision (attribute 4 of class 1 instance 1); 20 by default.
  void SetRevision(uint8_t major);
  // A sink for the answers of connected services that the base controller lacks; it
  // returns the reply's bytes after the sequence count (service | 0x80, 0, status, ...).
  using Handler = std::function<std::optional<std::vector<uint8_t>>(const Request&)>;
  void SetHandler(Handler h);

  // --- The tag table (names are matched in lower case) ---
  // An atomic tag or array: type code and the elements' bytes.
  void SetTag(std::string name, uint8_t type, std::vector<uint8_t> bytes, uint32_t instance = 0);
  // A structure (or STRING: handle 0x0FCE) with its bytes after the handle.
  void SetStruct(std::string name, uint16_t handle, std::vector<uint8_t> bytes,
                 uint32_t instance = 0);
  void SetString(std::string name, std::string_view text, uint32_t instance = 0);
  // The bytes after the type field (after the handle for a structure).
  std::vector<uint8_t> TagBytes(const std::string& name) const;
  // Replies with more element bytes than this answer 0x06 and are fetched in fragments.
  void SetFragmentSize(size_t n);
  // Requests of this service (embedded ones included) answer this general status.
  void Refuse(uint8_t service, uint8_t status);

  // A symbol of the listing (class 0x6B), with its 16-bit type word and dimensions.
  struct Symbol {
    uint32_t instance = 0;
    std::string name;
    uint16_t type = 0;
    uint32_t dims[3] = {0, 0, 0};
  };
  // Symbols of the controller scope, or of a program (program "" is the controller).
  void AddSymbol(const std::string& program, Symbol s);
  void AddProgram(uint16_t instance, std::string name);
  struct Member {
    std::string name;
    uint16_t type = 0;
    uint32_t offset = 0;
    uint16_t info = 0;  // an array member's element count, a BOOL's bit
  };
  struct Template {
    std::string name;  // as the controller stores it (may hold ";n...")
    uint32_t sizeBytes = 0;
    uint16_t handle = 0;
    std::vector<Member> members;
  };
  void AddTemplate(uint16_t instance, Template t);
  // Listing replies hold at most this many entries, then status 0x06.
  void SetPageSize(size_t n);

  std::vector<Request> Requests() const;
  // Requests of one CIP service.
  std::vector<Request> Requests(uint8_t service) const;
  void ClearRequests();
  int Connections() const;
  // Closes every open connection now.
  void DropConnections();

  // Reply builders, also for handlers.
  static std::vector<uint8_t> Status(uint8_t service, uint8_t status,
                                     std::vector<uint8_t> data = {});

 private:
  void acceptLoop();
  void serve(platform::netx::Conn& c);
  struct Session {
    uint32_t handle = 0;
    uint32_t toID = 0;
  };
  std::vector<uint8_t> answer(Session& s, const Request& r, const Action& a);

  struct Tag {
    uint8_t type = 0;
    uint16_t handle = 0;
    std::vector<uint8_t> bytes;
    uint32_t instance = 0;
  };
  // The answer of one (possibly embedded) tag service, after the sequence count.
  std::vector<uint8_t> service(const Request& r);
  std::vector<uint8_t> readTag(const Request& r, bool frag);
  std::vector<uint8_t> writeTag(const Request& r);
  std::vector<uint8_t> multi(const Request& r);
  std::vector<uint8_t> listing(const Request& r);
  std::vector<uint8_t> templateAttrs(const Request& r);
  std::vector<uint8_t> templateRead(const Request& r);
  Tag* lookup(const std::vector<uint8_t>& path, size_t* offset, size_t* elem);

  std::map<std::string, Tag> tags_;
  size_t frag_ = 0;
  std::map<uint8_t, uint8_t> refuse_;
  std::map<std::string, std::vector<Symbol>> symbols_;
  std::map<uint16_t, std::string> programs_;
  std::map<uint16_t, Template> templates_;
  size_t page_ = 1000;

  std::unique_ptr<platform::netx::Listener> ln_;
  std::string addr_;
  mutable std::mutex mu_;
  std::function<Action(const Request&)> script_;
  Handler handler_;
  uint8_t revision_ = 20;
  uint32_t nextConn_ = 0x10000;
  std::vector<Request> requests_;
  int connections_ = 0;
  std::vector<platform::netx::Conn*> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kel::platform::cip::testing
