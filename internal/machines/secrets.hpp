// Secret protocol settings of a machine: withheld from every answer, kept across a save
// in which the administrator did not type them again, and never handed to a device at
// another target unless typed again. The store seals them at rest; these
// functions only ever see open values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/errors.hpp"
#include "internal/model/model.hpp"

namespace kel::machines {

// "Enter it again: the machine's address changed"
extern const std::string_view kSecretAgain;

// The settings of a protocol that say where its connection goes or how it is
// protected on the wire (absent counts as empty). Changing one of them asks for the
// stored secrets again; other settings (time-outs, byte order, poll tuning) do not.
// Every protocol of the model's table has a row; an unknown protocol has none.
const std::vector<std::string_view>* TargetSettings(std::string_view protocol);

// Whether a and b address the same device the same way: equal ip, backup address,
// port, unit id and endpoint setting, and equal values of every target setting of
// a's protocol. Exact text comparison throughout.
bool SameTarget(const model::Machine& a, const model::Machine& b);

// Removes the secret settings of m in place (a machine whose only settings were secret
// is left with none) and gives the keys of those that held a value, sorted; never
// null in JSON, empty when none.
std::vector<std::string> HideSecrets(model::Machine& m);

// Completes the incoming settings from the stored machine: on the same target a stored
// secret that the incoming machine leaves absent or empty is copied over; on another
// target each such secret gives a field error on "settings.<key>". A non-empty incoming
// value always stands. Errors sorted by field.
model::Errors KeepSecrets(model::Machine& incoming, const model::Machine& stored);

// The connection part of a test, preview or browse request, as the connection routes
// read it.
struct ConnTarget {
  std::string protocol;
  std::string ip;
  int64_t port = 0;
  int64_t unitId = 0;
  std::map<std::string, std::string> settings;
  int64_t machineId = 0;
};

// Fills the blank secrets of c from stored (the machine c.machineId names, already
// read by the caller) when c's protocol is stored's and c aimed at the same target:
// the request's ip, port, unit id and settings with stored's backup address.
// Otherwise c stays as it is.
void CompleteConnSecrets(ConnTarget& c, const model::Machine& stored);

}  // namespace kel::machines
