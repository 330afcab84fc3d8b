// The SNMP driver: settings, OIDs, batched GETs, walks, SETs and error sentences, on
// net-snmp's single-session API. The library keeps process-wide tables (USM users,
// request ids), so every call into it runs under one process-wide lock; the waits for
// the agent's answer run outside it.
#include "internal/driver/snmp/snmp.hpp"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on
#include <sys/select.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "internal/core/gofmt.hpp"
#include "internal/driver/fault.hpp"
#include "internal/driver/itemframe.hpp"

namespace kel::driver::snmp {
namespace {

using namespace std::chrono_literals;

// The number of objects one GET asks for: 100 good items go out as 40, 40 and 20.
constexpr size_t kBatch = 40;
constexpr long kBulkRepetitions = 20;
constexpr size_t kMaxNodes = 500;
// A walk ends by itself at 500 nodes; skipped objects and loops are bounded by this.
constexpr int kMaxWalkRequests = 1000;
// One resend after the first packet. Link::Open passes it to the library and also uses it to work
// out wait_, so both follow a change here.
constexpr int kRetries = 1;
constexpr size_t kMaxArcs = MAX_OID_LEN;
constexpr std::string_view kSysUpTime = ".1.3.6.1.2.1.1.3.0";
constexpr std::string_view kDefaultRoot = ".1.3.6.1.2.1.1";

// Built on first use and shared by Record, the driver's constructor and New, so the port and the
// time-out are stated in one place.
const ItemProtocol& proto() {
  static const ItemProtocol p{
      {"snmp", "SNMP", "Switches, UPS, network devices \u00b7 v1, v2c, v3 \u00b7 port 161", false,
       "1.3.6.1.2.1.1.3.0", true},
      161,
      2s};
  return p;
}

// The mutex is not recursive. Functions whose names end in Locked expect the caller to hold it;
// newPdu, addNull and PduFree take it themselves and would deadlock if called with it held.
std::mutex& libMu() {
  static std::mutex mu;
  return mu;
}

// Once per process, lock held: no configuration, MIB or persistent files, no logging.
void initLibLocked() {
  // A plain bool is enough, because the callers hold the library lock.
  static bool done = false;
  if (done) return;
  done = true;
  // These options must be set before init_snmp, which is the call that would read the
  // configuration and persistent files.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
  netsnmp_set_mib_directory("");
  // A handler that drops every line, so that start-up adds no standard-error one.
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_EMERG);
  init_snmp("kelvanor");
}

// A failure reported by the SNMP library, with its error number. Cause: the socket's
// fault when the library gave its errno.
struct LibError final : ErrorValue {
  // The library's SNMPERR number, by which mapErr chooses the operator's sentence.
  int Num = 0;
  std::string What;
  kel::Err Cause;
  // The authentication pass phrase gave no key.
  bool AuthKey = false;
  LibError(int num, std::string what, kel::Err cause = {})
      : Num(num), What(std::move(what)), Cause(std::move(cause)) {}
  std::string Text() const override { return What; }
  kel::Err Unwrap() const override { return Cause; }
};

// Lock held: the library's sentence for num.
kel::Err libErrLocked(int num) {
  // The library may build this text in a buffer of its own, so it is copied into the LibError
  // while the lock is still held.
  const char* s = snmp_api_errstring(num);
  return kel::Err::Of(LibError(num, s ? s : "SNMP library error"));
}

const LibError* libErrorOf(const kel::Err& err) {
  // Walks from the outermost error inwards, so a LibError wrapped with a prefix, as for the v3
  // keys, is still found. The pointer refers into the chain of err and must not be kept beyond it.
  for (kel::Err e = err; e; e = e.Unwrap())
    if (const auto* l = dynamic_cast<const LibError*>(e.Get())) return l;
  return nullptr;
}

// --- Names --------------------------------------------------------------------------

std::string typeName(int t) {
  struct row {
    int type;
    const char* name;
  };
  static constexpr row rows[] = {
      {0x00, "EndOfContents"},    {0x01, "Boolean"},           {0x02, "Integer"},
      {0x03, "BitString"},        {0x04, "OctetString"},       {0x05, "Null"},
      {0x06, "ObjectIdentifier"}, {0x07, "ObjectDescription"}, {0x40, "IPAddress"},
      {0x41, "Counter32"},        {0x42, "Gauge32"},           {0x43, "TimeTicks"},
      {0x44, "Opaque"},           {0x45, "NsapAddress"},       {0x46, "Counter64"},
      {0x47, "Uinteger32"},       {0x78, "OpaqueFloat"},       {0x79, "OpaqueDouble"},
      {0x80, "NoSuchObject"},     {0x81, "NoSuchInstance"},    {0x82, "EndOfMibView"},
  };
  for (const auto& r : rows)
    if (r.type == t) return r.name;
  // A type outside the table still gets a readable name: 0x30 becomes "Asn1BER(48)".
  return "Asn1BER(" + std::to_string(t) + ")";
}

// Sorts an agent's error status into what an operator can act on: a missing object, a refused
// value, or missing rights. Other statuses become a device failure that carries the status name.
// Callers check for SNMP_ERR_NOERROR first, since status 0 would also come out as an error here.
kel::Err pduError(long status) {
  switch (status) {
    case SNMP_ERR_NOSUCHNAME:
      return ItemError(std::string(kCodeIllegalDataAddress), "The agent has no such object.");
    case SNMP_ERR_BADVALUE:
    case SNMP_ERR_WRONGTYPE:
    case SNMP_ERR_WRONGLENGTH:
    case SNMP_ERR_WRONGENCODING:
    case SNMP_ERR_WRONGVALUE:
    case SNMP_ERR_INCONSISTENTVALUE:
      return ItemError(std::string(kCodeIllegalDataValue), "The agent refused the value.");
    case SNMP_ERR_READONLY:
    case SNMP_ERR_NOACCESS:
    case SNMP_ERR_AUTHORIZATIONERROR:
    case SNMP_ERR_NOTWRITABLE:
      return ItemError(std::string(kCodeNotSupported),
                       "The agent refused this: the object is read-only, or the community or "
                       "user has no write access.");
    default:
      break;
  }
  std::string name;
  switch (status) {
    case SNMP_ERR_TOOBIG:
      name = "TooBig";
      break;
    case SNMP_ERR_GENERR:
      name = "GenErr";
      break;
    case SNMP_ERR_NOCREATION:
      name = "NoCreation";
      break;
    case SNMP_ERR_RESOURCEUNAVAILABLE:
      name = "ResourceUnavailable";
      break;
    case SNMP_ERR_COMMITFAILED:
      name = "CommitFailed";
      break;
    case SNMP_ERR_UNDOFAILED:
      name = "UndoFailed";
      break;
    case SNMP_ERR_INCONSISTENTNAME:
      name = "InconsistentName";
      break;
    default:
      // A status without a name keeps its number, so 99 reads "SNMPError(99)".
      name = "SNMPError(" + std::to_string(status) + ")";
  }
  return ItemError(std::string(kCodeDeviceFailure),
                   "The agent answered with an error (" + name + ").");
}

// The library errors that mean the v3 user, key, level or engine was not accepted. onReply
// substitutes SNMPERR_USM_GENERICERROR where the library gives no closer reason, so that such a
// refusal is recognised here too.
bool usmRefusal(int num) {
  switch (num) {
    case SNMPERR_UNKNOWN_USER_NAME:
    case SNMPERR_AUTHENTICATION_FAILURE:
    case SNMPERR_UNKNOWN_SEC_MODEL:
    case SNMPERR_UNSUPPORTED_SEC_LEVEL:
    case SNMPERR_DECRYPTION_ERR:
    case SNMPERR_USM_GENERICERROR:
    case SNMPERR_USM_UNKNOWNSECURITYNAME:
    case SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL:
    case SNMPERR_USM_ENCRYPTIONERROR:
    case SNMPERR_USM_AUTHENTICATIONFAILURE:
    case SNMPERR_USM_PARSEERROR:
    case SNMPERR_USM_UNKNOWNENGINEID:
    case SNMPERR_USM_NOTINTIMEWINDOW:
    case SNMPERR_USM_DECRYPTIONERROR:
      return true;
    default:
      return false;
  }
}

kel::Err mapErr(const kel::Err& err) {
  // An error that already is a driver error passes unchanged, so mapping twice does no harm;
  // openLocked relies on this when it looks at the code before returning the raw error. After that
  // the library's number decides, then a socket fault found through LibError's cause, and the rest
  // becomes unknown with its text.
  if (kel::Err d = FindDriverError(err)) return d;
  const std::string timeout =
      "No reply from the SNMP agent. Check the address, the version, and the community or user.";
  const std::string refusedUser = "The SNMP agent refused the v3 user or password.";
  if (const LibError* l = libErrorOf(err)) {
    if (l->Num == SNMPERR_TIMEOUT) return NewError(std::string(kCodeTimeout), timeout, err);
    // AuthKey is tested apart from the number because key generation can fail with a general error
    // that usmRefusal does not list.
    if (usmRefusal(l->Num) || l->AuthKey)
      return NewError(std::string(kCodeNotSupported), refusedUser, err);
  }
  const TransportSentences transport = {
      .Timeout = timeout,
      .Refused = "Nothing is listening on the SNMP port (the device refused the packet).",
      .Unreachable = "The SNMP agent cannot be reached on the network.",
  };
  if (kel::Err t = SortTransportFault(err, transport)) return t;
  return NewError(std::string(kCodeUnknown), "SNMP error: " + err.Text(), err);
}

// --- OIDs ---------------------------------------------------------------------------

using OID = std::vector<oid>;

// The arcs of a checked OID text (one leading "."); none when an arc is too large.
std::optional<OID> arcs(std::string_view text) {
  // Expects the form Parse returns: a leading dot, then digits separated by single dots. ".1.3.6"
  // gives {1, 3, 6}.
  OID o;
  uint64_t v = 0;
  bool any = false;
  for (char c : text.substr(1)) {
    if (c == '.') {
      o.push_back(static_cast<oid>(v));
      v = 0;
      any = false;
      continue;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so v is below 2^32 before each multiplication and the 64-bit sum
    // cannot overflow. 4294967295 is accepted, 4294967296 is not.
    if (v > 0xFFFFFFFFu) return std::nullopt;
    any = true;
  }
  if (any) o.push_back(static_cast<oid>(v));
  // The library's OID arrays hold MAX_OID_LEN arcs, so a longer name is refused before it reaches
  // them.
  if (o.size() > kMaxArcs) return std::nullopt;
  return o;
}

// The reverse of arcs: {1, 3, 6} becomes ".1.3.6". A length of zero gives an empty string without
// a dot.
std::string oidText(const oid* name, size_t len) {
  std::string s;
  for (size_t i = 0; i < len; ++i) s += "." + std::to_string(name[i]);
  return s;
}

// --- Settings -----------------------------------------------------------------------

struct Params {
  std::string peer;  // "udp:host:port"
  long version = SNMP_VERSION_2c;
  std::string community;
  std::string user;
  std::string auth;  // upper case; "" or "NONE" for none
  std::string priv;
  std::string authPass;
  std::string privPass;
  core::Duration timeout{2s};
};

// A missing key and an empty value look the same to the caller, which is how the version falls
// back to 2c.
std::string setting(const MachineConfig& cfg, const char* key) {
  auto it = cfg.Settings.find(key);
  return it == cfg.Settings.end() ? std::string() : it->second;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for the negative values a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Expects text that went through upper; a lower-case "none" would count as a protocol name.
bool none(const std::string& p) { return p.empty() || p == "NONE"; }

// Checks the settings without touching the network and names the setting at fault. Later code
// relies on the result: Link::Open picks algorithms without a branch for unknown names. The pass
// phrases are not judged here; a bad one shows when its key is made.
Result<Params> client(const MachineConfig& cfg) {
  Params p;
  // Only an IPv6 literal has a colon in the host, and the library needs a different transport
  // prefix for it.
  const bool v6 = cfg.Host.find(':') != std::string::npos;
  p.peer = std::string(v6 ? "udp6:" : "udp:") + TargetText(cfg);
  p.timeout = cfg.Timeout;
  p.community = setting(cfg, "community");
  const std::string version = setting(cfg, "version");
  if (version.empty() || version == "2c")
    p.version = SNMP_VERSION_2c;
  else if (version == "1")
    p.version = SNMP_VERSION_1;
  else if (version == "3")
    p.version = SNMP_VERSION_3;
  else
    return NewSettingError("version",
                           fmt::format("SNMP version {}: use 1, 2c or 3", core::Quote(version)));
  // No built-in community: an agent's community is a password of sorts.
  if (p.version != SNMP_VERSION_3 && p.community.empty())
    return NewSettingError(
        "community", "SNMP v1 and v2c need a community: enter the agent's community, e.g. public");
  // Versions 1 and 2c end here, so leftover v3 settings on such a machine are neither checked nor
  // able to fail it.
  if (p.version != SNMP_VERSION_3) return p;
  p.user = setting(cfg, "username");
  if (p.user.empty()) return NewSettingError("username", "SNMP v3 needs a user name");
  p.auth = upper(setting(cfg, "authProtocol"));
  if (!none(p.auth) && p.auth != "MD5" && p.auth != "SHA" && p.auth != "SHA256" &&
      p.auth != "SHA512")
    return NewSettingError(
        "authProtocol",
        fmt::format("SNMP v3 authentication {}: use none, MD5, SHA, SHA256 or SHA512",
                    core::Quote(setting(cfg, "authProtocol"))));
  p.priv = upper(setting(cfg, "privProtocol"));
  if (!none(p.priv) && p.priv != "DES" && p.priv != "AES" && p.priv != "AES256")
    return NewSettingError("privProtocol",
                           fmt::format("SNMP v3 privacy {}: use none, DES, AES or AES256",
                                       core::Quote(setting(cfg, "privProtocol"))));
  // USM has no security level with privacy alone, and the privacy key is derived with the
  // authentication hash.
  if (!none(p.priv) && none(p.auth))
    return NewSettingError("authProtocol", "SNMP v3 privacy needs authentication too");
  p.authPass = setting(cfg, "authPassword");
  p.privPass = setting(cfg, "privPassword");
  return p;
}

// --- The link ---------------------------------------------------------------------

// A response PDU copied out of the library's callback.
struct PduFree {
  // Takes the library lock, so a Pdu that still owns something must not be destroyed while the
  // lock is held. Functions that need both declare the Pdu before the lock guard, because locals
  // are destroyed in reverse order.
  void operator()(netsnmp_pdu* p) const {
    std::lock_guard lk(libMu());
    snmp_free_pdu(p);
  }
};
using Pdu = std::unique_ptr<netsnmp_pdu, PduFree>;

// The request awaited on a link. Lives as long as the session, so a late answer to an
// abandoned request finds it and is dropped by its request id.
struct Pending {
  // 0 before the first request, -1 while one is being sent, then the library's positive id.
  // onReply ignores everything while it is not positive.
  int reqid = 0;
  bool done = false;
  int op = 0;
  // Why no response was kept; stays 0 when one was cloned into pdu.
  int errnum = 0;
  // Owned here until Exchange takes it. An answer nobody took is freed by the next Exchange or by
  // the link's destructor.
  netsnmp_pdu* pdu = nullptr;
};

// The library calls this from inside the send, read and time-out calls that Exchange makes, so the
// lock is already held and must not be taken here. It records the first outcome of the awaited
// request in Pending, where Exchange looks after each call. Returning 1 tells the library that the
// message is dealt with.
int onReply(int op, netsnmp_session* s, int reqid, netsnmp_pdu* pdu, void* magic) {
  auto* p = static_cast<Pending*>(magic);
  // A report carries the message id, not always the request's id: one request is in
  // flight per link, so a report while one waits is its answer.
  const bool report =
      op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu && pdu->command == SNMP_MSG_REPORT;
  // Drops what does not belong to the waiting request: a second outcome, anything before the id is
  // known, and a late answer to an earlier request.
  if (p->done || p->reqid <= 0 || (!report && reqid != p->reqid)) return 1;
  // Notices on the way (a retry sent, a stream connected), not the outcome.
  if (op == NETSNMP_CALLBACK_OP_RESEND || op == NETSNMP_CALLBACK_OP_CONNECT) return 1;
  p->done = true;
  p->op = op;
  if (pdu && pdu->command == SNMP_MSG_REPORT &&
      (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || op == NETSNMP_CALLBACK_OP_SEC_ERROR)) {
    p->errnum = snmpv3_get_report_type(pdu);  // a refused v3 user, key or engine
    // Success or a general error would hide that the agent sent a report, so both become a USM
    // error, which mapErr turns into the sentence about the v3 user.
    if (p->errnum == SNMPERR_SUCCESS || p->errnum == SNMPERR_GENERR)
      p->errnum = SNMPERR_USM_GENERICERROR;
  } else if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu) {
    // The library frees its own PDU after the callback returns, so the answer has to be copied.
    p->pdu = snmp_clone_pdu(pdu);
  } else if (op == NETSNMP_CALLBACK_OP_SEC_ERROR) {
    p->errnum = s && s->s_snmp_errno ? s->s_snmp_errno : SNMPERR_USM_GENERICERROR;
  } else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT || op == NETSNMP_CALLBACK_OP_SEND_FAILED) {
    // A resend to a closed port fails on the ICMP answer: still no reply.
    p->errnum = SNMPERR_TIMEOUT;
  } else {
    p->errnum = s && s->s_snmp_errno ? s->s_snmp_errno : SNMPERR_GENERR;
  }
  return 1;
}

class Link {
 public:
  ~Link() {
    std::lock_guard lk(libMu());
    // The session is closed first because it holds the address of pending_, which it was given
    // with each request.
    if (sess_) snmp_sess_close(sess_);
    if (pending_.pdu) snmp_free_pdu(pending_.pdu);
  }

  // Turns checked settings into a library session. For version 3 it derives both keys from the
  // pass phrases before opening, so a pass phrase that gives no key fails here rather than as a
  // refused request.
  static Result<std::unique_ptr<Link>> Open(const Params& p) {
    std::lock_guard lk(libMu());
    initLibLocked();
    netsnmp_session s;
    snmp_sess_init(&s);
    // The session structure wants writable pointers, hence the local copies. The library copies
    // the strings when it opens the session, so they need to live only until then.
    std::string peer = p.peer;
    std::string community = p.community;
    std::string user = p.user;
    s.peername = peer.data();
    s.version = p.version;
    // The library counts this in microseconds: 2 s becomes 2000000. It applies to each send, not
    // to the whole exchange.
    s.timeout =
        static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(p.timeout).count());
    s.retries = kRetries;
    if (p.version != SNMP_VERSION_3) {
      s.community = reinterpret_cast<u_char*>(community.data());
      s.community_len = community.size();
    } else {
      s.securityModel = SNMP_SEC_MODEL_USM;
      s.securityName = user.data();
      s.securityNameLen = user.size();
      // The level follows from which protocols are set: SHA without privacy gives AUTHNOPRIV.
      // Privacy without authentication cannot get here, because client refuses it.
      s.securityLevel = none(p.auth)   ? SNMP_SEC_LEVEL_NOAUTH
                        : none(p.priv) ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                       : SNMP_SEC_LEVEL_AUTHPRIV;
      if (!none(p.auth)) {
        // MD5 is the starting choice, and the branches below replace it for the other three names
        // client accepts. A protocol added to client needs a branch here, or it would run as MD5.
        const oid* a = usmHMACMD5AuthProtocol;
        size_t alen = OID_LENGTH(usmHMACMD5AuthProtocol);
        if (p.auth == "SHA") {
          a = usmHMACSHA1AuthProtocol;
          alen = OID_LENGTH(usmHMACSHA1AuthProtocol);
        } else if (p.auth == "SHA256") {
          a = usmHMAC192SHA256AuthProtocol;
          alen = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
        } else if (p.auth == "SHA512") {
          a = usmHMAC384SHA512AuthProtocol;
          alen = OID_LENGTH(usmHMAC384SHA512AuthProtocol);
        }
        s.securityAuthProto = const_cast<oid*>(a);
        s.securityAuthProtoLen = alen;
        // The length works both ways: it goes in as the room in the key buffer and comes back as
        // the length of the key made.
        s.securityAuthKeyLen = USM_AUTH_KU_LEN;
        std::string pass = p.authPass;
        if (int rc = generate_Ku(s.securityAuthProto, static_cast<u_int>(alen),
                                 reinterpret_cast<const u_char*>(pass.data()), pass.size(),
                                 s.securityAuthKey, &s.securityAuthKeyLen);
            rc != SNMPERR_SUCCESS) {
          const char* t = snmp_api_errstring(rc);
          LibError l(rc, t ? t : "SNMP library error");
          // Marks the failure as a matter of the pass phrase, since its number alone does not say
          // so.
          l.AuthKey = true;
          return Err::Wrap(kel::Err::Of(std::move(l)), "SNMP v3 authentication key");
        }
        if (!none(p.priv)) {
          // DES is the starting choice in the same way as MD5 above; AES and AES256 replace it.
          const oid* v = usmDESPrivProtocol;
          size_t vlen = OID_LENGTH(usmDESPrivProtocol);
          if (p.priv == "AES") {
            v = usmAESPrivProtocol;
            vlen = OID_LENGTH(usmAESPrivProtocol);
          } else if (p.priv == "AES256") {
            v = usmAES256PrivProtocol;  // the Blumenthal key extension
            vlen = OID_LENGTH(usmAES256PrivProtocol);
          }
          s.securityPrivProto = const_cast<oid*>(v);
          s.securityPrivProtoLen = vlen;
          s.securityPrivKeyLen = USM_PRIV_KU_LEN;
          std::string ppass = p.privPass;
          // USM derives the privacy key with the authentication protocol's hash, so passing
          // securityAuthProto here is right. The failure carries no AuthKey mark and is sorted by
          // its number alone.
          if (int rc = generate_Ku(s.securityAuthProto, static_cast<u_int>(alen),
                                   reinterpret_cast<const u_char*>(ppass.data()), ppass.size(),
                                   s.securityPrivKey, &s.securityPrivKeyLen);
              rc != SNMPERR_SUCCESS)
            return Err::Wrap(libErrLocked(rc), "SNMP v3 privacy key");
        }
      }
    }
    auto link = std::unique_ptr<Link>(new Link());
    link->sess_ = snmp_sess_open(&s);
    if (!link->sess_) {
      int liberr = 0, syserr = 0;
      char* text = nullptr;
      snmp_error(&s, &liberr, &syserr, &text);
      std::string what = text ? text : "cannot open the SNMP session";
      SNMP_FREE(text);
      if (liberr == 0) liberr = SNMPERR_GENERR;
      kel::Err sys;
      if (syserr != 0)
        sys = platform::netx::NewNetError(platform::netx::NetFaultOfErrno(syserr),
                                          std::strerror(syserr));
      return kel::Err::Of(LibError(liberr, what, std::move(sys)));
    }
    link->v1_ = p.version == SNMP_VERSION_1;
    // The time for all sends plus half a second to spare: with a 2 s time-out and one retry, 2 * 2
    // + 0.5 = 4.5 s. The margin lets the library report its own time-out before Exchange gives up.
    link->wait_ = p.timeout * (kRetries + 1) + 500ms;
    return link;
  }

  bool V1() const { return v1_; }

  // The library keeps one user record per agent engine and user name for the whole
  // process and leaves the keys of an existing one as they are, so a changed pass phrase
  // would not count until a restart. Once the engine is known (after the first answer)
  // the record is made again from this link's keys; true when it was.
  bool RenewUser() {
    std::lock_guard lk(libMu());
    netsnmp_session* ss = snmp_sess_session(sess_);
    // Without a known engine nothing is marked as done, so a later call can still renew. Once
    // renewed_ is set, the link does not touch the user record again.
    if (renewed_ || !ss || ss->version != SNMP_VERSION_3 || ss->securityEngineIDLen == 0)
      return false;
    renewed_ = true;
    if (usmUser* u =
            usm_get_user(ss->securityEngineID, ss->securityEngineIDLen, ss->securityName)) {
      // Removing unlinks the record from the library's table and freeing releases it; freeing
      // alone would leave the table pointing at freed memory.
      usm_remove_user(u);
      usm_free_user(u);
    }
    // With this flag set, the library takes the user as already created and would return without
    // making the new record.
    ss->flags &= ~SNMP_FLAGS_USER_CREATED;
    return usm_create_user_from_session(ss) == SNMPERR_SUCCESS;
  }

  // Sends pdu (taken over) and waits for its answer until the library's time-outs end,
  // or ctx ends. A REPORT or a send failure comes back as a LibError.
  // sent, when given, is set once the request has left.
  Result<Pdu> Exchange(const core::Context& ctx, netsnmp_pdu* pdu, bool* sent = nullptr) {
    // The earlier of the link's own limit and the caller's deadline ends the wait.
    auto end = std::chrono::steady_clock::now() + wait_;
    if (auto d = ctx.Deadline(); d && *d < end) end = *d;
    {
      std::lock_guard lk(libMu());
      // An earlier request given up by its caller may have been answered since; that answer is
      // freed before the state is reset, or it would leak.
      if (pending_.pdu) snmp_free_pdu(pending_.pdu);
      pending_ = Pending{};
      // The send can already call onReply, before the id is known. The -1 makes it ignore such a
      // call.
      pending_.reqid = -1;
      const int id = snmp_sess_async_send(sess_, pdu, onReply, &pending_);
      // An id of 0 means that the request was not sent and the PDU still belongs to this side. On
      // success the library owns it, so it must not be freed then.
      if (id == 0) {
        snmp_free_pdu(pdu);
        netsnmp_session* s = snmp_sess_session(sess_);
        return libErrLocked(s && s->s_snmp_errno ? s->s_snmp_errno : SNMPERR_GENERR);
      }
      pending_.reqid = id;
      if (sent) *sent = true;
    }
    for (;;) {
      // Giving up leaves the request with the library. Its late answer finds a Pending with
      // another id, or one already done, and is dropped.
      if (ctx.Done()) return ctx.Err();
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) {
        std::lock_guard lk(libMu());
        return libErrLocked(SNMPERR_TIMEOUT);
      }
      fd_set fds;
      FD_ZERO(&fds);
      int numfds = 0, block = 0;
      timeval tv{};
      {
        std::lock_guard lk(libMu());
        snmp_sess_select_info(sess_, &numfds, &fds, &tv, &block);
      }
      // Short slices so that a cancelled caller is seen soon.
      auto slice = std::min<std::chrono::microseconds>(
          std::chrono::duration_cast<std::chrono::microseconds>(end - now), 50ms);
      if (!block)
        slice = std::min(slice,
                         std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
      // select takes whole seconds and the remaining microseconds: 50 ms becomes 0 and 50000.
      timeval wait{static_cast<time_t>(slice.count() / 1000000),
                   static_cast<suseconds_t>(slice.count() % 1000000)};
      const int r = ::select(numfds, &fds, nullptr, nullptr, &wait);
      std::lock_guard lk(libMu());
      // A negative result, such as an interrupted wait, is handled like no data, because the
      // descriptor set is not valid then. The time-out call resends or gives up only on requests
      // whose time has passed.
      if (r > 0)
        snmp_sess_read(sess_, &fds);
      else
        snmp_sess_timeout(sess_);
      // onReply ran, if at all, inside one of the two calls above, on this thread and under this
      // lock, so the state can be read directly.
      if (pending_.done) {
        if (pending_.pdu) {
          // The answer is moved out while the lock is held. That is fine because the emptied
          // pointer frees nothing, so PduFree does not try to take the lock again.
          Pdu out(std::exchange(pending_.pdu, nullptr));
          return out;
        }
        // The general error also covers a response that could not be cloned, where neither a PDU
        // nor a number was recorded.
        return libErrLocked(pending_.errnum ? pending_.errnum : SNMPERR_GENERR);
      }
    }
  }

 private:
  Link() = default;
  void* sess_ = nullptr;
  bool v1_ = false;
  bool renewed_ = false;
  core::Duration wait_{};
  Pending pending_;
};

netsnmp_pdu* newPdu(int command) {
  std::lock_guard lk(libMu());
  // The Decode functions build PDUs without opening a Link, so the library has to be set up here
  // as well.
  initLibLocked();
  return snmp_pdu_create(command);
}

void addNull(netsnmp_pdu* pdu, const OID& o) {
  std::lock_guard lk(libMu());
  // A GET or a walk request names its objects with null values; the agent fills them in. The
  // library copies the arcs.
  snmp_add_null_var(pdu, o.data(), o.size());
}

size_t countVars(const netsnmp_pdu& p) {
  size_t n = 0;
  for (auto* v = p.variables; v; v = v->next_variable) ++n;
  return n;
}

// --- Values -------------------------------------------------------------------------

// The object's value: a signed integer (a Counter64 unsigned), a text or a float; or the
// item's error.
Result<decode::Value> objectValue(const netsnmp_variable_list& v, const std::string& address) {
  // The type tells which member of the val union is set, so each case reads only its own member.
  switch (v.type) {
    case ASN_INTEGER:
      return decode::Value(static_cast<int64_t>(*v.val.integer));
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      // Going through 32 unsigned bits keeps large counters positive: 0xFFFFFFFF becomes
      // 4294967295, not -1.
      return decode::Value(static_cast<int64_t>(static_cast<uint32_t>(*v.val.integer)));
    case ASN_COUNTER64:
      // Unsigned 64 bits: a value of 2^63 or more stays positive.
      return decode::Value((static_cast<uint64_t>(v.val.counter64->high) << 32) |
                           static_cast<uint32_t>(v.val.counter64->low));
    case ASN_OCTET_STR:
      // Built with its length, since an octet string has no terminator and may contain zero bytes.
      return decode::Value(std::string(reinterpret_cast<const char*>(v.val.string), v.val_len));
    case ASN_OBJECT_ID:
      // val_len counts bytes, while oidText wants the number of arcs.
      return decode::Value(oidText(v.val.objid, v.val_len / sizeof(oid)));
    case ASN_IPADDRESS: {
      std::string s;
      for (size_t i = 0; i < v.val_len; ++i) s += (i ? "." : "") + std::to_string(v.val.string[i]);
      return decode::Value(s);
    }
    case ASN_OPAQUE_FLOAT:
      return decode::Value(static_cast<double>(*v.val.floatVal));
    case ASN_OPAQUE_DOUBLE:
      return decode::Value(*v.val.doubleVal);
    // From version 2c on, an agent marks a missing object in the variable itself and not in the
    // error status, so it becomes the error of one item and the rest of the batch stays good.
    case ASN_NULL:
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      return ItemError(std::string(kCodeIllegalDataAddress),
                       "The agent has no object " + address + ".");
    default:
      return ItemError(std::string(kCodeNotSupported),
                       "The object's type (" + typeName(v.type) + ") is not supported.");
  }
}

// The text for a STRING tag, and for a SET to an octet string from a tag of another type: a true
// BOOL is written as "true".
std::string valueText(const decode::Value& v) {
  switch (v.kind()) {
    case decode::Value::Kind::Int:
      return std::to_string(v.Int());
    case decode::Value::Kind::Uint:
      return std::to_string(v.Uint());
    case decode::Value::Kind::Float:
      return core::FormatFloatV(v.Float());
    case decode::Value::Kind::Bool:
      return v.Bool() ? "true" : "false";
    case decode::Value::Kind::String:
      return v.String();
    default:
      return "";
  }
}

// Converts in two steps: objectValue reads what the agent sent, then the value is fitted to the
// item's data type before ToWords encodes it. Text is accepted only by STRING, whereas STRING
// accepts every readable value.
Result<std::vector<uint16_t>> toWords(const Item& item, const netsnmp_variable_list& var) {
  auto val = objectValue(var, item.Address);
  if (!val) return val.err();
  const decode::Value& v = *val;
  const auto textRefused = [] {
    return ItemError(std::string(kCodeIllegalDataValue),
                     "The object is text; choose data type STRING.");
  };
  decode::Value out;
  if (item.DataType.Name() == "BOOL") {
    if (v.IsString()) return textRefused();
    out = v.IsFloat()  ? decode::Value(v.Float() != 0 || std::isnan(v.Float()))
          : v.IsUint() ? decode::Value(v.Uint() != 0)
                       : decode::Value(v.Int() != 0);
  } else if (item.DataType.Name() == "STRING") {
    std::string s = valueText(v);
    // The limit counts bytes: "abcdef" with a length of 4 becomes "abcd". A length of 0 means no
    // limit.
    if (item.StringLength > 0 && s.size() > static_cast<size_t>(item.StringLength))
      s.resize(static_cast<size_t>(item.StringLength));
    out = decode::Value(std::move(s));
  } else {
    if (v.IsString()) return textRefused();
    if (v.IsFloat() && !std::isfinite(v.Float()))
      return ItemError(std::string(kCodeIllegalDataValue), "Not a valid number.");
    out = v;
    // A Counter64 past the signed range fits only the unsigned 64-bit and float types.
    const std::string_view dt = item.DataType.Name();
    // Only a Counter64 arrives as unsigned. 5 becomes a signed 5 and goes on like any integer.
    // 2^63 is kept for UINT64, becomes a double for the float types, and is an error for INT64 or
    // INT16.
    if (v.IsUint() && dt != "UINT64") {
      if (v.Uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        out = decode::Value(static_cast<int64_t>(v.Uint()));
      else if (dt.starts_with("FLOAT") || dt == "REAL" || dt == "LREAL")
        out = decode::Value(static_cast<double>(v.Uint()));
      else
        return ItemError(std::string(kCodeIllegalDataValue),
                         "value out of range: raw value " + std::to_string(v.Uint()) +
                             " does not fit " + std::string(dt));
    }
  }
  auto w = ToWords(item, out);
  // Gives the codec's error the kind of an item error, so that it is reported with this item.
  if (!w) return ItemError(std::string(kCodeIllegalDataValue), w.err().Text());
  return w;
}

// What a SET sends.
struct SetValue {
  // Decides which field counts: text for an octet string, c64 for a Counter64, integer for the
  // rest. setRequest makes the same choice when it hands the data to the library.
  u_char type = 0;
  long integer = 0;
  counter64 c64{};
  std::string text;
};

kel::Err cannotWrite(int type) {
  return ItemError(
      std::string(kCodeNotSupported),
      "An object of type " + typeName(type) + " cannot be written from this tag's data type.");
}

// A boolean, integer or float as a signed 64-bit integer (floats rounded, halves away
// from zero; an unsigned value taken as signed); none for a text or a float out of range.
std::optional<int64_t> integerOf(const decode::Value& v) {
  switch (v.kind()) {
    case decode::Value::Kind::Bool:
      return v.Bool() ? 1 : 0;
    case decode::Value::Kind::Int:
      return v.Int();
    case decode::Value::Kind::Uint:
      return static_cast<int64_t>(v.Uint());
    case decode::Value::Kind::Float: {
      // Rounding comes before the range check: 2.5 becomes 3 and -2.5 becomes -3.
      const double r = std::round(v.Float());
      // The upper bound is 2^63 itself and excluded, because the largest int64 has no exact
      // double. Converting a value outside this range would be undefined.
      if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0)
        return std::nullopt;
      return static_cast<int64_t>(r);
    }
    default:
      return std::nullopt;
  }
}

Result<SetValue> setPDU(const std::string& oidText, int type, const decode::Value& v) {
  SetValue s;
  // The type is the one the agent reported for the object, not the tag's, since an agent refuses a
  // SET of the wrong type.
  s.type = static_cast<u_char>(type);
  switch (type) {
    case ASN_INTEGER: {
      auto i = integerOf(v);
      if (!i) return cannotWrite(type);
      // An SNMP Integer has 32 bits while the library's long may have 64, so the range has to be
      // checked here.
      if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
        return ItemError(std::string(kCodeIllegalDataValue),
                         "The value " + std::to_string(*i) + " is outside the range of Integer.");
      s.integer = static_cast<long>(*i);
      return s;
    }
    case ASN_OCTET_STR:
      s.text = valueText(v);
      return s;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER: {
      auto i = integerOf(v);
      if (!i || *i < 0) return cannotWrite(type);
      // The same reason as for Integer, with the unsigned limit: 4294967295 passes and 4294967296
      // is refused.
      if (*i > std::numeric_limits<uint32_t>::max())
        return ItemError(
            std::string(kCodeIllegalDataValue),
            "The value " + std::to_string(*i) + " is outside the range of " + typeName(type) + ".");
      s.integer = static_cast<long>(*i);
      return s;
    }
    case ASN_COUNTER64: {
      auto i = integerOf(v);
      if (!i || *i < 0) return cannotWrite(type);
      // The library keeps the two 32-bit halves apart: 4294967298 becomes high 1 and low 2.
      // objectValue joins them in the same way.
      s.c64.high = static_cast<u_long>(static_cast<uint64_t>(*i) >> 32);
      s.c64.low = static_cast<u_long>(static_cast<uint64_t>(*i) & 0xFFFFFFFFu);
      return s;
    }
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      return ItemError(std::string(kCodeIllegalDataAddress),
                       "The agent has no object " + oidText + ".");
    default:
      // Object identifiers, IP addresses and opaque floats end here: they can be read but not
      // written.
      return cannotWrite(type);
  }
}

// Browsing's data type of an SNMP type; empty when the object is not listed.
std::string browseType(int type) {
  // The exception types and those objectValue cannot read give an empty name, so browsing does not
  // offer an object that a tag could not use.
  switch (type) {
    case ASN_INTEGER:
      return "INT32";
    case ASN_OCTET_STR:
    case ASN_OBJECT_ID:
    case ASN_IPADDRESS:
      return "STRING";
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      return "UINT32";
    case ASN_COUNTER64:
      return "UINT64";
    case ASN_OPAQUE_FLOAT:
      return "FLOAT32";
    case ASN_OPAQUE_DOUBLE:
      return "FLOAT64";
    default:
      return "";
  }
}

// The SET that writes value to the object o (text: its OID as written) whose current
// type the agent's GET answered.
Result<Pdu> setRequest(const std::string& text, const OID& o, int type,
                       const decode::Value& value) {
  auto sv = setPDU(text, type, value);
  if (!sv) return sv.err();
  // Created before the lock is taken, because newPdu takes it too, and declared before the guard,
  // so that the lock is released first should the Pdu have to be freed.
  Pdu set(newPdu(SNMP_MSG_SET));
  std::lock_guard lib(libMu());
  // For the integer types the library expects a long, whatever the width on the wire. The two
  // other kinds replace pointer and size below.
  const void* data = &sv->integer;
  size_t size = sizeof(long);
  if (sv->type == ASN_OCTET_STR) {
    data = sv->text.data();
    size = sv->text.size();
  } else if (sv->type == ASN_COUNTER64) {
    data = &sv->c64;
    size = sizeof(sv->c64);
  }
  // The library copies the data, so sv may end with this function.
  snmp_pdu_add_variable(set.get(), o.data(), o.size(), sv->type, data, size);
  return set;
}

// Lists v when browsing shows its type.
void addNode(const netsnmp_variable_list& v, std::vector<BrowseNode>& nodes) {
  std::string type = browseType(v.type);
  if (type.empty()) return;
  // Listed without the leading dot; Parse accepts both forms, so the text can be used as an item's
  // address.
  std::string a = oidText(v.name, v.name_length).substr(1);
  nodes.push_back({a, a, std::move(type), false, false, 0});
}

// One reply of the walk under root that went on from cur: its objects listed, cur moved
// to the last; true when the walk ends here (the subtree left, the view's end, or an
// object not after cur, which would loop).
bool walkStep(const netsnmp_pdu& r, const OID& root, OID& cur, std::vector<BrowseNode>& nodes,
              bool& visited) {
  for (auto* v = r.variables; v; v = v->next_variable) {
    const bool under =
        v->name_length >= root.size() && std::equal(root.begin(), root.end(), v->name);
    if (v->type == SNMP_ENDOFMIBVIEW || v->type == SNMP_NOSUCHOBJECT ||
        v->type == SNMP_NOSUCHINSTANCE || !under ||
        snmp_oid_compare(v->name, v->name_length, cur.data(), cur.size()) <= 0)
      return true;
    // Set for objects that are not listed too: visited tells Browse that the root has a subtree,
    // even if none of it can be shown.
    visited = true;
    // Moves on past unlisted objects as well, otherwise the next request would ask for the same
    // ones again.
    cur.assign(v->name, v->name + v->name_length);
    addNode(*v, nodes);
    // Leaves the result false at the limit; Browse's loop then stops on the node count.
    if (nodes.size() >= kMaxNodes) break;
  }
  return false;
}

// A response PDU in its BER form (from the PDU's tag on).
Result<Pdu> parseReply(std::span<const uint8_t> pdu) {
  if (pdu.empty()) return Err::New("empty PDU");
  // The parser takes a writable buffer.
  std::vector<u_char> buf(pdu.begin(), pdu.end());
  // Declared before the lock guard: when parsing fails, the lock is released first and PduFree can
  // take it.
  Pdu p(newPdu(SNMP_MSG_RESPONSE));
  std::lock_guard lk(libMu());
  size_t len = buf.size();
  if (snmp_pdu_parse(p.get(), buf.data(), &len) != 0) return Err::New("not an SNMP PDU");
  return p;
}

// --- The driver -------------------------------------------------------------------

class snmpDriver final : public ItemFrame, public Browser {
 public:
  snmpDriver(MachineConfig cfg, Params p) : ItemFrame(proto(), std::move(cfg)), p_(std::move(p)) {}

  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override {
    // One slot per item in the caller's order. An item with a bad address gets its error here and
    // is left out of the requests, and good remembers the slot of each remaining one.
    std::vector<ItemValue> values(items.size());
    std::vector<std::pair<OID, size_t>> good;
    for (size_t i = 0; i < items.size(); ++i) {
      auto o = parseOID(items[i].Address);
      if (!o) {
        values[i].Err = ItemError(std::string(kCodeIllegalDataAddress), o.err().Text());
        continue;
      }
      good.emplace_back(std::move(*o), i);
    }
    std::lock_guard lk(mu_);
    if (kel::Err e = connectLocked(ctx)) return e;
    const auto start = clock().Steady();
    for (size_t at = 0; at < good.size(); at += kBatch) {
      const size_t n = std::min(kBatch, good.size() - at);
      // A failure returned here is one of the link or the whole answer, and it ends the read
      // without values. Errors of single objects are already in values.
      if (kel::Err e = readBatch(ctx, std::span(good).subspan(at, n), items, values)) return e;
    }
    recordSuccessLocked(start);
    return values;
  }

  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override {
    // The address and the value are checked before the lock and the connection, so a tag that
    // cannot be written costs no request.
    auto text = Parse(item.Address);
    if (!text) return ItemError(std::string(kCodeIllegalDataAddress), text.err().Text());
    auto o = arcs(*text);
    if (!o) return ItemError(std::string(kCodeIllegalDataAddress), notOID(item.Address).Text());
    auto value = FromWords(item, words);
    if (!value) return ItemError(std::string(kCodeIllegalDataValue), value.err().Text());
    std::lock_guard lk(mu_);
    if (kel::Err e = connectLocked(ctx)) return e;
    // A SET must carry the object's own type, which the tag does not know, so the object is read
    // first and the type taken from the answer.
    netsnmp_pdu* get = newPdu(SNMP_MSG_GET);
    addNull(get, *o);
    auto cur = link_->Exchange(ctx, get);
    if (!cur) return transportFailure(cur.err());
    if ((*cur)->errstat != SNMP_ERR_NOERROR) return failLocked(pduError((*cur)->errstat));
    // The next step reads the first variable without a null check, so exactly one must be present.
    if (countVars(**cur) != 1)
      return failLocked(
          ItemError(std::string(kCodeDeviceFailure), "The agent did not return the object."));
    auto set = setRequest(*text, *o, (*cur)->variables->type, *value);
    if (!set) return set.err();
    bool sent = false;  // an agent that goes quiet after the SET left may have applied it
    // Exchange takes the PDU over, hence the release; keeping it in the Pdu would free it twice.
    auto done = link_->Exchange(ctx, set->release(), &sent);
    if (!done) return sent ? MarkSent(transportFailure(done.err())) : transportFailure(done.err());
    if ((*done)->errstat != SNMP_ERR_NOERROR) return failLocked(pduError((*done)->errstat));
    return {};
  }

  Result<std::vector<BrowseNode>> Browse(const core::Context& ctx, std::string_view path) override {
    OID root;
    if (core::TrimSpace(path).empty()) {
      root = *arcs(kDefaultRoot);
    } else {
      auto o = parseOID(path);
      if (!o) return ItemError(std::string(kCodeIllegalDataAddress), o.err().Text());
      root = std::move(*o);
    }
    std::lock_guard lk(mu_);
    if (kel::Err e = connectLocked(ctx)) return e;
    std::vector<BrowseNode> nodes;
    // The walk asks for what follows cur, so the root itself is not among the objects it finds.
    OID cur = root;
    bool visited = false;
    bool end = false;
    // Stops at the subtree's end, at 500 listed nodes or after 1000 requests. With 20 objects in
    // each answer, all listed, 500 nodes take 25 requests.
    for (int req = 0; req < kMaxWalkRequests && !end && nodes.size() < kMaxNodes; ++req) {
      // Version 1 has no GETBULK, so it walks one object per request.
      netsnmp_pdu* pdu = newPdu(link_->V1() ? SNMP_MSG_GETNEXT : SNMP_MSG_GETBULK);
      if (!link_->V1()) {
        pdu->non_repeaters = 0;
        pdu->max_repetitions = kBulkRepetitions;
      }
      addNull(pdu, cur);
      auto r = link_->Exchange(ctx, pdu);
      if (!r) return failLocked(r.err());  // closes only when the agent did not answer
      // A version 1 agent reports the end of its objects as an error status. That ends the walk,
      // and the nodes found so far are still returned.
      if ((*r)->errstat != SNMP_ERR_NOERROR || !(*r)->variables) break;
      end = walkStep(**r, root, cur, nodes, visited);
    }
    // For a root such as 1.3.6.1.2.1.1.3.0 the next object lies outside it, so the walk finds
    // nothing and a GET has to ask for the object itself.
    if (!visited) {
      // A root that names one object: that object alone.
      netsnmp_pdu* get = newPdu(SNMP_MSG_GET);
      addNull(get, root);
      auto r = link_->Exchange(ctx, get);
      if (!r) return failLocked(r.err());
      // If the object does not exist, addNode skips the exception type and the list stays empty,
      // which is not an error.
      if ((*r)->errstat == SNMP_ERR_NOERROR && (*r)->variables) addNode(*(*r)->variables, nodes);
    }
    return nodes;
  }

 protected:
  kel::Err mapError(const kel::Err& err) const override { return mapErr(err); }
  bool isOpenLocked() const override { return link_ != nullptr; }
  kel::Err dialLocked(const core::Context&) override {
    auto l = Link::Open(p_);
    if (!l) return l.err();
    // Set only after a successful open, so isOpenLocked stays false when the session could not be
    // made.
    link_ = std::move(*l);
    return {};
  }
  kel::Err closeTransportLocked() override {
    link_.reset();
    return {};
  }
  // The sysUpTime.0 probe: any answer keeps the link.
  kel::Err openLocked(const core::Context& ctx) override {
    // Looks only at whether an answer came, not at its error status, so an agent without sysUpTime
    // still connects.
    const auto probe = [&] {
      netsnmp_pdu* get = newPdu(SNMP_MSG_GET);
      addNull(get, *arcs(kSysUpTime));
      return link_->Exchange(ctx, get).err();
    };
    kel::Err e = probe();
    // A time-out returns at once, since a second probe would only double the wait. A refused user
    // goes on, because the refusal may come from old keys the library kept, and the agent's report
    // may have made the engine known.
    if (e && CodeOf(mapErr(e)) == kCodeTimeout) return e;
    // Version 3: once the engine is known, once more with this link's own keys.
    if (link_->RenewUser()) e = probe();
    return e;
  }

 private:
  static kel::Err notOID(std::string_view address) {
    return Err::Newf("{} is not an OID: use numbers, e.g. 1.3.6.1.2.1.1.3.0", core::Quote(address));
  }
  static Result<OID> parseOID(std::string_view address) {
    // Parse checks the form and arcs the sizes: 1.3.4294967296 passes the first and fails the
    // second.
    auto t = Parse(address);
    if (!t) return t.err();
    auto o = arcs(*t);
    if (!o) return notOID(address);
    return *o;
  }

  // A GET or SET that got no answer: the link is dropped.
  kel::Err transportFailure(const kel::Err& err) {
    closeLocked();
    return failLocked(err);
  }

  kel::Err readBatch(const core::Context& ctx, std::span<const std::pair<OID, size_t>> batch,
                     std::span<const Item> items, std::vector<ItemValue>& values) {
    netsnmp_pdu* get = newPdu(SNMP_MSG_GET);
    for (const auto& b : batch) addNull(get, b.first);
    auto r = link_->Exchange(ctx, get);
    if (!r) return transportFailure(r.err());
    const netsnmp_pdu& pdu = **r;
    if (pdu.errstat == SNMP_ERR_NOERROR) {
      // Answers are matched to items by position, so with a different count it would be unknown
      // which value belongs to which item. The link is dropped rather than guessing.
      if (countVars(pdu) != batch.size()) {
        closeLocked();
        return failLocked(ItemError(std::string(kCodeDeviceFailure),
                                    "The agent returned a different number of values than asked."));
      }
      size_t i = 0;
      for (auto* v = pdu.variables; v; v = v->next_variable, ++i) {
        const size_t pos = batch[i].second;
        auto w = toWords(items[pos], *v);
        if (w)
          values[pos].Words = std::move(*w);
        else
          values[pos].Err = w.err();
      }
      return {};
    }
    // With one object the status can only be about that object, so it becomes the item's error and
    // the read goes on.
    if (batch.size() == 1) {
      values[batch[0].second].Err = pduError(pdu.errstat);
      return {};
    }
    // One bad object can make the agent refuse the whole GET, as version 1 does. Each object is
    // then asked for alone, so the good ones still get values: a refused batch of 40 costs 40 more
    // requests. A batch of one ends above, so this goes one level deep.
    for (size_t i = 0; i < batch.size(); ++i)
      if (kel::Err e = readBatch(ctx, batch.subspan(i, 1), items, values)) return e;
    return {};
  }

  // Kept for the driver's lifetime, because every new dial opens its Link from it.
  Params p_;
  // Null while closed; used with the frame's mu_ held.
  std::unique_ptr<Link> link_;
};

}  // namespace

const Protocol& Record() { return proto().Record; }

Result<std::string> Parse(std::string_view address) {
  // Gives the one form arcs accepts: " 1.3.6 " and ".1.3.6" both become ".1.3.6". A dot is taken
  // only after a digit, so "1..3" is refused, and the text must end in a digit, so "1.3." is
  // refused too. At least two arcs are required.
  std::string_view a = core::TrimSpace(address);
  if (!a.empty() && a[0] == '.') a.remove_prefix(1);
  int arcsSeen = 0;
  bool digit = false;
  bool ok = !a.empty();
  for (char c : a) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && digit) {
      ++arcsSeen;
      digit = false;
    } else {
      ok = false;
      break;
    }
  }
  if (ok && digit) ++arcsSeen;
  if (!ok || !digit || arcsSeen < 2)
    return Err::Newf("{} is not an OID: use numbers, e.g. 1.3.6.1.2.1.1.3.0", core::Quote(address));
  return "." + std::string(a);
}

Result<std::vector<ReplyObject>> DecodeReply(std::span<const uint8_t> pdu, const Item& item) {
  auto p = parseReply(pdu);
  if (!p) return p.err();
  std::vector<ReplyObject> out;
  // A value that does not fit item is stored as that object's error; only a PDU that cannot be
  // parsed fails the call.
  for (auto* v = (*p)->variables; v; v = v->next_variable)
    out.push_back({oidText(v->name, v->name_length), toWords(item, *v), browseType(v->type)});
  return out;
}

kel::Err DecodeWriteReply(std::span<const uint8_t> pdu, const Item& item,
                          std::span<const uint16_t> words) {
  // Follows WriteItem's checks in the same order, with pdu in place of the GET's answer. The SET
  // is built and then discarded, so the result tells only whether one could be made.
  auto text = Parse(item.Address);
  if (!text) return text.err();
  auto o = arcs(*text);
  if (!o) return Err::New("not an OID");
  auto value = FromWords(item, words);
  if (!value) return value.err();
  auto cur = parseReply(pdu);
  if (!cur) return cur.err();
  if ((*cur)->errstat != SNMP_ERR_NOERROR) return pduError((*cur)->errstat);
  if (countVars(**cur) != 1) return Err::New("not one object");
  auto set = setRequest(*text, *o, (*cur)->variables->type, *value);
  return set ? kel::Err() : set.err();
}

Result<std::vector<BrowseNode>> DecodeWalkReply(std::span<const uint8_t> pdu,
                                                std::string_view root) {
  auto text = Parse(root);
  if (!text) return text.err();
  auto o = arcs(*text);
  if (!o) return Err::New("not an OID");
  auto r = parseReply(pdu);
  if (!r) return r.err();
  std::vector<BrowseNode> nodes;
  // Starts as a walk does, from the root itself. One step is taken, and a reply with an error
  // status gives an empty list.
  OID cur = *o;
  bool visited = false;
  if ((*r)->errstat == SNMP_ERR_NOERROR) (void)walkStep(**r, *o, cur, nodes, visited);
  return nodes;
}

Result<std::unique_ptr<Driver>> New(const MachineConfig& in) {
  // The defaults are filled in first, because client copies the time-out and builds the peer text
  // from this configuration.
  MachineConfig cfg = WithItemDefaults(in, proto());
  auto p = client(cfg);
  if (!p) return p.err();
  return std::unique_ptr<Driver>(std::make_unique<snmpDriver>(std::move(cfg), std::move(*p)));
}

kel::Err Register(Registry& registry) {
  return registry.RegisterItems(Record(), New, [](std::string_view a) { return Parse(a).err(); });
}

}  // namespace kel::driver::snmp
