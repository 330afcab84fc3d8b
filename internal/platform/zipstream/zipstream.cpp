// The streaming zip writer on zlib's raw Deflate (APPNOTE 6.3: local file header 4.3.7,
// data descriptor 4.3.9, central directory 4.3.12, end record 4.3.16).
#include "internal/platform/zipstream/zipstream.hpp"

#include <zlib.h>

#include <cstring>

namespace kel::platform::zipstream {
namespace {

// Written lowest byte first, 0x04034b50 comes out as 50 4B 03 04, the "PK" that starts a zip file.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersion = 20;             // 2.0: Deflate
constexpr uint16_t kFlags = 0x0008 | 0x0800;  // sizes in the descriptor; UTF-8 names
constexpr uint16_t kDeflate = 8;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr size_t kMaxEntries = 0xFFFF;

void le16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// Defined here so that the header does not need zlib.h. The destructor ends the stream only when
// ready says that deflateInit2 succeeded.
struct Writer::zs {
  z_stream s{};
  bool ready = false;
  ~zs() {
    if (ready) deflateEnd(&s);
  }
};

Writer::Writer(Sink sink, const std::tm& t) : sink_(std::move(sink)), z_(new zs) {
  const int year = t.tm_year + 1900;
  if (year >= 1980) {
    // 2026-10-22 08:30:14 gives the date 46 << 9 | 10 << 5 | 22 = 0x5D56 and the time 8 << 11 | 30
    // << 5 | 7 = 0x43C7. Seconds are kept in steps of two, so 14 and 15 are stored alike.
    dosDate_ = static_cast<uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    dosTime_ = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  } else {
    dosDate_ = (1 << 5) | 1;  // 1980-01-01, the earliest a zip can say
  }
}

// Defaulted here, where zs is complete, because unique_ptr has to see the type to delete it.
Writer::~Writer() = default;

// Every byte of the archive passes through here, which keeps written_ equal to the offset of the
// next byte even while some are still buffered. Errors stored in err_ stay: later calls return
// them and send nothing more.
kel::Err Writer::emit(std::string_view bytes) {
  if (err_) return err_;
  written_ += bytes.size();
  if (written_ > kMax32) return err_ = kel::Err::New("zip: the archive passed 4 GiB");
  buf_.append(bytes);
  if (buf_.size() >= kMaxPiece) return flush();
  return {};
}

// The buffer can be longer than one piece, as emit appends first and checks after: 1,048,575 bytes
// plus 65,536 go out as 1,048,576 and 65,535. rest points into buf_, so buf_ is cleared only after
// the loop. An empty buffer does not call the sink.
kel::Err Writer::flush() {
  if (err_) return err_;
  std::string_view rest(buf_);
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, kMaxPiece);
    if (kel::Err e = sink_(piece)) return err_ = e;
    rest.remove_prefix(piece.size());
  }
  buf_.clear();
  return {};
}

kel::Err Writer::Open(std::string_view name) {
  if (err_) return err_;
  if (closed_) return kel::Err::New("zip: the archive is closed");
  if (open_)
    if (kel::Err e = CloseEntry()) return e;
  // Checked after the open entry was closed, since that adds to done_. The end record counts
  // entries in 16 bits, so 65,535 is the most it can hold.
  if (done_.size() >= kMaxEntries) return err_ = kel::Err::New("zip: too many entries");
  // Not stored in err_: nothing of this entry has been written, and the writer can go on with
  // another name.
  if (name.size() > 0xFFFF) return kel::Err::New("zip: entry name too long");
  open_ = std::make_unique<entry>();
  open_->name = std::string(name);
  // Taken before the header is emitted, because the central directory must point at the header's
  // first byte.
  open_->offset = written_;
  open_->crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  std::memset(&z_->s, 0, sizeof z_->s);
  if (z_->ready) {
    deflateEnd(&z_->s);
    z_->ready = false;
  }
  // The negative window size asks for raw Flate data without zlib's own header and trailer, which
  // is the form a zip entry holds.
  if (deflateInit2(&z_->s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return err_ = kel::Err::New("zip: deflate could not start");
  z_->ready = true;
  std::string h;
  le32(h, kLocalSig);
  le16(h, kVersion);
  le16(h, kFlags);
  le16(h, kDeflate);
  le16(h, dosTime_);
  le16(h, dosDate_);
  le32(h, 0);  // CRC-32, compressed and uncompressed size: in the descriptor
  le32(h, 0);
  le32(h, 0);
  le16(h, static_cast<uint16_t>(name.size()));
  le16(h, 0);
  h.append(name);
  if (kel::Err e = emit(h)) return e;
  // The local header reaches the client before the entry's data is produced.
  return flush();
}

// data must fit zlib's 32-bit count; the callers pass at most kMaxPiece bytes, or nothing when
// finishing.
kel::Err Writer::deflateSome(std::string_view data, bool finish) {
  z_stream& s = z_->s;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  char out[64 * 1024];
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(out);
    s.avail_out = sizeof out;
    const int rc = deflate(&s, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return err_ = kel::Err::New("zip: deflate failed");
    const size_t n = sizeof out - s.avail_out;
    open_->compressed += n;
    if (open_->compressed > kMax32) return err_ = kel::Err::New("zip: an entry passed 4 GiB");
    if (n > 0)
      if (kel::Err e = emit(std::string_view(out, n))) return e;
    // A full output buffer may mean that zlib holds more, so without finish the loop ends only
    // when the input is used up and room is left. With finish, only Z_STREAM_END says that the
    // last block is out.
    if (finish ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) return {};
  }
}

kel::Err Writer::Write(std::string_view data) {
  if (err_) return err_;
  if (!open_) return kel::Err::New("zip: no open entry");
  // Size and CRC-32 are taken from the uncompressed bytes. The checksum is carried from piece to
  // piece, so 2.5 MiB handled as 1, 1 and 0.5 MiB gives the same value as in one go.
  while (!data.empty()) {
    // zlib counts in 32 bits.
    const std::string_view piece = data.substr(0, kMaxPiece);
    open_->size += piece.size();
    if (open_->size > kMax32) return err_ = kel::Err::New("zip: an entry passed 4 GiB");
    open_->crc = static_cast<uint32_t>(crc32(
        open_->crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    if (kel::Err e = deflateSome(piece, false)) return e;
    data.remove_prefix(piece.size());
  }
  return {};
}

kel::Err Writer::CloseEntry() {
  if (err_) return err_;
  if (!open_) return {};
  // Finishing comes before the descriptor because it can still add to compressed. An empty entry
  // also gets a short Deflate stream here, so its compressed size is not 0.
  if (kel::Err e = deflateSome({}, true)) return e;
  std::string d;
  le32(d, kDescriptorSig);
  le32(d, open_->crc);
  le32(d, static_cast<uint32_t>(open_->compressed));
  le32(d, static_cast<uint32_t>(open_->size));
  if (kel::Err e = emit(d)) return e;
  done_.push_back(std::move(*open_));
  open_.reset();
  return {};
}

kel::Err Writer::Add(std::string_view name, std::string_view data) {
  if (kel::Err e = Open(name)) return e;
  if (kel::Err e = Write(data)) return e;
  return CloseEntry();
}

kel::Err Writer::Close() {
  if (err_) return err_;
  if (closed_) return {};
  if (kel::Err e = CloseEntry()) return e;
  // Read after CloseEntry, so that the last entry's data and descriptor lie before the directory.
  const uint64_t start = written_;
  for (const entry& e : done_) {
    std::string c;
    le32(c, kCentralSig);
    le16(c, kVersion);
    le16(c, kVersion);
    le16(c, kFlags);
    le16(c, kDeflate);
    le16(c, dosTime_);
    le16(c, dosDate_);
    le32(c, e.crc);
    le32(c, static_cast<uint32_t>(e.compressed));
    le32(c, static_cast<uint32_t>(e.size));
    le16(c, static_cast<uint16_t>(e.name.size()));
    le16(c, 0);  // extra
    le16(c, 0);  // comment
    le16(c, 0);  // disk
    le16(c, 0);  // internal attributes
    le32(c, 0);  // external attributes
    // The cast loses nothing: emit fails before written_ can pass 32 bits.
    le32(c, static_cast<uint32_t>(e.offset));
    c.append(e.name);
    if (kel::Err err = emit(c)) return err;
  }
  // Taken before the end record is emitted, which is not part of the directory's size.
  const uint64_t size = written_ - start;
  std::string end;
  le32(end, kEndSig);
  le16(end, 0);
  le16(end, 0);
  le16(end, static_cast<uint16_t>(done_.size()));
  le16(end, static_cast<uint16_t>(done_.size()));
  le32(end, static_cast<uint32_t>(size));
  le32(end, static_cast<uint32_t>(start));
  le16(end, 0);
  if (kel::Err e = emit(end)) return e;
  // From here a second Close returns success without writing, and Open refuses new entries.
  closed_ = true;
  return flush();
}

}  // namespace kel::platform::zipstream
