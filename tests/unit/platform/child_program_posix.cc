#include <filesystem>

#include "unit/platform/child_program.h"

namespace qx::testing {

const char kProgramOnThePath[] = "true";

void InstallChildProgram(const TempDir& dir, const std::string& name) {
  // The pause lets a wait that does not wait return before the file is there.
  const std::string path = dir.File(name);
  WriteText(path,
            "#!/bin/sh\nsleep 0.2\n"
            "printf %s \"$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)\" > ran.txt\n"
            "exit 7\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace qx::testing
