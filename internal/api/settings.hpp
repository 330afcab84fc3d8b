// The runtime settings as the API server reads them: the record of package settings by
// the API's names, and the decoding of its stored rows and PUT bodies. The record is
// published by the Server as one immutable value (api.hpp); this header holds only plain
// data and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/settings/runtime.hpp"

namespace kel::api {

class JsonIn;

using settings::AlarmAudio;
using settings::checkRuntimeSettings;
using settings::cleanURLPath;
using settings::ColorToken;
using settings::DefaultAlarmAudio;
using settings::defaultRuntime;
using settings::headerControls;
using settings::kRuntimeKeys;
using settings::parseWebURL;
using settings::PriorityAudio;
using settings::RuntimeHeader;
using settings::RuntimeJSON;
using settings::RuntimeSettings;
using settings::urlUnder;
using settings::webPort;
using settings::WebURL;
using settings::WriteJSON;
using settings::WriteRuntimeFields;

// Reads the members present in in over a (a priority named replaces its entry whole).
void ReadAlarmAudio(JsonIn& in, AlarmAudio& a);
// Reads one stored settings row (key of kRuntimeKeys, value as JSON text) over s; a
// value that does not decode leaves s as it was. An unknown key does nothing.
void ReadRuntimeKey(RuntimeSettings& s, std::string_view key, std::string_view json);
// Reads the fields of a PUT body over s (alarmAudio is not read).
void ReadRuntimeBody(JsonIn& in, RuntimeSettings& s);
void ReadHeader(JsonIn& in, RuntimeHeader& h);

// --- The support contact of the help page ----------------------------------------------

struct SupportContact {
  std::string name;
  std::string phone;
  std::string whatsapp;
  std::string email;
  std::string hours;
  std::string website;
  std::string address;
};

}  // namespace kel::api
