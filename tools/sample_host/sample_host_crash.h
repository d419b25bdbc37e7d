// Crashing as the system reports it, for the tests of a release that crashes at start.
#pragma once

namespace qx::sample {

// "segv": a fault signal or an access violation; "abort": SIGABRT or the C library's abort;
// "fastfail": a fast-fail on Windows (SIGABRT elsewhere). Returns only for an unknown way.
void Crash(const char* way);

}  // namespace qx::sample
