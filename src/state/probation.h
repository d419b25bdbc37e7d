// The probation of a newly installed version: its first starts are watched, and two crashes in
// a row soon after a start take the release back. The rules alone; the run starts the host,
// measures and swaps.
#pragma once

#include <cstdint>

#include "state/updater_state.h"

namespace qx {

struct ProbationSettings {
  uint32_t watchedStarts = 3;   // [run] probation_starts; 0: no probation
  uint32_t windowSeconds = 10;  // [run] crash_window_s: a crash later than this is not counted
  bool rollback = true;         // [run] rollback
};

// Two crashes in a row within probation roll the release back.
constexpr uint32_t kCrashesForRollback = 2;

// After `installed` replaced `previous` (now in "prev"): its next starts are watched.
void BeginProbation(UpdaterState* state, const Version& installed, const Version& previous,
                    const ProbationSettings& settings);

// True while the starts of `running` are watched.
bool OnProbation(const UpdaterState& state, const Version& running);

enum class ProbationVerdict {
  kNotWatched,  // `running` is not on probation
  kHeld,        // a start without a counted crash (the crash count starts over)
  kCrashed,     // a counted crash, not (yet) a reason to roll back
  kRollBack,    // the second crash in a row: restore the previous version
};

// Counts one start of `running` that ended, by a crash within the window or otherwise. Probation
// ends with its last watched start (unless that start calls for a rollback).
ProbationVerdict JudgeWatchedStart(UpdaterState* state, const Version& running, bool crashedInWindow,
                                   const ProbationSettings& settings);

}  // namespace qx
