// The byte stream under a transport: a TCP or TLS connection, a UDP socket seen as a
// stream, or a serial port. Framers are the only code that reads or writes it. The
// stream and its errors are the platform's blocking connection (netx).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::modbus {

// One owner thread calls every operation except Interrupt and ClearInterrupt.
using Link = platform::netx::Conn;

// An operation stopped by Interrupt; the stream ended before any byte of a read; the
// stream ended inside a read; a network deadline passed (the client reports it as
// "request timed out").
using platform::netx::ErrEndOfStream;
using platform::netx::ErrInterrupted;
using platform::netx::ErrIOTimeout;
using platform::netx::ErrUnexpectedEndOfStream;

// Reads exactly buf.size() bytes (see platform::netx::ReadFull).
using platform::netx::ReadFull;
using platform::netx::ReadFullResult;

// Drops whatever is waiting on the link: reads for about 500 us (up to 1 KiB), errors
// ignored. Leaves the link's deadline passed.
void Discard(Link& link);

}  // namespace kel::platform::modbus
