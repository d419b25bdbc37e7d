// Reading the Date header of a signed request: the storage client's own parser.
#pragma once

#include "storage/http_date.h"

namespace qx::store {

using qx::ParseHttpDate;

}  // namespace qx::store
