// The block codec's one implementation. All its tables are allocated once, when the object is
// built, so neither Compress nor Decompress allocates memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/lz77.h"

namespace qx {

class CCompressLZ77 final : public LZ77 {
 public:
  CCompressLZ77();
  ~CCompressLZ77() override;
  CCompressLZ77(const CCompressLZ77&) = delete;
  CCompressLZ77& operator=(const CCompressLZ77&) = delete;

  int32_t Compress(const uint8_t* source, int32_t length, uint8_t* destination) override;
  bool Decompress(uint8_t* destination, int32_t length, const uint8_t* source, size_t stored_size) override;

 private:
  // One node per indexed pair of bytes, or per run of one repeated byte value.
  struct PairNode {
    uint16_t position;  // offset of the pair, or of the first pair of the run
    uint16_t runEnd;    // for a run: offset of its last pair
    uint16_t next;      // next older node of the same pair, 0 at the end
  };

  struct Match {
    int32_t length;
    int32_t position;
  };

  void IndexPair(int32_t p);
  Match FindLongestMatch(int32_t i) const;
  int32_t NewestMatchOfThree(int32_t i) const;
  void WalkChain(int32_t i, int32_t prefix, uint16_t head, const uint16_t* older, int32_t bound,
                 Match* best) const;

  const uint8_t* windowStart = nullptr;
  int32_t windowSize = 0;
  int32_t length_ = 0;
  int32_t nextNode = 1;
  int32_t cursorByte = 0;
  int32_t cursorBit = 0;

  // The pair lists: heads by first byte * 256 + second byte, and the node pool.
  std::unique_ptr<uint16_t[]> pairHeads;
  std::unique_ptr<PairNode[]> pairNodes;

  // Two narrower views of the same nodes, used only to find the best match quickly: every node
  // is also linked, by its position, into chains of nodes whose first three, four and eight
  // bytes hash alike. The chains hold exactly the nodes of the pair lists, so the search finds the
  // same match as a walk of the whole pair list.
  std::unique_ptr<uint16_t[]> headsOfThree;
  std::unique_ptr<uint16_t[]> headsOfFour;
  std::unique_ptr<uint16_t[]> headsOfEight;
  std::unique_ptr<uint16_t[]> olderOfThree;  // by position: next older node position + 1
  std::unique_ptr<uint16_t[]> olderOfFour;
  std::unique_ptr<uint16_t[]> olderOfEight;
  std::unique_ptr<uint16_t[]> chainBuffer;  // one chain, newest first, while it is weighed
};

}  // namespace qx
