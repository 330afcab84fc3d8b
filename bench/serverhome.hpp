// A fresh home folder for a tolvane program that a benchmark starts, removed again at the
// end, with the environment that points the program at it, its database and its ports.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/core/testing/ports.hpp"

namespace kel::bench {

struct ServerHome {
  std::filesystem::path dir;
  int httpPort = 0;
  int mqttPort = 0;
  std::vector<std::string> env;

  // name: a folder name of its own under the temporary folder (the process id is added).
  ServerHome(const std::string& name, const std::string& databaseURL)
      : dir(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))),
        httpPort(kel::testing::FreePort()),
        mqttPort(kel::testing::FreePort()) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    env = {"TOLVANE_HOME=" + dir.string(),
           "TOLVANE_HTTP_LISTEN=127.0.0.1:" + std::to_string(httpPort),
           "TOLVANE_HTTP_TLSLISTEN=",
           "TOLVANE_MQTT_TCPLISTEN=127.0.0.1:" + std::to_string(mqttPort),
           "TZ=UTC",
           "TOLVANE_DATABASE_URL=" + databaseURL};
  }
  ~ServerHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ServerHome(const ServerHome&) = delete;
  ServerHome& operator=(const ServerHome&) = delete;
};

}  // namespace kel::bench
