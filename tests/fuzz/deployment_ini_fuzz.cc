// update.ini reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/deployment_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::DeploymentSettings settings = qx::DefaultDeploymentSettings();
  qx::ApplyDeploymentIni(std::string_view(reinterpret_cast<const char*>(data), size), &settings);
  if (settings.serverPort == 0) __builtin_trap();  // a port is never 0
  return 0;
}
