// The executable stage's stream and the x86 length decoder on arbitrary bytes: a stage that is
// read is within the sizes it was read for, and rewriting a file with it and turning the result
// back gives the file again; no instruction is longer than the bytes it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta/exe_stage.h"
#include "delta/x86_decode.h"
#include "fuzz/fuzz_support.h"

using qx::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool mode64 : {false, true}) {
    for (size_t at = 0; at < size && at < 64; ++at) {
      const qx::X86Instruction instruction = qx::DecodeX86(data + at, size - at, mode64);
      Require(instruction.length <= size - at && instruction.length <= qx::kLongestX86Instruction);
      if (instruction.relative32 >= 0) Require(instruction.relative32 + 4 <= instruction.length);
    }
  }
  const uint64_t fileSize = 4096;
  qx::ExecutableStage stage;
  if (!qx::DecodeExecutableStage(data, size, fileSize, fileSize, &stage)) return 0;
  for (const auto* ranges : {&stage.oldCode, &stage.newCode}) {
    for (const qx::CodeRange& range : *ranges) Require(range.offset + range.size <= fileSize);
  }
  std::vector<uint8_t> file(fileSize);
  for (size_t i = 0; i < file.size(); ++i) file[i] = data[i % size] ^ static_cast<uint8_t>(i * 13);
  // A rewrite that would not turn back is refused and leaves the file as it was; one that is
  // kept turns back when restored in two pieces as well as whole.
  std::vector<uint8_t> rewritten = file;
  if (qx::RewriteNewExecutable(stage, rewritten.data(), rewritten.size())) {
    qx::NewRestorer restorer(&stage);
    const size_t cut = size % fileSize;
    const size_t first = restorer.Restore(0, rewritten.data(), cut, false);
    Require(first <= cut);
    Require(restorer.Restore(first, rewritten.data() + first, rewritten.size() - first, true) ==
            rewritten.size() - first);
  }
  Require(rewritten == file);
  // The old file rewritten whole and a window of it rewritten from where the rewriter starts it
  // agree, address fields held in data included.
  std::vector<uint8_t> old = file;
  qx::RewriteOldExecutable(stage, old.data(), old.size());
  qx::OldRewriter rewriter;
  Require(rewriter.Build(stage, [&](uint64_t offset, uint8_t* out, size_t count) {
    if (offset > file.size() || count > file.size() - offset) return false;
    std::copy(file.begin() + offset, file.begin() + offset + count, out);
    return true;
  }));
  const uint64_t offset = size % fileSize;
  const uint64_t start = rewriter.WindowStart(offset);
  Require(start <= offset);
  std::vector<uint8_t> window(file.begin() + start, file.end());
  const uint64_t next = rewriter.Rewrite(start, window.data(), start, fileSize, fileSize);
  Require(next >= fileSize);
  Require(std::equal(window.begin(), window.end(), old.begin() + start));
  return 0;
}
