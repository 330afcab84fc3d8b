// The client's secure channel: HEL/ACK, OpenSecureChannel (issue and renew), chunked
// MSG exchanges under the policy's signing and encryption, CloseSecureChannel. Every
// crypto step comes from secpolicy so the server role reuses it.
//
// Requests may overlap: Send writes one request and gives its request id, Await waits
// for that id's response while filing the responses of other ids for their callers, so
// a Publish stays outstanding while a Read goes. A request whose time-out passes gives
// StatusError BadTimeout and the channel lives on (a late answer is dropped). A
// background task renews the token at 75 % of its revised lifetime.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"
#include "internal/platform/opcua/secpolicy.hpp"
#include "internal/platform/opcua/types.hpp"
#include "internal/platform/opcua/uatcp.hpp"

namespace kel::platform::opcua {

struct ChannelConfig {
  std::string EndpointUrl;
  const Policy* SecurityPolicy = nullptr;  // None when null
  uint32_t Mode = 1;                       // 1 none, 2 sign, 3 sign and encrypt
  std::string ServerCertificate;           // DER, for a policy other than None
  std::string ClientCertificate;           // DER
  Key ClientKey;
  uint32_t RequestedLifetimeMs = 3600000;
  platform::opcua::Limits Limits{};
};

// One chunk after its security was removed: the sequence header and body.
struct OpenedChunk {
  std::string Type;
  char Flag = 'F';
  uint32_t Sequence = 0, RequestId = 0;
  std::string Body;
};

// The symmetric security of one direction and token (shared by both roles).
struct SymSecurity {
  const Policy* P = nullptr;
  uint32_t Mode = 1;
  SymKeys Keys;
};
// Seals one symmetric chunk (header, token id, sequence header, body, padding, signature).
Result<std::string> SealSymmetric(std::string_view type, char flag, uint32_t channelId,
                                  uint32_t tokenId, const SymSecurity& s, uint32_t seq,
                                  uint32_t requestId, std::string_view body);
// The largest body of a symmetric chunk within bufferSize.
size_t SymmetricBodyRoom(const SymSecurity& s, uint32_t bufferSize);
// Verifies (before decoding anything) and opens the rest of a symmetric chunk: raw is
// the whole chunk, its header and token id already read (a chunk shorter than
// headerLen is refused).
Result<std::string> OpenSymmetric(std::string_view raw, size_t headerLen, const SymSecurity& s);

// The asymmetric security of an OPN chunk: our key signs, the peer's key encrypts.
struct AsymSecurity {
  const Policy* P = nullptr;
  std::string OwnCertificate;  // DER we send as the sender certificate
  Key OwnKey;
  std::string PeerCertificate;  // DER of the receiver
  Key PeerKey;
};
Result<std::string> SealAsymmetric(uint32_t channelId, const AsymSecurity& s, uint32_t seq,
                                   uint32_t requestId, std::string_view body);
// Opens an OPN chunk: checks the policy, verifies the signature with the sender's
// certificate (given, or the one in the header when PeerCertificate is empty; its DER
// returned in senderCert) and decrypts with our key.
Result<std::string> OpenAsymmetric(std::string_view raw, const AsymSecurity& s,
                                   std::string* senderCert, std::string* policyUri);

// The sequence number rule: each one rises by one; after 4294966271 it may wrap to a
// number below 1024.
bool NextSequenceOk(uint32_t last, uint32_t next);

class Channel {
 public:
  // HEL/ACK and OPN on conn under ctx's deadline (the caller's one exchange budget).
  static Result<std::unique_ptr<Channel>> Open(const core::Context& ctx,
                                               std::unique_ptr<platform::netx::Conn> conn,
                                               ChannelConfig cfg);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Writes one request body (type id and fields); its request id.
  Result<uint32_t> Send(std::string_view body);
  // The response body of requestId, waiting at most until deadline (and ctx).
  Result<std::string> Await(const core::Context& ctx, uint32_t requestId,
                            core::SteadyTime deadline);
  // Send, then Await.
  Result<std::string> Call(const core::Context& ctx, std::string_view body, core::Duration timeout);
  // CLO, then closes the connection. Safe twice.
  void Close();

  // The revised lifetime and how many times the token was renewed (for tests).
  uint32_t RevisedLifetimeMs() const;
  int Renewals() const;
  // Waits until the token was renewed n times or limit passed; whether it was.
  bool AwaitRenewals(int n, core::Duration limit) const;
  const ChannelConfig& Config() const { return cfg_; }
  // Whether the channel failed (every later call fails too).
  bool Broken() const;

 private:
  Channel(std::unique_ptr<platform::netx::Conn> conn, ChannelConfig cfg);
  kel::Err hello(core::SteadyTime deadline);
  // Sends an OPN (issue or renew) and installs the new token from its answer.
  kel::Err openToken(const core::Context& ctx, bool renew, core::SteadyTime deadline);
  kel::Err writeLocked(std::string_view chunk);
  Result<uint32_t> sendLocked(std::string_view type, std::string_view body);
  // Reads one chunk, waiting for its first byte until the earlier of deadline and a
  // short slice (false when nothing came), and files a completed message; mu_ held.
  Result<bool> readChunkLocked(core::SteadyTime deadline);
  void fileLocked(uint32_t requestId, Result<std::string> body);
  void failLocked(const kel::Err& e);
  void renewLoop();

  std::unique_ptr<platform::netx::Conn> conn_;
  ChannelConfig cfg_;
  const Policy* policy_;
  mutable std::mutex mu_;  // the connection, the send state and the tables below
  std::condition_variable cv_;
  kel::Err broken_;
  bool closed_ = false;
  uint32_t sendBuffer_ = 8192, receiveBuffer_ = 8192;
  uint32_t peerMaxMessage_ = 0, peerMaxChunks_ = 0;
  uint32_t channelId_ = 0, tokenId_ = 0;
  uint32_t seq_ = 0, requestId_ = 0, lastPeerSeq_ = 0;
  bool peerSeqSeen_ = false;
  SymSecurity send_;
  std::map<uint32_t, SymSecurity> recv_;  // by token id: the current and the previous
  AsymSecurity asym_;
  uint32_t revisedLifetime_ = 0;
  int renewals_ = 0;
  std::map<uint32_t, Result<std::string>> done_;  // responses waiting for their caller
  std::map<uint32_t, bool> waiting_;              // ids a caller still waits for
  std::map<uint32_t, std::string> partial_;       // bodies over 'C' chunks
  std::map<uint32_t, size_t> partialChunks_;
  std::thread renewer_;
  bool stop_ = false;
  std::condition_variable stopCv_;
  mutable std::condition_variable renewCv_;
};

}  // namespace kel::platform::opcua
