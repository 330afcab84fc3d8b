// Test peers for directory sign-in: the ldapjs directory of test/peers/ldap started as
// a child process on 127.0.0.1 (plain, LDAPS and StartTLS ports, its own CA), and a
// listener that takes connections and never answers, for time-out tests.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/core/err.hpp"
#include "internal/directory/directory.hpp"

namespace kel::directory::testing {

class LDAPPeer {
 public:
  // Starts the server; check Error() (node or the npm packages may be missing).
  LDAPPeer();
  // Closes the server's standard input (it exits then) and reaps it.
  ~LDAPPeer();
  LDAPPeer(const LDAPPeer&) = delete;
  LDAPPeer& operator=(const LDAPPeer&) = delete;

  const kel::Err& Error() const { return err_; }
  int PlainPort() const { return plain_; }
  int LDAPSPort() const { return ldaps_; }
  int StartTLSPort() const { return starttls_; }
  const std::string& CA() const { return ca_; }            // the servers' CA (PEM)
  const std::string& OtherCA() const { return otherCA_; }  // an unrelated CA (PEM)

  // Settings for the peer's directory: service account, base, groups Operators (user),
  // Supervisors (supervisor) and Admins (admin), nested groups on, over LDAPS.
  Config Settings() const;
  // "ldap" (plain), "ldaps" or "starttls" (an ldap:// address that needs StartTLS).
  std::string URL(std::string_view scheme) const;

 private:
  kel::Err err_;
  pid_t pid_ = -1;
  int in_ = -1;
  std::string dir_;
  int plain_ = 0, ldaps_ = 0, starttls_ = 0;
  std::string ca_, otherCA_;
};

// A listening socket on 127.0.0.1 whose connections the kernel completes but nobody
// reads or answers.
class Blackhole {
 public:
  Blackhole();
  ~Blackhole();
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

}  // namespace kel::directory::testing
