// rackbench's request dispatch, the read var and write var jobs, and the memory.
#include "internal/driver/s7/rackbench/server.hpp"

#include <algorithm>

#include "internal/platform/s7/cotp.hpp"
#include "internal/platform/s7/tpkt.hpp"
#include "internal/simframe/devserver.hpp"

namespace kel::driver::s7::rackbench {

namespace s7 = platform::s7;

namespace {

// Offsets in a data transfer payload: the COTP data header takes bytes 0..2.
constexpr size_t kCotp = 3;

// The connection confirm, whatever the request asked: class 0, TPDU size 1024,
// calling TSAP 0x0100, called TSAP 0x0102.
const std::vector<uint8_t> kConfirm = {0x11, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00, 0xC0, 0x01,
                                       0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02};

// Plays an S7 CPU over TCP from byte areas held in memory. The device server cuts the stream into
// frames by the TPKT length and hands each body to Answer, which confirms connections, replies to
// setup and passes read and write jobs on; an empty answer means the request gets no reply. The
// areas are shared between client jobs and the owner's Set and Get, all under one mutex. Only Set
// creates or enlarges an area, while a client's job outside the existing bytes gets an error code
// for that entry.
std::span<const uint8_t> pduOf(std::span<const uint8_t> payload) { return payload.subspan(kCotp); }

}  // namespace

Result<std::vector<ItemSpec>> items(std::span<const uint8_t> payload) {
  // The size must be checked before the header is cut off, since a subspan that starts past the
  // end is undefined.
  if (payload.size() < kCotp) return Err::New("no COTP data header");
  return s7::DecodeRequestItems(pduOf(payload));
}

Server::Server(uint16_t pdu) : pdu_(pdu) {}

Server::~Server() = default;

Result<std::string> Server::Listen(const std::string& addr) {
  simframe::FrameRules rules;
  rules.headerSize = s7::kTpktHeader;
  rules.bodyLength = [](std::span<const uint8_t> h) -> std::optional<size_t> {
    const size_t n = size_t{h[2]} << 8 | h[3];
    // The TPKT length counts its own 4 bytes, so 31 means a body of 27. A smaller value than 4
    // would wrap around in the subtraction below.
    if (n < s7::kTpktHeader) return std::nullopt;
    return n - s7::kTpktHeader;
  };
  // The callback keeps a pointer to this Server, so the object must stay in place for as long as
  // the device server runs.
  rules.answer = [this](std::span<const uint8_t>,
                        std::span<const uint8_t> body) -> std::optional<std::vector<uint8_t>> {
    auto reply = Answer(body);
    if (!reply) return std::nullopt;
    return s7::Frame(*reply);
  };
  auto ln = std::make_unique<simframe::DeviceServer>(std::move(rules));
  auto bound = ln->Listen(addr);
  if (!bound) return bound.err();
  // Stored only after the address is bound, so a failed Listen leaves ln_ as it was.
  ln_ = std::move(ln);
  return bound;
}

void Server::Close() {
  // Does nothing when no Listen has succeeded.
  if (ln_) ln_->Close();
}

std::optional<std::vector<uint8_t>> Server::Answer(std::span<const uint8_t> p) {
  const size_t n = p.size();
  if (n >= 2 && p[1] == static_cast<uint8_t>(s7::CotpKind::ConnectRequest)) return kConfirm;
  // After the 3 COTP bytes the S7 header starts at 3 and, being 10 bytes long, puts the function
  // code at 13. The reply names this server's own PDU size, whatever the client asked for.
  if (n >= 21 && p[3] == s7::kProtocolID && p[13] == s7::kFnSetup)
    return s7::EncodeData(
        s7::EncodeSetupReply(s7::RequestRef(pduOf(p)), s7::SetupParams{1, 1, pdu_}));
  // Guards the indexes 3 and 13 used below; a payload of 14 bytes or fewer gets no reply.
  if (n <= 14) return std::nullopt;
  if (p[3] == s7::kProtocolID && p[13] == s7::kFnReadVar) return read(p);
  if (p[3] == s7::kProtocolID && p[13] == s7::kFnWriteVar) return write(p);
  return std::nullopt;
}

// The caller must hold mu_ while it uses the pointer. Outside data blocks the block number is
// ignored and 0 is used, so those areas must be filled with db 0 to be found here.
std::vector<uint8_t>* Server::memOf(const ItemSpec& it) {
  auto m = mem_.find({it.area, it.area == s7::kAreaDB ? it.db : uint16_t{0}});
  return m == mem_.end() ? nullptr : &m->second;
}

std::optional<std::vector<uint8_t>> Server::read(std::span<const uint8_t> p) {
  auto its = items(p);
  if (!its) return std::nullopt;
  std::vector<s7::DataItem> out;
  out.reserve(its->size());
  // Held over the whole job, so that all its entries come from the same state of memory.
  std::lock_guard lk(mu_);
  for (const ItemSpec& it : *its) {
    const std::vector<uint8_t>* m = memOf(it);
    // Addresses count bits: DBX6.0 arrives as 48, which is byte 6.
    const size_t start = it.addr / 8;
    // In a block of 40 bytes, two bytes at 40 give 42 > 40. Only this entry is refused; the others
    // are still answered in order.
    if (!m || start + it.amount > m->size()) {
      out.push_back({s7::kReturnObjectDoesNotExist, 0, {}});
      continue;
    }
    if (it.transport == s7::kTransportBit) {
      out.push_back({s7::kReturnSuccess,
                     s7::kDataBit,
                     {static_cast<uint8_t>((*m)[start] >> (it.addr % 8) & 1)}});
      continue;
    }
    out.push_back({s7::kReturnSuccess, s7::kDataByte,
                   std::vector<uint8_t>(m->begin() + start, m->begin() + start + it.amount)});
  }
  return s7::EncodeData(s7::EncodeReadReply(s7::RequestRef(pduOf(p)), out));
}

std::optional<std::vector<uint8_t>> Server::write(std::span<const uint8_t> p) {
  auto its = items(p);
  if (!its) return std::nullopt;
  auto data = s7::DecodeWriteData(pduOf(p), its->size());
  if (!data) return std::nullopt;
  // Checked before anything is stored: the bit branch reads d[0], and a request dropped here
  // leaves memory untouched.
  for (size_t i = 0; i < its->size(); ++i)
    if ((*its)[i].transport == s7::kTransportBit && (*data)[i].data.empty()) return std::nullopt;
  std::vector<uint8_t> codes;
  codes.reserve(its->size());
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < its->size(); ++i) {
    const ItemSpec& it = (*its)[i];
    const std::vector<uint8_t>& d = (*data)[i].data;
    std::vector<uint8_t>* m = memOf(it);
    const size_t start = it.addr / 8;
    if (it.transport == s7::kTransportBit) {
      if (!m || start >= m->size()) {
        codes.push_back(s7::kReturnObjectDoesNotExist);
        continue;
      }
      // M0.3 has bit address 3, so the mask is 0x08 and the other seven bits keep their values.
      const uint8_t mask = static_cast<uint8_t>(1u << (it.addr % 8));
      (*m)[start] = (d[0] & 1) ? ((*m)[start] | mask) : ((*m)[start] & ~mask);
    } else {
      // The range follows the data that came along, not the amount in the entry.
      if (!m || start + d.size() > m->size()) {
        codes.push_back(s7::kReturnObjectDoesNotExist);
        continue;
      }
      std::copy(d.begin(), d.end(), m->begin() + start);
    }
    codes.push_back(s7::kReturnSuccess);
  }
  return s7::EncodeData(s7::EncodeWriteReply(s7::RequestRef(pduOf(p)), codes));
}

void Server::Set(uint8_t area, uint16_t db, uint32_t start, std::span<const uint8_t> bytes) {
  std::lock_guard lk(mu_);
  auto& m = mem_[{area, db}];
  // New bytes are zero, and a shorter Set never shrinks the area.
  if (m.size() < start + bytes.size()) m.resize(start + bytes.size());
  std::copy(bytes.begin(), bytes.end(), m.begin() + start);
}

std::optional<std::vector<uint8_t>> Server::Get(uint8_t area, uint16_t db, uint32_t start,
                                                size_t count) const {
  std::lock_guard lk(mu_);
  auto m = mem_.find({area, db});
  // A range partly outside gives nothing at all: with 40 bytes, 10 from 20 succeed and 1 from 40
  // does not.
  if (m == mem_.end() || m->second.size() < start + count) return std::nullopt;
  return std::vector<uint8_t>(m->second.begin() + start, m->second.begin() + start + count);
}

}  // namespace kel::driver::s7::rackbench
