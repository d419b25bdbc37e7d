// The probation rules: two crashes in a row within the watched starts roll back; a clean start
// between two crashes, a crash of another version, or rollback switched off do not.
#include "state/probation.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

constexpr Version kNew{2, 6, 0};
constexpr Version kOld{2, 5, 9999};

// Plays starts ("c": a counted crash, "o": anything else) and gives the verdicts as letters:
// n not watched, h held, c crashed, R roll back.
std::string Play(const std::string& starts, const ProbationSettings& settings = {}) {
  UpdaterState state;
  BeginProbation(&state, kNew, kOld, settings);
  std::string verdicts;
  for (char start : starts) {
    switch (JudgeWatchedStart(&state, kNew, start == 'c', settings)) {
      case ProbationVerdict::kNotWatched:
        verdicts += 'n';
        break;
      case ProbationVerdict::kHeld:
        verdicts += 'h';
        break;
      case ProbationVerdict::kCrashed:
        verdicts += 'c';
        break;
      case ProbationVerdict::kRollBack:
        verdicts += 'R';
        break;
    }
  }
  return verdicts;
}

TEST(ProbationTest, TwoCrashesInARowWithinTheWatchedStartsRollBack) {
  ProbationSettings off;
  off.rollback = false;
  ProbationSettings five;
  five.watchedStarts = 5;
  ProbationSettings none;
  none.watchedStarts = 0;
  struct Case {
    const char* starts;
    ProbationSettings settings;
    const char* verdicts;
  };
  const Case cases[] = {
      {"cc", {}, "cR"},         {"occ", {}, "hcR"},     {"coc", {}, "chc"}, {"ooo", {}, "hhh"},
      {"oooc", {}, "hhhn"},     {"ooccc", {}, "hhcnn"}, {"cc", off, "cc"},  {"ccc", off, "ccc"},
      {"ooocc", five, "hhhcR"}, {"cc", none, "nn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Play(c.starts, c.settings), c.verdicts) << c.starts;
  }
}

TEST(ProbationTest, OnlyTheVersionOnProbationIsWatched) {
  UpdaterState state;
  BeginProbation(&state, kNew, kOld, {});
  EXPECT_TRUE(OnProbation(state, kNew));
  EXPECT_EQ(JudgeWatchedStart(&state, kOld, true, {}), ProbationVerdict::kNotWatched);
  EXPECT_EQ(JudgeWatchedStart(&state, kOld, true, {}), ProbationVerdict::kNotWatched);
  EXPECT_EQ(state.probation.crashesInARow, 0u);
  EXPECT_EQ(state.probation.startsLeft, 3u);
}

}  // namespace
}  // namespace qx
