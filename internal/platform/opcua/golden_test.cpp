// Every service record's bytes against a committed capture (testdata/records.golden):
// a change to how records are described or encoded must leave the wire as it was. Each
// value sets every field, with distinct values, so a swapped or dropped field shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/types.hpp"

namespace kel::platform::opcua::golden {
namespace {

// Gives two lowercase digits per byte, and the tests compare text, so the capture has to be
// lowercase too. The loop variable is unsigned because a negative char would widen to ffffff82 and
// be cut to "ff" by the three-byte buffer, where 82 is wanted.
std::string toHex(std::string_view b) {
  std::string out;
  char buf[3];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// "Name hex" per line; '#' starts a comment.
std::map<std::string, std::string> readGolden() {
  // An unreadable file records a failure and still returns an empty map, so the callers go on to
  // their own lookups. A name without hex is stored with an empty string, and a repeated name
  // keeps its last line.
  std::map<std::string, std::string> out;
  std::ifstream in(KEL_OPCUA_RECORDS_GOLDEN);
  EXPECT_TRUE(in) << "cannot read " << KEL_OPCUA_RECORDS_GOLDEN;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Extraction splits on white space, so anything after the second word of a line is ignored.
    std::istringstream s(line);
    std::string name, hex;
    s >> name >> hex;
    out[name] = hex;
  }
  return out;
}

// One record with its type erased: the table can hold different record types in one vector because
// the type lives on only inside the decode function.
struct Case {
  std::string name;
  std::string bytes;  // as encoded now
  // Decodes b whole and encodes the result again; the reader's error when it fails.
  std::function<Result<std::string>(std::string_view b)> again;
  // AddNodesRequest, for example, ends in three raw bytes without a length of their own. Cutting
  // one, two or all three of them off still leaves a message that decodes, so its entry passes 3.
  size_t keptAsBytes = 0;  // a tail read as bytes, which a cut inside still decodes
};

// True for records that carry a type id of their own. Inside a requires expression a missing kId
// gives false and not a compile error, so one template serves both kinds.
template <class T>
constexpr bool kMessage = requires {
  T::kId;
};

// Records with an id are encoded as whole messages, the id ahead of the fields; the others are
// written bare. The decode step in golden branches on the same condition, and the two must stay in
// step or the round trip reads from the wrong offset.
template <class T>
std::string encode(const T& rec) {
  if constexpr (kMessage<T>) {
    return EncodeMessage(rec);
  } else {
    Writer w;
    Encode(w, rec);
    return w.Bytes();
  }
}

// Encodes rec at once and keeps no reference to it, so the locals in cases() may go away
// afterwards. The lambda captures nothing; it knows the record through T alone.
template <class T>
Case golden(const char* name, const T& rec, size_t keptAsBytes = 0) {
  return {name, encode(rec),
          [](std::string_view b) -> Result<std::string> {
            Reader r(b);
            if constexpr (kMessage<T>) {
              // MessageType moves the reader past the id, so it must run before Decode. The
              // comparison also catches a capture filed under the wrong record name.
              if (MessageType(r) != T::kId) return Err::New("not its type id");
            }
            T back;
            Decode(r, back);
            // The reader's own error is returned ahead of the leftover check, because a failed
            // read would otherwise be reported as a wrong length.
            if (r.Err()) return r.Err();
            // A decoder that stops one field early reports no error by itself; the unread bytes
            // are what give it away.
            if (r.Left() != 0) return Err::New("bytes left over");
            return encode(back);
          },
          keptAsBytes};
}

// Two instants 123,456 ms apart. Records with two timestamps get one of each, so exchanging the
// fields changes the bytes.
const int64_t kT0 = TicksOfUnixMs(1700000000000), kT1 = TicksOfUnixMs(1700000123456);

// Sets all six presence flags, since a field without its flag is left off the wire and would go
// unchecked. The two picosecond counts differ (7 and 9) for the same reason as the two times. The
// opposite form, with no flag set, is covered where the table uses DataValue{}.
DataValue value(double v) {
  DataValue d;
  d.HasValue = d.HasStatus = d.HasSourceTimestamp = d.HasServerTimestamp = true;
  d.HasSourcePicoseconds = d.HasServerPicoseconds = true;
  d.Value = Variant::Of(VariantType::Double, v);
  d.Status = status::UncertainLastUsableValue;
  d.SourceTimestamp = kT0;
  d.ServerTimestamp = kT1;
  d.SourcePicoseconds = 7;
  d.ServerPicoseconds = 9;
  return d;
}

// Builds the records from the inside out: small ones first, then the ones that hold them. The
// initializers are positional, so they follow the declaration order of the members in types.hpp;
// reordering members there changes which value lands in which field, or stops the build.
std::vector<Case> cases() {
  // The explicit length 3 keeps the trailing zero byte. Built from the literal alone, the string
  // would end at the zero and hold two bytes.
  const ExtensionObject ext{Numeric(4711, 2), 1, std::string("\x01\x02\x00", 3)};
  // The mask 0x3F announces the six plain fields. The bit for a nested diagnostic, 0x40, is clear,
  // which goes with the null pointer at the end.
  const DiagnosticInfo diag{0x3F, 11, 12, 13, 14, "why", status::BadTimeout, nullptr};
  const RequestHeader h{StringId(1, "token"), kT0, 7, 0x3FF, "audit", 2000, ext};
  // The empty string in the middle of the table must keep its place: dropping it would shift "c"
  // to the second position.
  const ResponseHeader rh{kT1, 8, status::BadNodeIdUnknown, diag, {"a", "", "c"}, ext};
  const ChannelSecurityToken tok{21, 22, kT0, 3600000};
  const ApplicationDescription app{
      "urn:app", "urn:product", {"en", "App"}, 2, "urn:gw", "urn:disc", {"opc.tcp://h:4840", "x"}};
  const UserTokenPolicy pol{"user", 1, "urn:issued", "opc.tcp://issuer",
                            "http://opcfoundation.org/UA/SecurityPolicy#None"};
  const EndpointDescription ep{"opc.tcp://h:4840",
                               app,
                               std::string("\x30\x82\x00", 3),
                               3,
                               "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                               {pol, {"anon", 0, "", "", ""}},
                               "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary",
                               200};
  const SignatureData sig{"http://www.w3.org/2000/09/xmldsig#rsa-sha1", "signature"};
  const SignedSoftwareCertificate soft{"certdata", "certsig"};
  const ReadValueId rv{StringId(2, "Line1.Speed"), attr::DisplayName, "1:2", {3, "Default"}};
  const WriteValue wv{Numeric(1001, 3), attr::Value, "0", value(12.5)};
  const ViewDescription view{Numeric(77, 4), kT1, 5};
  // The two masks differ (0xFF and 0x2F), so swapping them shows in the capture.
  const BrowseDescription bd{Numeric(85), 2, Numeric(33), false, 0xFF, 0x2F};
  const ReferenceDescription ref{
      Numeric(35),         false, {StringId(1, "x"), "urn:ns", 4}, {1, "Pump"}, {"de", "Pumpe"}, 2,
      {Numeric(63), "", 0}};
  const BrowseResult br{status::BadNoContinuationPoints, "cp1", {ref, ref}};
  const RelativePathElement rpe{Numeric(47), true, false, {2, "Motor"}};
  const RelativePath path{{rpe, {Numeric(46), false, true, {0, "Speed"}}}};
  const BrowsePath bp{Numeric(85), path};
  // The index is the largest 32-bit value, so a field narrowed to fewer bits would lose part of
  // it.
  const BrowsePathTarget bt{{Numeric(9000, 1), "urn:t", 6}, 0xFFFFFFFFu};
  const BrowsePathResult bpr{status::BadNoData, {bt, {{Numeric(1), "", 0}, 1}}};
  const MonitoringParameters mp{41, 250.5, ext, 10, false};
  const MonitoredItemCreateRequest mic{rv, 1, mp};
  const MonitoredItemCreateResult micr{status::BadTimeout, 51, 500.25, 20, ext};
  const MonitoredItemModifyRequest mim{52, mp};
  const MonitoredItemModifyResult mimr{status::BadNotWritable, 750.5, 30, ext};
  const SubscriptionAcknowledgement ack{61, 62};
  const MonitoredItemNotification min{71, value(3.25)};
  // The second item carries an empty DataValue, so the list holds a fully flagged value next to
  // one with no flag set.
  const DataChangeNotification dcn{{min, {72, DataValue{}}}, {diag}};
  const StatusChangeNotification scn{status::BadTimeout, diag};
  // Has to follow dcn and scn, whose encoded bodies it wraps. Decoding a NotificationMessage does
  // not open those bodies, so their inner layout is checked by the separate entries for the two
  // notification types further down.
  const NotificationMessage nm{81, kT1, {EncodeBody(dcn), EncodeBody(scn)}};
  const ReadRawModifiedDetails raw{true, kT0, kT1, 1000, true};
  const HistoryReadValueId hrv{StringId(1, "m.t"), "2:3", {1, "Enc"}, "hcp"};
  const HistoryData hd{{value(1.5), value(2.5)}};
  // The history data is wrapped in the same way and has its own entry too.
  const HistoryReadResult hrr{status::BadTimeout, "hcp2", EncodeBody(hd)};

  // The string of each entry is the key looked up in the capture file, so a new record needs an
  // entry here and a line of the same name there. Lists often hold the same element twice, or two
  // different ones, so that the step from one element to the next is encoded as well. The last
  // five entries end in raw bytes and pass the length of that tail: 5 for "nodes", 6 for "update".
  return {
      golden("RequestHeader", h),
      golden("ResponseHeader", rh),
      golden("ServiceFault", ServiceFault{rh}),
      golden("OpenSecureChannelRequest", OpenSecureChannelRequest{h, 1, 1, 3, "nonce", 600000}),
      golden("ChannelSecurityToken", tok),
      golden("OpenSecureChannelResponse", OpenSecureChannelResponse{rh, 2, tok, "srvnonce"}),
      golden("CloseSecureChannelRequest", CloseSecureChannelRequest{h}),
      golden("CloseSecureChannelResponse", CloseSecureChannelResponse{rh}),
      golden("ApplicationDescription", app),
      golden("UserTokenPolicy", pol),
      golden("EndpointDescription", ep),
      golden("GetEndpointsRequest",
             GetEndpointsRequest{h, "opc.tcp://h:4840", {"en", "de"}, {"urn:profile"}}),
      golden("GetEndpointsResponse", GetEndpointsResponse{rh, {ep, ep}}),
      golden("FindServersRequest", FindServersRequest{h, "opc.tcp://h", {"fr"}, {"urn:s1", ""}}),
      golden("FindServersResponse", FindServersResponse{rh, {app}}),
      golden("SignatureData", sig),
      golden("SignedSoftwareCertificate", soft),
      golden("CreateSessionRequest",
             CreateSessionRequest{h, app, "urn:srv", "opc.tcp://h", "session", "cnonce", "ccert",
                                  600000.5, 1 << 24}),
      golden("CreateSessionResponse", CreateSessionResponse{rh,
                                                            Numeric(9, 1),
                                                            StringId(1, "auth"),
                                                            60000.5,
                                                            "snonce",
                                                            "scert",
                                                            {ep},
                                                            {soft},
                                                            sig,
                                                            1 << 22}),
      golden("AnonymousIdentityToken", AnonymousIdentityToken{"anon"}),
      golden("UserNameIdentityToken", UserNameIdentityToken{"user", "ann", "secret", "alg"}),
      golden("ActivateSessionRequest",
             ActivateSessionRequest{h,
                                    sig,
                                    {soft},
                                    {"en"},
                                    EncodeBody(UserNameIdentityToken{"user", "ann", "pw", ""}),
                                    {"alg2", "sig2"}}),
      golden("ActivateSessionResponse",
             ActivateSessionResponse{rh, "nonce2", {0, status::BadTimeout}, {diag}}),
      golden("CloseSessionRequest", CloseSessionRequest{h, false}),
      golden("CloseSessionResponse", CloseSessionResponse{rh}),
      golden("ReadValueId", rv),
      golden("ReadRequest", ReadRequest{h, 1500.5, 2, {rv, {Numeric(2259), 13, "", {}}}}),
      golden("ReadResponse", ReadResponse{rh, {value(42.5), DataValue{}}, {diag}}),
      golden("WriteValue", wv),
      golden("WriteRequest", WriteRequest{h, {wv, wv}}),
      golden("WriteResponse", WriteResponse{rh, {0, status::BadNotWritable}, {diag}}),
      golden("ViewDescription", view),
      golden("BrowseDescription", bd),
      golden("BrowseRequest", BrowseRequest{h, view, 1000, {bd}}),
      golden("ReferenceDescription", ref),
      golden("BrowseResult", br),
      golden("BrowseResponse", BrowseResponse{rh, {br}, {diag}}),
      golden("BrowseNextRequest", BrowseNextRequest{h, true, {"cp1", "cp2"}}),
      golden("BrowseNextResponse", BrowseNextResponse{rh, {br, br}, {}}),
      golden("RelativePathElement", rpe),
      golden("RelativePath", path),
      golden("BrowsePath", bp),
      golden("BrowsePathTarget", bt),
      golden("BrowsePathResult", bpr),
      golden("TranslateBrowsePathsRequest", TranslateBrowsePathsRequest{h, {bp, bp}}),
      golden("TranslateBrowsePathsResponse", TranslateBrowsePathsResponse{rh, {bpr}, {diag}}),
      golden("CreateSubscriptionRequest",
             CreateSubscriptionRequest{h, 500.5, 10000, 3000, 1000, false, 9}),
      golden("CreateSubscriptionResponse", CreateSubscriptionResponse{rh, 31, 250.5, 9000, 2000}),
      golden("ModifySubscriptionRequest", ModifySubscriptionRequest{h, 31, 125.5, 100, 10, 7, 1}),
      golden("ModifySubscriptionResponse", ModifySubscriptionResponse{rh, 62.5, 99, 9}),
      golden("SetPublishingModeRequest", SetPublishingModeRequest{h, false, {31, 32}}),
      golden("SetPublishingModeResponse", SetPublishingModeResponse{rh, {0, 1}, {diag}}),
      golden("DeleteSubscriptionsRequest", DeleteSubscriptionsRequest{h, {31, 33}}),
      golden("DeleteSubscriptionsResponse",
             DeleteSubscriptionsResponse{rh, {status::BadSubscriptionIdInvalid}, {}}),
      golden("MonitoringParameters", mp),
      golden("MonitoredItemCreateRequest", mic),
      golden("CreateMonitoredItemsRequest", CreateMonitoredItemsRequest{h, 31, 1, {mic, mic}}),
      golden("MonitoredItemCreateResult", micr),
      golden("CreateMonitoredItemsResponse", CreateMonitoredItemsResponse{rh, {micr}, {diag}}),
      golden("MonitoredItemModifyRequest", mim),
      golden("ModifyMonitoredItemsRequest", ModifyMonitoredItemsRequest{h, 31, 3, {mim}}),
      golden("MonitoredItemModifyResult", mimr),
      golden("ModifyMonitoredItemsResponse", ModifyMonitoredItemsResponse{rh, {mimr}, {diag}}),
      golden("SetMonitoringModeRequest", SetMonitoringModeRequest{h, 31, 1, {51, 52}}),
      golden("SetMonitoringModeResponse", SetMonitoringModeResponse{rh, {0, 2}, {}}),
      golden("DeleteMonitoredItemsRequest", DeleteMonitoredItemsRequest{h, 31, {51}}),
      golden("DeleteMonitoredItemsResponse", DeleteMonitoredItemsResponse{rh, {3}, {diag}}),
      golden("SubscriptionAcknowledgement", ack),
      golden("PublishRequest", PublishRequest{h, {ack, {63, 64}}}),
      golden("NotificationMessage", nm),
      golden("PublishResponse", PublishResponse{rh, 31, {81, 82}, true, nm, {0, 1}, {diag}}),
      golden("RepublishRequest", RepublishRequest{h, 31, 81}),
      golden("RepublishResponse", RepublishResponse{rh, nm}),
      golden("MonitoredItemNotification", min),
      golden("DataChangeNotification", dcn),
      golden("StatusChangeNotification", scn),
      golden("ReadRawModifiedDetails", raw),
      golden("HistoryReadValueId", hrv),
      golden("HistoryReadRequest", HistoryReadRequest{h, EncodeBody(raw), 3, true, {hrv, hrv}}),
      golden("HistoryData", hd),
      golden("HistoryReadResult", hrr),
      golden("HistoryReadResponse", HistoryReadResponse{rh, {hrr}, {diag}}),
      golden("AddNodesRequest", AddNodesRequest{h, "\x01\x02\x03"}, 3),
      golden("AddReferencesRequest", AddReferencesRequest{h, "refs"}, 4),
      golden("DeleteNodesRequest", DeleteNodesRequest{h, "nodes"}, 5),
      golden("DeleteReferencesRequest", DeleteReferencesRequest{h, "x"}, 1),
      golden("HistoryUpdateRequest", HistoryUpdateRequest{h, "update"}, 6),
  };
}

// Compares today's encoder with the capture and does no decoding. A mismatch here with the next
// test passing points at the stored encoding of a field and not at the reader.
TEST(Records, EveryRecordEncodesToItsCapturedBytes) {
  const auto want = readGolden();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto it = want.find(c.name);
    // A non-fatal failure, so one run lists all the missing records. The text ends in the name and
    // the hex, which is the form of a line in the capture file. The iterator is dereferenced only
    // in the other branch, where it is valid.
    if (it == want.end())
      ADD_FAILURE() << "not in the capture; now: " << c.name << " " << toHex(c.bytes);
    else
      EXPECT_EQ(toHex(c.bytes), it->second);
  }
}

// Starts from the captured bytes, so a mistake made alike in encoder and decoder cannot cancel
// itself out. The cut loop tries each shorter length up to the raw tail: for 10 bytes with a tail
// of 3 it cuts at 0 to 6, and a cut at 7 is left out because an empty tail still decodes.
TEST(Records, CapturedBytesDecodeBackAndEveryCutFails) {
  const auto want = readGolden();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Decoded from the capture, not from today's encoder, and written again unchanged.
    std::string bytes;
    auto it = want.find(c.name);
    // Fatal, unlike in the test above, because the iterator is used right below.
    ASSERT_NE(it, want.end());
    // Takes two digits at a time, so "2a" becomes 42. The bound is written as i + 1 because size()
    // - 1 would wrap round for an empty string. An odd last digit is left out here and then shows
    // up in the comparison of the hex text.
    for (size_t i = 0; i + 1 < it->second.size(); i += 2)
      bytes.push_back(char(std::stoi(it->second.substr(i, 2), nullptr, 16)));
    // Runs the function that golden stored for this record: type id, decode, leftover check,
    // encode.
    auto again = c.again(bytes);
    // Must hold before *again is read, since a failed result has no value to compare.
    ASSERT_TRUE(again) << again.err().Text();
    EXPECT_EQ(toHex(*again), it->second);
    // Every field is read: a message cut anywhere before its last field fails.
    for (size_t n = 0; n + c.keptAsBytes < bytes.size(); ++n)
      EXPECT_FALSE(c.again(std::string_view(bytes).substr(0, n))) << "cut at " << n;
  }
}

}  // namespace
}  // namespace kel::platform::opcua::golden
