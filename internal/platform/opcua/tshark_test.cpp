// tshark reads the captured bytes of every service message (testdata/records.golden,
// which the record tests tie to our encoder) in its chunk, through to its last field.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/core/testing/tshark.hpp"
#include "internal/platform/opcua/channel.hpp"
#include "internal/platform/opcua/secpolicy.hpp"

namespace kel::platform::opcua::dissected {
namespace {

// Wraps captured message bodies in unsecured chunks, has tshark dissect them as TCP traffic and
// compares the last line of each decode with the expected field. The golden file is read into a
// map from message name to raw bytes: hex digits are taken in pairs, so 0a1f gives 0x0a and 0x1f,
// and a later line with the same name replaces the earlier one. A file that cannot be opened
// yields an empty map, which fails at the first lookup. The test adds one segment per case, so one
// index serves cases, segments and frames.
std::map<std::string, std::string> captured() {
  std::map<std::string, std::string> out;
  std::ifstream in(KEL_OPCUA_RECORDS_GOLDEN);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string name, hex, bytes;
    s >> name >> hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out[name] = bytes;
  }
  return out;
}

// The last line of tshark's decode of f.
std::string lastLine(const std::string& f) {
  // Trailing blanks and line ends are skipped first. For "A\n  Priority: 9\n" end is at the 9;
  // start moves past the previous line end, then past the indentation, giving "Priority: 9".
  size_t end = f.find_last_not_of(" \n");
  if (end == std::string::npos) return "";
  size_t start = f.rfind('\n', end);
  // With no earlier line end the text is a single line and starts at 0.
  start = start == std::string::npos ? 0 : start + 1;
  start = f.find_first_not_of(' ', start);
  return f.substr(start, end + 1 - start);
}

TEST(OpcuaTshark, EveryServiceMessageDecodesToItsLastField) {
  struct Case {
    const char* name;
    const char* last;  // the decode's last line: the message's last field
  };
  // Names must match the first column of the golden file. A field lost or shifted earlier in a
  // message moves or garbles this last line, which is why one line per message is enough to
  // compare.
  const Case cases[] = {
      {"ServiceFault", "ByteString: 010200"},
      {"OpenSecureChannelRequest", "RequestedLifetime: 600000"},
      {"OpenSecureChannelResponse", "ServerNonce: 7372766e6f6e6365"},
      {"CloseSecureChannelRequest", "ByteString: 010200"},
      {"CloseSecureChannelResponse", "ByteString: 010200"},
      {"GetEndpointsRequest", "[0]: ProfileUris: urn:profile"},
      {"GetEndpointsResponse", "SecurityLevel: 200"},
      {"FindServersRequest", "[1]: ServerUris: [OpcUa Null String]"},
      {"FindServersResponse", "[1]: DiscoveryUrls: x"},
      {"CreateSessionRequest", "MaxResponseMessageSize: 16777216"},
      {"CreateSessionResponse", "MaxRequestMessageSize: 4194304"},
      {"ActivateSessionRequest", "Signature: 73696732"},
      {"ActivateSessionResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"CloseSessionRequest", "DeleteSubscriptions: False"},
      {"CloseSessionResponse", "ByteString: 010200"},
      {"ReadRequest", "Name: [OpcUa Null String]"},
      {"ReadResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"WriteRequest", "ServerPicoseconds: 9"},
      {"WriteResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"BrowseRequest", ".... .... ..1. .... = Type Definition: True"},
      {"BrowseResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"BrowseNextRequest", "[1]: ContinuationPoints: 637032"},
      {"BrowseNextResponse", "ArraySize: 0"},
      {"TranslateBrowsePathsRequest", "Name: Speed"},
      {"TranslateBrowsePathsResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"CreateSubscriptionRequest", "Priority: 9"},
      {"CreateSubscriptionResponse", "RevisedMaxKeepAliveCount: 2000"},
      {"ModifySubscriptionRequest", "Priority: 1"},
      {"ModifySubscriptionResponse", "RevisedMaxKeepAliveCount: 9"},
      {"SetPublishingModeRequest", "[1]: SubscriptionIds: 32"},
      {"SetPublishingModeResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"DeleteSubscriptionsRequest", "[1]: SubscriptionIds: 33"},
      {"DeleteSubscriptionsResponse", "ArraySize: 0"},
      {"CreateMonitoredItemsRequest", "DiscardOldest: False"},
      {"CreateMonitoredItemsResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"ModifyMonitoredItemsRequest", "DiscardOldest: False"},
      {"ModifyMonitoredItemsResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"SetMonitoringModeRequest", "[1]: MonitoredItemIds: 52"},
      {"SetMonitoringModeResponse", "ArraySize: 0"},
      {"DeleteMonitoredItemsRequest", "[0]: MonitoredItemIds: 51"},
      {"DeleteMonitoredItemsResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"PublishRequest", "SequenceNumber: 64"},
      {"PublishResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"RepublishRequest", "RetransmitSequenceNumber: 81"},
      {"RepublishResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
      {"HistoryReadRequest", "ContinuationPoint: 686370"},
      {"HistoryReadResponse", "InnerStatusCode: 0x800a0000 [BadTimeout]"},
  };
  const auto bytes = captured();
  // Sealed without signing or encryption, so tshark can read the bodies without keys.
  const SymSecurity none{&NonePolicy(), 1, {}};
  std::vector<kel::testing::Segment> segs;
  for (const Case& c : cases) {
    auto it = bytes.find(c.name);
    // ASSERT rather than EXPECT, since the iterator is dereferenced below.
    ASSERT_NE(it, bytes.end()) << c.name;
    const std::string_view name = c.name;
    // Opening a channel uses the asymmetric chunk form, the rest the symmetric one. Of the
    // symmetric messages just CloseSecureChannelRequest has its own chunk type, CLO; its answer
    // goes as MSG like the others.
    Result<std::string> chunk =
        name.starts_with("OpenSecureChannel")
            ? SealAsymmetric(5, AsymSecurity{&NonePolicy(), "", {}, "", {}}, 1, 1, it->second)
            : SealSymmetric(name == "CloseSecureChannelRequest" ? "CLO" : "MSG", 'F', 5, 1, none, 2,
                            2, it->second);
    ASSERT_TRUE(chunk) << chunk.err().Text();
    // ServiceFault does not end in Request, so it is sent from the server's port 4840 like the
    // other answers.
    const bool request = name.ends_with("Request");
    segs.push_back({request ? 40000 : 4840, request ? 4840 : 40000,
                    std::vector<uint8_t>(chunk->begin(), chunk->end())});
  }
  const auto frames = kel::testing::TsharkFrames(segs, {"tcp.port==4840,opcua"});
  // Stops here on a count mismatch, because the loop below indexes frames by the size of segs.
  ASSERT_EQ(frames.size(), segs.size()) << "tshark and text2pcap come with scripts/setup";
  for (size_t i = 0; i < segs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Checked apart from the last line: tshark can flag a problem in the middle and still reach
    // the last field.
    EXPECT_FALSE(kel::testing::TsharkFlagged(frames[i])) << frames[i];
    EXPECT_EQ(lastLine(frames[i]), cases[i].last) << frames[i];
  }
}

}  // namespace
}  // namespace kel::platform::opcua::dissected
