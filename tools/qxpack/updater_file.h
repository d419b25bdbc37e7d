// The updater a release may carry: an executable the updater will start once to check it before
// it takes its own place. Checked before it is signed, so that a package, a text file or the host
// application handed over by mistake is refused here rather than started on every machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::tools {

// Whether `bytes` are a Windows (PE) or Linux (ELF) executable; `kind` names which ("Windows
// x64"), `error` says why not.
bool CheckUpdaterExecutable(const std::vector<uint8_t>& bytes, std::string* kind, std::string* error);

}  // namespace qx::tools
