// One connection of the server: its secure channel state, on the connection's strand.
#pragma once

#include <string>

#include "internal/platform/opcua/srvinternal.hpp"

namespace kel::platform::opcua::srv {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& s, tcp::socket sock);
  void Start();
  // From any thread: closes the connection on its strand.
  void Close();
  // On the strand: sends a response body for a request id.
  void Respond(uint32_t requestId, std::string body);
  // From any thread: Respond on the strand.
  void Deliver(uint32_t requestId, std::string body);
  const std::string& Peer() const { return peer_; }

 private:
  void shut();
  void readHeader();
  void onHeader(boost::system::error_code ec);
  void onBody(boost::system::error_code ec);
  void hello(std::string_view body);
  void openChannel();
  void message();
  const ServerEndpoint* offered(const Policy* p, uint32_t mode) const;
  // ERR with the status, then the connection closes.
  void fail(uint32_t status, std::string reason);
  void write(std::string chunk);
  void doWrite();
  void onWrite(boost::system::error_code ec);

  Server::Impl& s_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::string peer_;
  std::string raw_, type_;
  char flag_ = 'F';
  bool helloDone_ = false, open_ = false, closing_ = false, down_ = false;
  uint32_t sendBuffer_ = 8192, receiveBuffer_ = 8192;
  uint32_t peerMaxMessage_ = 0, peerMaxChunks_ = 0;
  uint32_t channelId_ = 0, tokenId_ = 0, seq_ = 0, lastPeerSeq_ = 0;
  bool peerSeqSeen_ = false;
  const Policy* policy_ = nullptr;
  uint32_t mode_ = 1;
  std::string clientCert_;
  AsymSecurity asym_;
  SymSecurity send_;
  std::map<uint32_t, SymSecurity> recv_;
  std::chrono::steady_clock::time_point tokenExpiry_;
  struct Partial {
    std::string body;
    size_t chunks = 0;
  };
  std::map<uint32_t, Partial> partial_;
  std::deque<std::string> queue_;
};

}  // namespace kel::platform::opcua::srv
