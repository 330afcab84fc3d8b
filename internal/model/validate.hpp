// Validation of lines, machines, register groups and tags. Every validator returns the
// complete list of failures in check order, each tied to the JSON path of its field, so
// that the browser can mark every wrong field at once. Machines are checked in their
// stored form; messages add the address base back, so users read the numbers they
// typed. Pure functions: any number of threads may run them at once.
#pragma once

#include <string_view>
#include <vector>

#include "internal/model/errors.hpp"
#include "internal/model/model.hpp"
#include "internal/model/protocol.hpp"

namespace kel::model {

// The line's name: required after trimming, at most 64 characters.
Errors ValidateLine(const Line& line);

// The machine's own fields, its settings included; groups and tags are not looked at.
Errors ValidateMachineFields(const Machine& m);

// ValidateMachineFields, then the groups and tags of a machine in stored form.
Errors ValidateMachine(const Machine& m);

// Every group, overlaps between groups of one kind, and every group's tags. Paths are
// "groups[i]..."; addresses in messages add base.
Errors ValidateGroups(const std::vector<Group>& groups, int64_t base);

// One group's own kind and range, under the group's path p.
Errors validateGroup(int64_t base, std::string_view p, const Group& g);

// The checks of a machine's settings against a protocol row; run by
// ValidateMachineFields with the machine's row (the "modbus_tcp" row for an unknown
// protocol). Failures for unknown keys come in key order.
Errors validateSettings(const Machine& m, const ProtocolInfo& row);

// Every tag of a group, repeated names, and the place of each tag in the group. Paths
// are groupPath + ".tags[j]...".
Errors ValidateTags(int64_t base, std::string_view groupPath, const Group& g);

// One tag on its own, under the tag's path t.
Errors ValidateTag(const RegisterType& r, std::string_view t, const Tag& tag);

// Parts of ValidateTag: write permission, limits, role, confirmation, bit write mode,
// padding and formula; the deadband; the simulation.
Errors validateWrite(const RegisterType& r, std::string_view t, const Tag& tag);
Errors validateDeadband(std::string_view t, const Tag& tag);
Errors validateSimulation(std::string_view t, const Tag& tag);

}  // namespace kel::model
