// Decoding speed of whole files, for the builds of the decoder that a bench of the whole codec
// cannot run, such as the 32-bit Windows program under Wine: every 64 KiB block of the files
// coded with the default encoder (untimed; raw blocks left out, as in a package), each decoded
// output checked against its block, then pass after pass of each build of the decoder in turn.
// Prints the best pass of each in GB/s of decoded bytes (wall clock: pin it to one core).
//
//   qx_decode_timing [--passes N] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/lz77_decode.h"
#include "codec/lz77_encode.h"

namespace {

struct CodedBlock {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> coded;
};

using Decoder = bool (*)(uint8_t*, int32_t, const uint8_t*, size_t);
struct NamedDecoder {
  const char* name;
  Decoder decode;
};

bool CodeFile(const char* path, qx::Lz77EncoderWorkspace& workspace, std::vector<CodedBlock>* blocks) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (size_t offset = 0; offset < data.size(); offset += qx::kMaxBlockSize) {
    const size_t size = std::min<size_t>(qx::kMaxBlockSize, data.size() - offset);
    CodedBlock block;
    block.plain.assign(data.begin() + static_cast<std::ptrdiff_t>(offset),
                       data.begin() + static_cast<std::ptrdiff_t>(offset + size));
    block.coded.assign(size + qx::kLz77DestinationSlack, 0);
    const int32_t coded =
        qx::Lz77Compress(block.plain.data(), static_cast<int32_t>(size), block.coded.data(), workspace);
    if (coded <= 0) continue;
    block.coded.resize(static_cast<size_t>(coded));
    blocks->push_back(std::move(block));
  }
  return true;
}

bool DecodesEveryBlock(Decoder decode, const std::vector<CodedBlock>& blocks, std::vector<uint8_t>& out) {
  for (const CodedBlock& block : blocks) {
    const auto size = static_cast<int32_t>(block.plain.size());
    if (!decode(out.data(), size, block.coded.data(), block.coded.size()) ||
        std::memcmp(out.data(), block.plain.data(), block.plain.size()) != 0)
      return false;
  }
  return true;
}

double PassSeconds(Decoder decode, const std::vector<CodedBlock>& blocks, std::vector<uint8_t>& out) {
  const auto start = std::chrono::steady_clock::now();
  for (const CodedBlock& block : blocks)
    decode(out.data(), static_cast<int32_t>(block.plain.size()), block.coded.data(), block.coded.size());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 5;
  std::vector<CodedBlock> blocks;
  qx::Lz77EncoderWorkspace workspace;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--passes") == 0 && k + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++k]));
    } else if (!CodeFile(argv[k], workspace, &blocks)) {
      std::fprintf(stderr, "cannot read %s\n", argv[k]);
      return 2;
    }
  }
  size_t bytes = 0;
  for (const CodedBlock& block : blocks) bytes += block.plain.size();
  if (bytes == 0) {
    std::fprintf(stderr, "usage: qx_decode_timing [--passes N] FILE... (no compressible block given)\n");
    return 2;
  }

  const NamedDecoder decoders[] = {
      {"in use", qx::Lz77Decompress},
      {"portable", qx::Lz77DecompressPortable},
      {"32-bit register", qx::Lz77DecompressWith32BitRegister},
  };
  std::vector<uint8_t> out(qx::kMaxBlockSize);
  for (const NamedDecoder& decoder : decoders) {
    if (!DecodesEveryBlock(decoder.decode, blocks, out)) {
      std::fprintf(stderr, "%s: a block decodes wrong\n", decoder.name);
      return 1;
    }
  }
  std::vector<double> best(std::size(decoders), 1e30);
  for (int pass = 0; pass < passes; ++pass)
    for (size_t k = 0; k < std::size(decoders); ++k)
      best[k] = std::min(best[k], PassSeconds(decoders[k].decode, blocks, out));

  std::printf("%zu blocks, %.1f MB, best of %d passes\n", blocks.size(), static_cast<double>(bytes) / 1e6,
              passes);
  for (size_t k = 0; k < std::size(decoders); ++k)
    std::printf("%-16s %.3f GB/s\n", decoders[k].name, static_cast<double>(bytes) / best[k] / 1e9);
  return 0;
}
