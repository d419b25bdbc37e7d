// Counts the operator-new allocations of the test program while counting is on.
#pragma once

namespace qx::testing {

void StartCountingAllocations();
// Stops counting and returns how many allocations were made since the start.
long StopCountingAllocations();

}  // namespace qx::testing
