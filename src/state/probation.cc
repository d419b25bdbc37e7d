#include "state/probation.h"

namespace qx {

void BeginProbation(UpdaterState* state, const Version& installed, const Version& previous,
                    const ProbationSettings& settings) {
  state->probation = Probation();
  if (settings.watchedStarts == 0) return;
  state->probation.active = true;
  state->probation.version = installed;
  state->probation.previous = previous;
  state->probation.startsLeft = settings.watchedStarts;
}

bool OnProbation(const UpdaterState& state, const Version& running) {
  return state.probation.active && state.probation.startsLeft > 0 && state.probation.version == running;
}

ProbationVerdict JudgeWatchedStart(UpdaterState* state, const Version& running, bool crashedInWindow,
                                   const ProbationSettings& settings) {
  if (!OnProbation(*state, running)) return ProbationVerdict::kNotWatched;
  Probation& probation = state->probation;
  --probation.startsLeft;
  probation.crashesInARow = crashedInWindow ? probation.crashesInARow + 1 : 0;
  if (crashedInWindow && settings.rollback && probation.crashesInARow >= kCrashesForRollback) {
    return ProbationVerdict::kRollBack;
  }
  if (probation.startsLeft == 0) probation = Probation();
  return crashedInWindow ? ProbationVerdict::kCrashed : ProbationVerdict::kHeld;
}

}  // namespace qx
