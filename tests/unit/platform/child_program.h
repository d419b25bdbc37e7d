// The program the process tests start, put in place by each build's own means: when started it
// writes "ran.txt" into its working directory, naming the processors it may run on ("0" for the
// first one alone), and exits with code 7.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qx::testing {

void InstallChildProgram(const TempDir& dir, const std::string& name);

// A program that the system's search path finds but that no test folder holds.
extern const char kProgramOnThePath[];

// Runs `body` with the working directory set to `dir`.
template <typename Body>
void InFolder(const TempDir& dir, Body body) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  body();
  std::filesystem::current_path(previous);
}

}  // namespace qx::testing
