// The block codec's encoder: a greedy search for the longest match, newest among equals, through
// pair lists and hash chains kept in the caller's workspace.
#include "codec/lz77_encode.h"

#include <algorithm>
#include <cstring>

#include "codec/lz77_writer.h"

namespace qx {
namespace {

using lz77::BitWriter;
using lz77::CommonLength;
using lz77::Load64;
using lz77::WriteMatch;

constexpr int kPairCount = 65536;
constexpr int kHashBits = 16;
constexpr int kHashCount = 1 << kHashBits;

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t HashOfThree(const uint8_t* p) {
  uint32_t key = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
  return (key * 2654435761u) >> (32 - kHashBits);
}

uint32_t HashOfFour(const uint8_t* p) { return (Load32(p) * 2654435761u) >> (32 - kHashBits); }

uint32_t HashOfEight(const uint8_t* p) {
  return static_cast<uint32_t>((Load64(p) * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
}

}  // namespace

struct Lz77EncoderWorkspace::Tables {
  // One node per indexed pair of bytes, or per run of one repeated byte value.
  struct PairNode {
    uint16_t position;  // offset of the pair, or of the first pair of the run
    uint16_t runEnd;    // for a run: offset of its last pair
    uint16_t next;      // next older node of the same pair, 0 at the end
  };

  // The pair lists: heads by first byte * 256 + second byte, and the node pool.
  uint16_t pairHeads[kPairCount];
  PairNode pairNodes[kPairCount];

  // Two narrower views of the same nodes, used only to find the best match quickly: every node
  // is also linked, by its position, into chains of nodes whose first three, four and eight
  // bytes hash alike. The chains hold exactly the nodes of the pair lists, so the search finds the
  // same match as a walk of the whole pair list.
  uint16_t headsOfThree[kHashCount];
  uint16_t headsOfFour[kHashCount];
  uint16_t headsOfEight[kHashCount];
  uint16_t olderOfThree[kMaxBlockSize];  // by position: next older node position + 1
  uint16_t olderOfFour[kMaxBlockSize];
  uint16_t olderOfEight[kMaxBlockSize];
  uint16_t chainBuffer[kMaxBlockSize];  // one chain, newest first, while it is weighed
};

// Left uninitialised: every call clears the heads it reads and writes a node or chain link
// before it can be reached from them.
Lz77EncoderWorkspace::Lz77EncoderWorkspace() : tables(new Tables) {}

Lz77EncoderWorkspace::~Lz77EncoderWorkspace() = default;

namespace {

using Tables = Lz77EncoderWorkspace::Tables;

// The state of coding one block: its bytes, the part of them indexed so far and the tables.
class BlockEncoder {
 public:
  BlockEncoder(const uint8_t* source, int32_t length, Tables& tables)
      : s_(source), length_(length), t_(tables) {
    std::memset(t_.pairHeads, 0, sizeof t_.pairHeads);
    std::memset(t_.headsOfThree, 0, sizeof t_.headsOfThree);
    std::memset(t_.headsOfFour, 0, sizeof t_.headsOfFour);
    std::memset(t_.headsOfEight, 0, sizeof t_.headsOfEight);
  }

  int32_t Encode(uint8_t* destination);

 private:
  struct Match {
    int32_t length;
    int32_t position;
  };

  void IndexPair(int32_t p);
  Match FindLongestMatch(int32_t i) const;
  int32_t NewestMatchOfThree(int32_t i) const;
  void WalkChain(int32_t i, int32_t prefix, uint16_t head, const uint16_t* older, int32_t bound,
                 Match* best) const;

  const uint8_t* const s_;
  const int32_t length_;
  Tables& t_;
  int32_t windowSize_ = 0;
  int32_t nextNode_ = 1;
};

int32_t BlockEncoder::Encode(uint8_t* destination) {
  const uint8_t* const source = s_;
  const int32_t length = length_;
  BitWriter writer(destination);
  int32_t i = 0;
  while (i < length) {
    if (writer.CursorByte() >= length) {
      writer.Flush();
      return 0;
    }
    Match match{0, 0};
    if (i < length - 1 && t_.pairHeads[source[i] << 8 | source[i + 1]] != 0) match = FindLongestMatch(i);

    int32_t consumed = 1;
    if (match.length > 0) {
      WriteMatch(writer, match.length, match.position, windowSize_);
      consumed = match.length;
    } else {
      writer.Put(source[i], 9);
    }
    for (int32_t k = 0; k < consumed; ++k) {
      ++windowSize_;
      if (windowSize_ >= 2) IndexPair(windowSize_ - 2);
    }
    i += consumed;
  }

  const int32_t cursorByte = writer.CursorByte();
  const int cursorBit = writer.CursorBit();
  writer.Flush();
  const int32_t coded = cursorByte + (cursorBit != 0 ? 1 : 0);
  return coded < length ? coded : 0;
}

void BlockEncoder::IndexPair(int32_t p) {
  const uint8_t* s = s_;
  // The tables are read at random: ask for the entries of a pair a little ahead now, so they are
  // in the cache when it is indexed (and searched).
  constexpr int32_t kAhead = 16;
  if (p + kAhead + 8 <= length_) {
    const uint8_t* ahead = s + p + kAhead;
    __builtin_prefetch(&t_.pairHeads[ahead[0] << 8 | ahead[1]], 1);
    __builtin_prefetch(&t_.headsOfThree[HashOfThree(ahead)], 1);
    __builtin_prefetch(&t_.headsOfFour[HashOfFour(ahead)], 1);
    __builtin_prefetch(&t_.headsOfEight[HashOfEight(ahead)], 1);
  }
  const int key = s[p] << 8 | s[p + 1];
  const uint16_t head = t_.pairHeads[key];
  if (s[p] == s[p + 1] && head != 0 && t_.pairNodes[head].runEnd == p - 1) {
    t_.pairNodes[head].runEnd = static_cast<uint16_t>(p);  // the run grows; no new node
    return;
  }
  const uint16_t node = static_cast<uint16_t>(nextNode_++);
  t_.pairNodes[node] = Tables::PairNode{static_cast<uint16_t>(p), static_cast<uint16_t>(p), head};
  t_.pairHeads[key] = node;

  // The same node, by its position, in the chains of three, four and eight leading bytes.
  const uint16_t entry = static_cast<uint16_t>(p + 1);
  if (p + 3 <= length_) {
    const uint32_t h = HashOfThree(s + p);
    t_.olderOfThree[p] = t_.headsOfThree[h];
    t_.headsOfThree[h] = entry;
  }
  if (p + 4 <= length_) {
    const uint32_t h = HashOfFour(s + p);
    t_.olderOfFour[p] = t_.headsOfFour[h];
    t_.headsOfFour[h] = entry;
  }
  if (p + 8 <= length_) {
    const uint32_t h = HashOfEight(s + p);
    t_.olderOfEight[p] = t_.headsOfEight[h];
    t_.headsOfEight[h] = entry;
  }
}

// The longest match of the pair list at i, the newest among equally long ones. Every node of the
// list shares the first two bytes with i. A candidate of length L >= K shares K bytes, so the
// chain of K leading bytes holds every such candidate: the search asks the chain of eight first,
// then four, then three, and stops at the first that gives a match at least as long as its K.
// A shorter result from a chain is cut by the window (p = i - L), which makes it the newest
// candidate of its length. This gives exactly the match of a walk of the whole pair list.
BlockEncoder::Match BlockEncoder::FindLongestMatch(int32_t i) const {
  const uint8_t* s = s_;
  const int32_t maxLength = length_ - i;
  Match best{2, t_.pairNodes[t_.pairHeads[s[i] << 8 | s[i + 1]]].position};
  if (maxLength == 2) return best;

  if (maxLength >= 8) {
    WalkChain(i, 8, t_.headsOfEight[HashOfEight(s + i)], t_.olderOfEight, maxLength, &best);
    if (best.length >= 8) return best;
  }
  if (maxLength >= 4) {
    WalkChain(i, 4, t_.headsOfFour[HashOfFour(s + i)], t_.olderOfFour, std::min(maxLength, 7), &best);
    if (best.length >= 3) return best;
  }
  const int32_t three = NewestMatchOfThree(i);
  if (three >= 0) best = Match{3, three};
  return best;
}

// Walks a chain of nodes whose first `prefix` bytes hash like those at i and keeps in `best` the
// longest usable match, the newest among equals: the greatest (length, position). Newest first,
// a candidate is dismissed by its limit or by one byte unless it is longer than the best so far,
// and the walk ends once nothing can be longer than `bound`. In repetitive data each older
// candidate is a little longer than the last (its limit i - p grows with age) and would be
// compared in full; after a few such gains the rest of the chain is weighed oldest first, where
// the longest comes first and the newer ones fall to their limit alone.
void BlockEncoder::WalkChain(int32_t i, int32_t prefix, uint16_t head, const uint16_t* older, int32_t bound,
                             Match* best) const {
  constexpr int kGainsBeforeReversing = 8;
  const uint8_t* s = s_;
  const int32_t maxLength = length_ - i;
  int gains = 0;
  uint16_t entry = head;
  for (; entry != 0 && best->length < bound && gains < kGainsBeforeReversing;) {
    const int32_t p = entry - 1;
    entry = older[p];
    // The limit i - p only grows along the chain, so a candidate too close is skipped, not an end.
    const int32_t limit = std::min(maxLength, i - p);
    if (limit <= best->length) continue;
    if (s[p + best->length] != s[i + best->length]) continue;
    const int32_t common = CommonLength(s + p, s + i, limit);
    if (common < std::min(prefix, limit)) continue;  // another prefix with the same hash
    if (common > best->length) {
      *best = Match{common, p};
      ++gains;
    }
  }
  if (entry == 0 || best->length >= bound) return;

  // Every candidate left is older than the best so far.
  uint16_t* const chain = t_.chainBuffer;
  int32_t count = 0;
  for (; entry != 0; entry = older[entry - 1]) chain[count++] = static_cast<uint16_t>(entry - 1);
  for (int32_t k = count - 1; k >= 0; --k) {
    const int32_t p = chain[k];
    const int32_t limit = std::min(maxLength, i - p);
    // Against an older best a tie is enough, against a newer one it takes a longer match.
    const int32_t needed = p > best->position ? best->length : best->length + 1;
    if (limit < needed || needed > bound) continue;
    if (s[p + needed - 1] != s[i + needed - 1]) continue;
    const int32_t common = CommonLength(s + p, s + i, limit);
    if (common < std::min(prefix, limit)) continue;  // another prefix with the same hash
    if (common >= needed) *best = Match{common, p};
  }
}

// The newest node position p <= i - 3 whose three bytes equal those at i, or -1.
int32_t BlockEncoder::NewestMatchOfThree(int32_t i) const {
  const uint8_t* s = s_;
  for (uint16_t entry = t_.headsOfThree[HashOfThree(s + i)]; entry != 0;) {
    const int32_t p = entry - 1;
    entry = t_.olderOfThree[p];
    if (p <= i - 3 && s[p] == s[i] && s[p + 1] == s[i + 1] && s[p + 2] == s[i + 2]) return p;
  }
  return -1;
}

}  // namespace

int32_t Lz77Compress(const uint8_t* source, int32_t length, uint8_t* destination,
                     Lz77EncoderWorkspace& workspace) {
  if (length > kMaxBlockSize || length < 0) return -1;
  return BlockEncoder(source, length, *workspace.tables).Encode(destination);
}

}  // namespace qx
