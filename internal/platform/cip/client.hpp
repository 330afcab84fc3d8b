// The EtherNet/IP explicit-messaging client: one encapsulation session and one class-3
// CIP connection to one Logix controller, with its settings, caches and logger. Every
// request goes through sendRecvData, which serialises request and reply under mu_.
//
//   cip::ClientOptions o;
//   o.SocketTimeout = 2s;
//   auto c = cip::NewClient("10.0.0.5:44818", std::move(o));
//   if (Err e = c->Connect(ctx)) ...;
//   ... requests ...
//   c->Disconnect();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/platform/cip/eip.hpp"
#include "internal/platform/cip/errors.hpp"
#include "internal/platform/cip/pack.hpp"
#include "internal/platform/cip/segments.hpp"
#include "internal/platform/cip/status.hpp"
#include "internal/platform/cip/types.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::cip {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// --- Logging -----------------------------------------------------------------------

class LoggerInterface {
 public:
  virtual ~LoggerInterface() = default;
  virtual void Debug(std::string_view msg, std::vector<core::Attr> kv = {}) = 0;
  virtual void Info(std::string_view msg, std::vector<core::Attr> kv = {}) = 0;
  virtual void Warn(std::string_view msg, std::vector<core::Attr> kv = {}) = 0;
  virtual void Error(std::string_view msg, std::vector<core::Attr> kv = {}) = 0;
};

class LoggerInterfaceWith : public LoggerInterface {
 public:
  virtual std::shared_ptr<LoggerInterface> With(std::vector<core::Attr> kv) = 0;
};

// The library's logger over the process's structured log.
class Logger final : public LoggerInterfaceWith {
 public:
  explicit Logger(core::Logger l = {}) : l_(std::move(l)) {}
  void Debug(std::string_view msg, std::vector<core::Attr> kv = {}) override;
  void Info(std::string_view msg, std::vector<core::Attr> kv = {}) override;
  void Warn(std::string_view msg, std::vector<core::Attr> kv = {}) override;
  void Error(std::string_view msg, std::vector<core::Attr> kv = {}) override;
  std::shared_ptr<LoggerInterface> With(std::vector<core::Attr> kv) override;

 private:
  core::Logger l_;
};

// --- Listed tags, programs and templates (filled by the listing) -------------------

struct KnownProgram final : Serializable {
  std::string Name;
  uint32_t ID = 0;
  std::vector<uint8_t> Bytes() const override;
  int Len() const override { return static_cast<int>(Bytes().size()); }
};

struct TagInfo {
  uint8_t Type = 0;
  uint8_t TypeInfo = 0;
  uint32_t Dimension1 = 0, Dimension2 = 0, Dimension3 = 0;
};

struct msgMemberInfo {
  uint16_t Info = 0;
  uint16_t Type = 0;
  uint32_t Offset = 0;
};

struct msgGetTemplateAttrListResponse {
  uint16_t SequenceCount = 0;
  uint8_t Service = 0, Reserved = 0, Status = 0, Status_extended = 0;
  uint16_t Count = 0;
  uint16_t SizeWords_ID = 0, SizeWords_Status = 0;
  uint32_t SizeWords = 0;
  uint16_t SizeBytes_ID = 0, SizeBytes_Status = 0;
  uint32_t SizeBytes = 0;
  uint16_t MemberCount_ID = 0, MemberCount_Status = 0, MemberCount = 0;
  uint16_t Handle_ID = 0, Handle_Status = 0, Handle = 0;
};

struct UDTDescriptor;
struct UDTMemberDescriptor {
  std::string Name;
  msgMemberInfo Info;
  std::shared_ptr<UDTDescriptor> UDT;
};
struct UDTDescriptor {
  uint32_t Instance_ID = 0;
  std::string Name;
  msgGetTemplateAttrListResponse Info;
  std::vector<UDTMemberDescriptor> Members;
  // The bytes the members cover: the largest offset plus its member's type size.
  uint32_t Size() const;
};

struct KnownTag final : Serializable {
  std::string Name;
  TagInfo Info;
  uint32_t Instance = 0;
  std::vector<int> Array_Order;
  std::shared_ptr<UDTDescriptor> UDT;
  std::shared_ptr<KnownProgram> Parent;
  uint32_t DataTableID = 0;
  std::vector<uint8_t> Bytes() const override;
  int Len() const override { return static_cast<int>(Bytes().size()); }
};

// A built request path (see ioi.cpp).
struct tagIOI final : Serializable {
  std::string Path;
  uint8_t Type = 0;
  bool BitAccess = false;
  int BitPosition = 0;
  std::vector<uint8_t> Buffer;
  std::vector<uint8_t> Bytes() const override { return Buffer; }
  int Len() const override { return static_cast<int>(Buffer.size()); }
};

// --- The client --------------------------------------------------------------------

struct Controller {
  std::string IpAddress;
  uint16_t Port = 0;
  uint16_t VendorId = 0;
  std::optional<std::vector<uint8_t>> Path;
};

enum connectionStatus : int { disconnected = 0, connecting = 1, connected = 2, disconnecting = 3 };

struct tagDesc;
struct listPlan;

// What a client's tag paths depend on beside the names, so that a kept list knows when
// to build them again.
struct pathState {
  uint64_t client = 0, generation = 0, listings = 0;
  int firmware = 0;
  uint16_t connectionSize = 0;
  bool operator==(const pathState&) const = default;
};

// A multi-tag read of one list of tags, kept by the caller from scan to scan: the client
// builds each tag's request path and each packet's request bytes on its first read and
// again only when the paths may have changed (a new connection, a listing, a smaller
// connection size).
class ListRead {
 public:
  ListRead(std::vector<std::string> tags, std::vector<Value> samples, std::vector<int> counts);
  ~ListRead();
  ListRead(ListRead&&) noexcept;
  ListRead& operator=(ListRead&&) noexcept;

  const std::vector<std::string>& Tags() const { return tags_; }

 private:
  friend class Client;
  std::vector<std::string> tags_;
  std::vector<Value> samples_;
  std::vector<int> counts_;
  std::unique_ptr<listPlan> plan_;
};

// One reply of sendRecvData: the header's fields and the payload as a byte source.
struct Reply {
  eipHeader Header;
  CIPItem Payload;
};

// The process-wide sequence count of connected requests, seeded at random.
uint32_t NextConnectedSequence();

// The client's settings, given once when it is made. Connect fills zero values with the
// defaults, and a refused Large Forward Open lowers ConnectionSize to 511.
struct ClientOptions {
  cip::Controller Controller;
  uint32_t SerialNumber = 0;
  uint16_t VendorId = 0x9999;
  core::Duration SocketTimeout = 10s;
  bool AutoConnect = true;
  bool KeepAliveAutoStart = false;
  std::vector<uint16_t> KeepAliveProps = {1, 2, 3, 4, 10};
  core::Duration KeepAliveFrequency = 30s;
  bool KeepAlivePollTags = false;
  core::Duration RPI = 2500ms;
  uint16_t ConnectionSize = 4000;
  // Null: the process's log.
  std::shared_ptr<LoggerInterface> Logger;
  // The dial seam; tests redirect it to loopback.
  platform::netx::DialFunc Dial = platform::netx::DialTCP;
  // Time for the keep-alive's period.
  const core::Clock* KeepAliveClock = &core::RealClock();
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The settings as Connect uses them.
  const ClientOptions& Options() const { return opts_; }

  // --- What the listing found (list.cpp); unguarded, so read them on the listing thread ---
  // Tags by lower-cased name, a program's as "program:<program>.<tag>".
  const std::map<std::string, KnownTag>& KnownTags() const { return knownTags_; }
  // Structure templates by name.
  const std::map<std::string, std::shared_ptr<UDTDescriptor>>& KnownTypes() const {
    return knownTypes_;
  }
  // Programs by lower-cased name; none before the first listing.
  const std::optional<std::map<std::string, std::shared_ptr<KnownProgram>>>& KnownPrograms() const {
    return knownPrograms_;
  }

  // --- Lifecycle (client.cpp) ---
  // ctx bounds the dial, the session and both Forward Opens.
  Err Connect(const core::Context& ctx);
  Err Connect() { return Connect(core::Context::Background()); }
  Err Disconnect();
  bool Connected();

  // --- Reads (read.cpp, multiread.cpp) ---
  // One Read Tag (with Read Tag Fragmented follow-ups on status 0x06), decoded by the
  // type the controller reports.
  Result<Value> ReadSingleWithContext(const core::Context& ctx, std::string_view tag, CIPType type,
                                      uint16_t count);
  // Into a caller's variable: a number, bool or text; a list of them (bools as 32-bit
  // words); a dynamic value (the structure's bytes).
  template <class T>
  Err ReadWithContext(const core::Context& ctx, std::string_view tag, T& out);
  template <class T>
  Err ReadWithContext(const core::Context& ctx, std::string_view tag, std::vector<T>& out);
  Err ReadWithContext(const core::Context& ctx, std::string_view tag, Value& out);
  // A structure into a record (out's type says the layout), or a list of them.
  Err ReadWithContext(const core::Context& ctx, std::string_view tag, Record& out);
  Err ReadWithContext(const core::Context& ctx, std::string_view tag, std::vector<Record>& out);
  // Many tags in Multiple Service Packets; one value per tag in the order asked.
  Result<std::vector<Value>> ReadListWithContext(const core::Context& ctx,
                                                 const std::vector<std::string>& tags,
                                                 const std::vector<Value>& samples,
                                                 const std::vector<int>& counts);
  // The same read of a list kept across scans; the same requests go out.
  Result<std::vector<Value>> ReadListWithContext(const core::Context& ctx, ListRead& list);

  // --- Writes (write.cpp) ---
  Err WriteWithContext(const core::Context& ctx, std::string_view tag, const Value& value);
  // A record, packed into the structure layout under its type's handle.
  Err WriteWithContext(const core::Context& ctx, std::string_view tag, const Record& record);

  // --- Keep-alive (keepalive.cpp) ---
  // The keep-alive loop; returns at once unless KeepAliveAutoStart is set and
  // SocketTimeout is not zero.
  void KeepAlive();

  // --- Attributes (attr.cpp) ---
  Result<CIPItem> GetAttrSingle(uint16_t cls, uint32_t instance, uint16_t attr);
  // Get Attribute List; on a status the item comes back beside the error.
  struct ItemResult {
    std::optional<CIPItem> item;
    Err err;
  };
  ItemResult GetAttrList(uint16_t cls, uint32_t instance, const std::vector<uint16_t>& attrs);
  // A request of the caller's service, path and data; a refusal is a CIPStatusError
  // with the item beside it.
  ItemResult GenericCIPMessageWithContext(const core::Context& ctx, uint8_t service,
                                          std::span<const uint8_t> path,
                                          std::span<const uint8_t> data);

  // --- Listing (list.cpp) ---
  Err ListAllTagsWithContext(const core::Context& ctx, uint32_t start);
  Err ListAllProgramsWithContext(const core::Context& ctx);
  Result<std::vector<KnownTag>> ListSubTagsWithContext(const core::Context& ctx,
                                                       const KnownProgram& program, uint32_t start);
  Result<msgGetTemplateAttrListResponse> GetTemplateInstanceAttrWithContext(
      const core::Context& ctx, uint32_t instance);
  Err ListMembersWithContext(const core::Context& ctx, uint32_t instance, UDTDescriptor& out);

 private:
  Err checkConnection();
  // --- Exchange (exchange.cpp) ---
  Result<std::vector<uint8_t>> sendMsgBuild(uint16_t command, std::span<const uint8_t> payload);
  Err sendData(const core::Context& ctx, std::span<const uint8_t> b);
  Result<Reply> recvData(const core::Context& ctx);
  Result<Reply> sendRecvData(const core::Context& ctx, uint16_t command,
                             std::span<const uint8_t> payload);
  // The connected envelope: [A1 otConnectionID_, B1 data] as SendUnitData; the
  // reply payload comes back unread.
  Result<Reply> sendConnected(const core::Context& ctx, const CIPItem& data);

  // --- Forward Open and Close (forwardopen.cpp) ---
  Result<CIPItem> newForwardOpenLarge();
  Result<CIPItem> newForwardOpenStandard();
  // The request both forms share; large: 32-bit connection parameters, else 16-bit.
  CIPItem newForwardOpen(bool large);
  Err forwardOpen(const core::Context& ctx, const CIPItem& fwd);
  Result<std::vector<CIPItem>> parseResponse(const eipHeader& hdr, CIPItem& payload);

  // --- Tag paths (ioi.cpp) ---
  Result<std::shared_ptr<const tagIOI>> newIOI(std::string_view tag, uint8_t type);

  // The reply reader of GetAttrSingle: CPF header, items, attribute reply header.
  Result<CIPItem> readAttrSingleReply(CIPItem& payload);
  // The controller's major revision, asked once per connection; 0 when unknown.
  int firmware();
  uint32_t nextSequence() { return sequence_.fetch_add(1) + 1; }

  template <class T>
  Result<T> read(const core::Context& ctx, std::string_view tag);
  template <class T>
  Result<std::vector<T>> readArray(const core::Context& ctx, std::string_view tag, size_t count);
  Result<std::vector<uint8_t>> readFragmented(const core::Context& ctx, const tagIOI& ioi,
                                              uint16_t count, std::span<const uint8_t> first);
  Result<std::pair<std::vector<uint8_t>, uint8_t>> sendFragReadRequest(const core::Context& ctx,
                                                                       const tagIOI& ioi,
                                                                       uint16_t count,
                                                                       uint32_t offset);
  // How many of tags one packet carries; paths gets the request path of each counted.
  Result<size_t> countIOIsThatFit(std::span<const tagDesc> tags,
                                  std::vector<std::shared_ptr<const tagIOI>>& paths);
  Result<std::vector<Value>> readList(const core::Context& ctx, std::span<const tagDesc> tags,
                                      std::span<const std::shared_ptr<const tagIOI>> paths,
                                      int depth);
  // One packet's request after its sequence count, sent and its replies decoded.
  Result<std::vector<Value>> sendList(const core::Context& ctx, std::span<const uint8_t> body,
                                      std::span<const tagDesc> tags,
                                      std::span<const std::shared_ptr<const tagIOI>> paths);
  pathState pathsNow();
  Result<std::unique_ptr<listPlan>> planList(const ListRead& list);
  Err listMembers(const core::Context& ctx, uint32_t instance, UDTDescriptor& out,
                  std::vector<uint32_t>& chain);
  // A connected request of our own: reply data item (index 1) positioned after the
  // reply head, and the head's 16-bit status word.
  Result<std::pair<CIPItem, uint16_t>> listRequest(const core::Context& ctx, uint8_t service,
                                                   std::span<const uint8_t> path,
                                                   std::span<const uint8_t> data,
                                                   std::string_view headText);
  Err writeUdt(const core::Context& ctx, std::string_view tag, const Record& record);
  Err writeSingle(const core::Context& ctx, std::string_view tag, const Value& value);

  Err startConnect();
  Err connectSteps(const core::Context& ctx);
  Err registerSession(const core::Context& ctx);
  Err startDisconnect();
  // Builds and sends the Forward Close; only a build failure comes back.
  Err forwardClose();
  void startKeepAlive();
  void stopKeepAlive();

  ClientOptions opts_;
  // The session and its connection.
  uint32_t sessionHandle_ = 0;
  uint32_t otConnectionID_ = 0;
  uint16_t headerSequence_ = 0;
  uint16_t connectionSerial_ = 0;
  uint64_t context_ = 0;
  int knownFirmware_ = 0;
  std::atomic<uint32_t> sequence_{0};
  std::mutex mu_;
  std::unique_ptr<platform::netx::Conn> conn_;
  connectionStatus status_ = disconnected;
  // Counts successful connections, so that a probe's outcome can be tied to one.
  uint64_t generation_ = 0;
  // The connection on which the revision probe went unanswered (0: none).
  uint64_t firmwareProbedOn_ = 0;
  bool keepAliveRunning_ = false;
  bool loggerIPSet_ = false;
  std::mutex keepAliveMu_;
  std::thread keepAliveThread_;
  core::Context keepAliveCtx_;
  core::CancelFunc cancelKeepAlive_;
  // The listing's caches; the tag paths read knownTags_ for instance addressing.
  std::map<std::string, KnownTag> knownTags_;
  std::map<std::string, std::shared_ptr<UDTDescriptor>> knownTypes_;
  std::map<uint32_t, std::shared_ptr<UDTDescriptor>> knownTypesByID_;
  std::optional<std::map<std::string, std::shared_ptr<KnownProgram>>> knownPrograms_;
  // Tells this client's kept lists from another's.
  const uint64_t id_;
  // Counts changes to knownTags_, which the instance form of the paths reads.
  uint64_t listings_ = 0;
  std::mutex ioiCacheMu_;
  std::optional<std::unordered_map<std::string, std::shared_ptr<const tagIOI>>> ioiCache_;

  friend class ClientTestPeer;
};

bool isValidTag(std::string_view name);
std::string cleanTemplateName(std::string_view s);

// A client for host:port ("[v6]:port", or a bare host: port 44818) with options; the
// address sets the controller's host and port, the route is 1,0 unless options name one.
std::unique_ptr<Client> NewClient(std::string_view addr, ClientOptions options = {});

}  // namespace kel::platform::cip
