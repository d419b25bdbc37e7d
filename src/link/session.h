// The session with the update server: Hello, heartbeats and the one version offer, whose
// verdict lands in the shared run state.
#pragma once

#include "settings/deployment_settings.h"

namespace qx {

// Starts the session thread (not joined) for the server of `settings`.
void StartSession(const DeploymentSettings& settings);

}  // namespace qx
