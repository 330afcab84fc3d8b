// The SNMP item driver: single objects of SNMP agents (versions 1, 2c and 3) read and
// written by OID over UDP, and the objects of a subtree listed for browsing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/registry.hpp"

namespace kel::driver::snmp {

const Protocol& Record();

// Registers "snmp" with its factory and address check.
kel::Err Register(Registry& registry);

// A tag address to its OID with exactly one leading ".".
Result<std::string> Parse(std::string_view address);

// One object of an agent's response as a read of item takes it.
struct ReplyObject {
  std::string Oid;
  Result<std::vector<uint16_t>> Words;  // the item's words, or the item's error
  std::string BrowseType;               // browsing's data type; empty when not listed
};
// The objects of a response PDU in its BER form (from the PDU's tag on), each taken as a
// read of item takes it. The fuzz entry drives the reply side through this.
Result<std::vector<ReplyObject>> DecodeReply(std::span<const uint8_t> pdu, const Item& item);

// A response PDU as the write path takes the agent's answer to the GET before its SET of
// words to item: the error the write would end with, or none when the SET is built.
kel::Err DecodeWriteReply(std::span<const uint8_t> pdu, const Item& item,
                          std::span<const uint16_t> words);

// A response PDU as one step of Browse's walk under root (an OID) takes it: the objects it
// lists.
Result<std::vector<BrowseNode>> DecodeWalkReply(std::span<const uint8_t> pdu,
                                                std::string_view root);

// Checks the settings (no network traffic) and makes the driver; it is also a Browser.
Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg);

}  // namespace kel::driver::snmp
