#include "link/session.h"

namespace qx {

void StartSession(const DeploymentSettings&) {}

}  // namespace qx
