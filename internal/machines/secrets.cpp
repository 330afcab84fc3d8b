// Hiding, keeping and completing secret machine settings, and the per-protocol table
// of the settings that make up a connection's target.
#include "internal/machines/secrets.hpp"

#include <algorithm>
#include <utility>

#include "internal/model/protocol.hpp"

namespace kel::machines {

const std::string_view kSecretAgain = "Enter it again: the machine's address changed";

namespace {

// By protocol id: where the connection goes (route, station, node, serial line) and how
// it is protected (security policy and mode, SNMP version and protocols). The common
// fields ip, backup address, port, unit id and endpoint are compared for every
// protocol.
const std::map<std::string_view, std::vector<std::string_view>>& targetTable() {
  static const std::map<std::string_view, std::vector<std::string_view>> t = {
      {"modbus_tcp", {}},
      {"modbus_rtu_tcp", {}},
      {"modbus_rtu", {"serialPort"}},
      {"s7", {"rack", "slot"}},
      {"opcua", {"securityPolicy", "securityMode"}},
      {"logix", {"path"}},
      {"melsec", {"network", "station"}},
      {"fins", {"destNode"}},
      {"mqtt", {}},
      {"snmp", {"version", "authProtocol", "privProtocol"}},
      {"mtconnect", {}},
      {"rest", {}},
      {"ads", {"amsNetId", "amsPort"}},
      {"iec104", {"commonAddress"}},
  };
  return t;
}

std::string_view setting(const model::Machine& m, std::string_view key) {
  auto it = m.Settings.find(std::string(key));
  return it == m.Settings.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

const std::vector<std::string_view>* TargetSettings(std::string_view protocol) {
  const auto& t = targetTable();
  auto it = t.find(protocol);
  return it == t.end() ? nullptr : &it->second;
}

bool SameTarget(const model::Machine& a, const model::Machine& b) {
  if (a.IP != b.IP || a.BackupIP != b.BackupIP || a.Port != b.Port || a.UnitID != b.UnitID)
    return false;
  if (setting(a, "endpoint") != setting(b, "endpoint")) return false;
  if (const auto* keys = TargetSettings(a.Protocol))
    for (std::string_view k : *keys)
      if (setting(a, k) != setting(b, k)) return false;
  return true;
}

std::vector<std::string> HideSecrets(model::Machine& m) {
  std::vector<std::string> set;
  if (m.Settings.empty()) return set;
  std::map<std::string, std::string> kept;
  for (auto& [k, v] : m.Settings) {
    if (!model::IsSecretSetting(k)) {
      kept.emplace(k, std::move(v));
      continue;
    }
    if (!v.empty()) set.push_back(k);
  }
  m.Settings = std::move(kept);
  std::sort(set.begin(), set.end());
  return set;
}

model::Errors KeepSecrets(model::Machine& incoming, const model::Machine& stored) {
  const bool same = SameTarget(incoming, stored);
  std::vector<model::FieldError> errs;
  for (const auto& [k, v] : stored.Settings) {
    if (!model::IsSecretSetting(k) || v.empty()) continue;
    if (!setting(incoming, k).empty()) continue;
    if (same)
      incoming.Settings[k] = v;
    else
      errs.push_back({"settings." + k, std::string(kSecretAgain)});
  }
  std::sort(errs.begin(), errs.end(), [](const model::FieldError& a, const model::FieldError& b) {
    return a.Field < b.Field;
  });
  return model::Errors(std::move(errs));
}

void CompleteConnSecrets(ConnTarget& c, const model::Machine& stored) {
  if (c.machineId == 0 || c.protocol != stored.Protocol) return;
  model::Machine cand;
  cand.Protocol = c.protocol;
  cand.IP = c.ip;
  cand.BackupIP = stored.BackupIP;
  cand.Port = c.port;
  cand.UnitID = c.unitId;
  cand.Settings = c.settings;
  if (!SameTarget(cand, stored)) return;
  KeepSecrets(cand, stored);  // no errors on the same target
  c.settings = std::move(cand.Settings);
}

}  // namespace kel::machines
