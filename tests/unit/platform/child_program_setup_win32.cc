/*
 * Puts the child program in a test's folder by copying the already built platform_child.exe from
 * QX_BIN_DIR.
 */
#include <filesystem>

#include "unit/platform/child_program.h"

namespace qx::testing {

const char kProgramOnThePath[] = "cmd.exe";

void InstallChildProgram(const TempDir& dir, const std::string& name) {
  std::filesystem::copy_file(std::filesystem::path(QX_BIN_DIR) / "platform_child.exe", dir.path() / name);
}

}  // namespace qx::testing
