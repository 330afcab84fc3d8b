// The fuzz entry point of the stack's readers of outside input. The first byte picks
// the target: 0 a whole message body (its type id picks the record, which is encoded
// again after a clean decode), 1 a stream of chunks through the header checks, the
// symmetric verify and decrypt under a fixed key and the message assembly, 2 the
// nested built-in types (Variant, DataValue, DiagnosticInfo, ExtensionObject).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/opcua/channel.hpp"
#include "internal/platform/opcua/types.hpp"
#include "internal/platform/opcua/uatcp.hpp"

namespace {

using namespace kel::platform::opcua;

// The record is encoded again only after a clean decode, so the encoder is not handed a
// half-filled record. The bytes are dropped: what counts is that both steps run to the end.
template <class T>
void record(Reader& r) {
  T rec;
  Decode(r, rec);
  if (!r.Err()) (void)EncodeMessage(rec);
}

// MessageType consumes the type id, so the reader passed on already stands at the first field of
// the body. An id without a case ends the input there.
void messageTarget(std::string_view b) {
  Reader r(b);
  switch (MessageType(r)) {
    case id::ServiceFault:
      return record<ServiceFault>(r);
    case id::OpenSecureChannelRequest:
      return record<OpenSecureChannelRequest>(r);
    case id::OpenSecureChannelResponse:
      return record<OpenSecureChannelResponse>(r);
    case id::CloseSecureChannelRequest:
      return record<CloseSecureChannelRequest>(r);
    case id::GetEndpointsRequest:
      return record<GetEndpointsRequest>(r);
    case id::GetEndpointsResponse:
      return record<GetEndpointsResponse>(r);
    case id::FindServersRequest:
      return record<FindServersRequest>(r);
    case id::FindServersResponse:
      return record<FindServersResponse>(r);
    case id::CreateSessionRequest:
      return record<CreateSessionRequest>(r);
    case id::CreateSessionResponse:
      return record<CreateSessionResponse>(r);
    case id::ActivateSessionRequest:
      return record<ActivateSessionRequest>(r);
    case id::ActivateSessionResponse:
      return record<ActivateSessionResponse>(r);
    case id::CloseSessionRequest:
      return record<CloseSessionRequest>(r);
    case id::ReadRequest:
      return record<ReadRequest>(r);
    case id::ReadResponse:
      return record<ReadResponse>(r);
    case id::WriteRequest:
      return record<WriteRequest>(r);
    case id::WriteResponse:
      return record<WriteResponse>(r);
    case id::BrowseRequest:
      return record<BrowseRequest>(r);
    case id::BrowseResponse:
      return record<BrowseResponse>(r);
    case id::BrowseNextRequest:
      return record<BrowseNextRequest>(r);
    case id::TranslateBrowsePathsRequest:
      return record<TranslateBrowsePathsRequest>(r);
    case id::CreateSubscriptionRequest:
      return record<CreateSubscriptionRequest>(r);
    case id::CreateMonitoredItemsRequest:
      return record<CreateMonitoredItemsRequest>(r);
    case id::CreateMonitoredItemsResponse:
      return record<CreateMonitoredItemsResponse>(r);
    case id::PublishRequest:
      return record<PublishRequest>(r);
    // Decoded here and not through record, because the notifications arrive as wrapped bodies that
    // Decode leaves packed; DecodeBody opens them. The loop also runs after a failed decode, over
    // whatever was filled by then.
    case id::PublishResponse: {
      PublishResponse p;
      Decode(r, p);
      for (const ExtensionObject& x : p.NotificationMessage.NotificationData) {
        DataChangeNotification dc;
        (void)DecodeBody(x, dc);
      }
      return;
    }
    // As with PublishResponse, the wrapped details need a second decode of their own to be
    // reached.
    case id::HistoryReadRequest: {
      HistoryReadRequest h;
      Decode(r, h);
      ReadRawModifiedDetails d;
      (void)DecodeBody(h.HistoryReadDetails, d);
      return;
    }
    case id::HistoryReadResponse:
      return record<HistoryReadResponse>(r);
    case id::AddNodesRequest:
      return record<AddNodesRequest>(r);
    default:
      return;
  }
}

void chunksTarget(std::string_view b) {
  // Static, so the keys are derived on the first call and reused for later inputs. The secrets are
  // constant, which keeps a given input reproducible.
  static const SymSecurity sec{
      PolicyByUri("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"), 3,
      DeriveKeys(*PolicyByUri("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"),
                 std::string(32, 's'), std::string(32, 'c'))};
  const Limits lim;
  std::string message;
  size_t chunks = 0;
  while (b.size() >= 8) {
    Chunk ch;
    auto n = ParseHeader(b.substr(0, 8), 65535, ch);
    // ParseHeader yields the bytes that follow the 8-byte header: a chunk of 28 bytes gives 20.
    // The size check has to come before remove_prefix, which is undefined past the end of the
    // view.
    if (!n || b.size() < 8 + *n) return;
    const std::string_view raw = b.substr(0, 8 + *n);
    // Advancing before the chunk is handled lets the continue statements below move on to the next
    // one; raw still views the same input bytes.
    b.remove_prefix(8 + *n);
    if (ch.Type != "MSG") {
      (void)ErrorOf(raw.substr(8));
      continue;
    }
    // The 16 bytes are the chunk header (8), the channel id (4) and the token id (4). A chunk of
    // 12 bytes has fewer, hence the min: substr would throw for a start past the end.
    auto plain = OpenSymmetric(raw, 16, sec);
    // Unsigned chunks go through as they are, so the assembly sees input too.
    std::string body = plain ? *plain : std::string(raw.substr(std::min<size_t>(16, raw.size())));
    // Skips the sequence number and the request id. Reads after a failure stay failed, so one
    // check after both is enough.
    Reader r(body);
    r.UInt32();
    r.UInt32();
    if (r.Err()) return;
    if (ch.Flag == 'A') {
      (void)ErrorOf(r.Rest());
      message.clear();
      continue;
    }
    // Checked before the append, so the assembled message does not grow past MaxMessage.
    if (message.size() + r.Left() > lim.MaxMessage || ++chunks > lim.MaxChunks) return;
    message.append(r.Rest());
    if (ch.Flag == 'F') {
      messageTarget(message);
      message.clear();
    }
  }
}

void valuesTarget(std::string_view b) {
  Reader r(b);
  switch (r.Byte() % 4) {
    case 0: {
      Variant v = r.Variant();
      // A variant that failed to read is not written back.
      if (!r.Err()) {
        Writer w;
        w.Variant(v);
      }
      break;
    }
    case 1:
      r.DataValue();
      break;
    case 2:
      r.DiagnosticInfo();
      break;
    default:
      r.ExtensionObject();
      break;
  }
}

}  // namespace

// The empty input leaves first, since data[0] would be out of bounds and size - 1 would wrap
// round. The target is the first byte modulo 3, so 5 picks the values target; the view borrows the
// caller's buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view b(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      messageTarget(b);
      break;
    case 1:
      chunksTarget(b);
      break;
    default:
      valuesTarget(b);
      break;
  }
  return 0;
}
