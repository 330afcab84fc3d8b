// The request filters: correlation id, fault catcher and security headers around every
// request; no-store and the write-request header rule around /api/v1 (with the rate
// limit of ratelimit.hpp); and the route filters that check where the caller is. The
// session filter requireAuth and requireAdmin live in session.hpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"

namespace kel::api {

// Thrown by a handler that wants its connection dropped without an answer (after a
// streamed answer has gone wrong, say). recoverer lets it through to the socket layer.
struct AbortHandler {};

// A fresh id (4 random bytes as 8 lower-case hex characters) in X-Correlation-Id and
// in the request context; an id sent by the client is not used.
Handler correlation(Handler next);

// Catches a fault of the handler: records it under "http <method> <path>" (counted and
// logged with the stack) and answers 500 INTERNAL with the correlation id, unless the
// answer was already streamed (the connection is dropped then).
Middleware recoverer(core::Logger log);

// The content-security policy and the other security headers; connectSources follows
// "connect-src" and is fixed, frameSrc gives the "frame-src" sources per request (see
// frameSources). Strict-Transport-Security only over TLS.
Middleware securityHeaders(std::string connectSources, std::function<std::string()> frameSrc);
// "'self'" and, per address that parses as an http or https URL without user
// information and with a plain host, the scheme, "://" and the host with its port.
std::string frameSources(const std::vector<std::string>& addresses);

// Cache-Control: no-store.
Handler noStore(Handler next);
// POST, PUT, PATCH and DELETE need X-Requested-With (else 403 CSRF_HEADER_MISSING)
// and, with a body, Content-Type application/json (else 415).
Handler csrf(Handler next);

// Only loopback callers pass; the refusal messages differ.
Handler localOnly(Handler next);
Handler localSetupOnly(Handler next);
// Refuse the time-limited support account (an access end is set) with 403 FORBIDDEN:
// account changes, and routes that take plant data out or change where it is sent.
Handler notForSupport(Handler next);
Handler notForSupportOutbound(Handler next);
// The support account's refusal on routes that change support or remote access: answers
// 403 FORBIDDEN and gives false for a signed-in user with an access end.
bool plantAdminOnly(Response& w, const Request& r);

// The host part of the connection's remote address (the whole address when it has no
// port); forwarding headers are not consulted.
std::string clientIP(const Request& r);
// Whether host text is a loopback IP address (127.0.0.0/8, ::1, IPv4-mapped 127/8).
bool isLoopbackIP(std::string_view host);

// Requests the server makes to itself for the assistant carry this mark and skip the
// API rate limit.
core::Context WithInnerRequest(const core::Context& ctx);
bool isInnerRequest(const Request& r);

// Requests that came in through the remote-access relay carry this mark (set by the
// tunnel).
core::Context WithViaRelay(const core::Context& ctx);
bool viaRelay(const Request& r);

}  // namespace kel::api
