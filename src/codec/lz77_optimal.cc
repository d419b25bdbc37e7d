// The block codec's optimal encoder: the parse of fewest bits in the stream format that
// Lz77Compress writes and Lz77Decompress reads.
//
// What a token costs: a literal 9 bits; a match of length L a flag bit, the length code of
// 2q + 1 bits (q = floor(log2(L - 1)), so every length of the class 2^q + 1 .. 2^(q+1) costs the
// same) and a position as wide as the bytes decoded so far need. The position's width depends on
// where the match starts, not on where it points, so at each position only the longest match
// counts: each shorter length is a match from the same place.
//
// Three passes over the block:
//  1. for every position i the longest earlier match, longest[i] (a binary tree of suffixes per
//     pair of leading bytes, searched to a bounded depth; and the match of i - 1 carried one byte
//     on, so longest[i] >= longest[i - 1] - 1);
//  2. from the block's end backwards, the fewest bits for the rest of the block from i:
//       bits[i] = min(9 + bits[i + 1], min over classes q of 2 + 2q + width(i) + least(q, i)),
//       least(q, i) = min{bits[i + L] : L in class q, L <= longest[i]}.
//     The inner minimum is a sliding window over bits[]: its low end i + 2^q + 1 moves down by one
//     with i, and its high end min(i + 2^(q+1), i + longest[i]) never moves up (that is what the
//     carried match guarantees), so a monotone queue per class gives it in amortised constant time;
//  3. from the start, the chosen tokens are written.
#include "codec/lz77_optimal.h"

#include <algorithm>
#include <cstring>

#include "codec/lz77_writer.h"

namespace qx {
namespace {

using lz77::BitWriter;
using lz77::CommonLength;
using lz77::PositionWidth;
using lz77::WriteMatch;

// A match this long ends the tree search: the new position takes its place in the tree, and the
// match is then followed to its real end once.
constexpr int32_t kNiceLength = 128;
// Candidates compared per position, at most. Runs of one byte value between other bytes make the
// trees deep; at 256 the sizes of real executables are within 0.01 % of an unbounded search, and
// the slowest blocks seen (runs between noise, two-letter noise) cost about three times an
// average one.
constexpr int kSearchDepth = 256;

constexpr uint32_t kLiteralBits = 9;
// Lengths 2 .. 8 (classes 0 .. 2) are weighed one by one; from class 3 up, a queue per class.
constexpr int32_t kDirectLengths = 8;
constexpr int kFirstQueuedClass = 3;
constexpr int kClassCount = 16;  // lengths up to 65,536

// Length code bits of each length up to kDirectLengths (flag bit included).
constexpr uint32_t kDirectCodeBits[kDirectLengths + 1] = {0, 0, 2, 4, 4, 6, 6, 6, 6};

// Where the queue of class q starts in the shared store: classes 3 .. 15 hold up to 2^q entries
// each, 65,528 together.
constexpr uint32_t QueueOffset(int q) { return (1u << q) - (1u << kFirstQueuedClass); }

}  // namespace

struct Lz77OptimalWorkspace::Tables {
  // Binary tree of suffixes per pair of leading bytes: the newest position + 1 by pair (0: none),
  // and each position's lesser and greater subtree (position + 1, 0: none).
  uint16_t roots[65536];
  uint16_t lesser[kMaxBlockSize];
  uint16_t greater[kMaxBlockSize];

  int32_t longest[kMaxBlockSize];    // longest match at each position (0 or 1: none)
  uint16_t from[kMaxBlockSize];      // and where it starts
  uint32_t bits[kMaxBlockSize + 1];  // fewest bits for the rest of the block
  int32_t step[kMaxBlockSize];       // length chosen at each position (1: a literal)
  uint32_t queues[QueueOffset(kClassCount)];
};

// Left uninitialised: every call clears the roots and writes every other entry before reading it.
Lz77OptimalWorkspace::Lz77OptimalWorkspace() : tables(new Tables) {}

Lz77OptimalWorkspace::~Lz77OptimalWorkspace() = default;

namespace {

using Tables = Lz77OptimalWorkspace::Tables;

struct Match {
  int32_t length;
  int32_t position;
};

// The positions j of one length class whose bits[j] may still be the least of its window, in a
// ring: indices fall from front to back, bits[] rise, so the front is the window's minimum.
class ClassQueue {
 public:
  void Reset(uint32_t* store, uint32_t capacity, int32_t blockLength) {
    store_ = store;
    mask_ = capacity - 1;
    front_ = back_ = 0;
    lowestAdded_ = blockLength + 1;
  }

  // Moves the window to [low, high] (neither end above where it was) and gives its minimum.
  int32_t MinimumOf(int32_t low, int32_t high, const uint32_t* bits) {
    while (front_ != back_ && static_cast<int32_t>(store_[front_ & mask_]) > high) ++front_;
    for (int32_t j = std::min(lowestAdded_ - 1, high); j >= low; --j) {
      while (front_ != back_ && bits[store_[(back_ - 1) & mask_]] >= bits[j]) --back_;
      store_[back_++ & mask_] = static_cast<uint32_t>(j);
    }
    lowestAdded_ = low;
    return static_cast<int32_t>(store_[front_ & mask_]);
  }

 private:
  uint32_t* store_ = nullptr;
  uint32_t mask_ = 0;
  uint32_t front_ = 0;
  uint32_t back_ = 0;
  int32_t lowestAdded_ = 0;
};

class OptimalBlockEncoder {
 public:
  OptimalBlockEncoder(const uint8_t* source, int32_t length, Tables& tables)
      : s_(source), length_(length), t_(tables) {}

  int32_t Encode(uint8_t* destination);

 private:
  void FindLongestMatches();
  Match InsertAndSearch(int32_t i);
  void ChooseTokens();
  void WriteTokens(uint8_t* destination) const;

  const uint8_t* const s_;
  const int32_t length_;
  Tables& t_;
};

int32_t OptimalBlockEncoder::Encode(uint8_t* destination) {
  FindLongestMatches();
  ChooseTokens();
  const int64_t coded = (int64_t{t_.bits[0]} + 7) / 8;
  if (coded >= length_) return 0;
  WriteTokens(destination);
  return static_cast<int32_t>(coded);
}

void OptimalBlockEncoder::FindLongestMatches() {
  std::memset(t_.roots, 0, sizeof t_.roots);
  for (int32_t i = 0; i < length_; ++i) {
    Match carried{0, 0};
    if (i > 0 && t_.longest[i - 1] > 1) carried = Match{t_.longest[i - 1] - 1, t_.from[i - 1] + 1};
    Match found{0, 0};
    if (i + 2 <= length_) found = InsertAndSearch(i);
    if (found.length == kNiceLength && carried.length < kNiceLength) {
      found.length +=
          CommonLength(s_ + found.position + kNiceLength, s_ + i + kNiceLength, length_ - i - kNiceLength);
    }
    const Match& best = found.length > carried.length ? found : carried;
    t_.longest[i] = best.length;
    t_.from[i] = static_cast<uint16_t>(best.position);
  }
}

// Puts position i at the root of the tree of its first two bytes and returns the longest match
// among the positions passed on the way down. Every node of the tree shares those two bytes with
// i; `lesserCommon` and `greaterCommon` are the bytes known to be shared with every node still
// below on either side, so a comparison starts after them.
Match OptimalBlockEncoder::InsertAndSearch(int32_t i) {
  const uint8_t* s = s_;
  const int32_t limit = std::min(kNiceLength, length_ - i);
  uint16_t& root = t_.roots[s[i] << 8 | s[i + 1]];
  uint16_t entry = root;
  root = static_cast<uint16_t>(i + 1);

  uint16_t* lesserLink = &t_.lesser[i];
  uint16_t* greaterLink = &t_.greater[i];
  int32_t lesserCommon = 2;
  int32_t greaterCommon = 2;
  Match best{0, 0};
  for (int depth = 0; entry != 0 && depth < kSearchDepth; ++depth) {
    const int32_t p = entry - 1;
    int32_t common = std::min(lesserCommon, greaterCommon);
    common += CommonLength(s + p + common, s + i + common, limit - common);
    if (common > best.length) best = Match{common, p};
    if (common == limit) {
      // As far as the search looks, p and i are the same: i takes p's place and subtrees.
      *lesserLink = t_.lesser[p];
      *greaterLink = t_.greater[p];
      return best;
    }
    if (s[p + common] < s[i + common]) {
      *lesserLink = entry;
      lesserLink = &t_.greater[p];
      entry = *lesserLink;
      lesserCommon = common;
    } else {
      *greaterLink = entry;
      greaterLink = &t_.lesser[p];
      entry = *greaterLink;
      greaterCommon = common;
    }
  }
  *lesserLink = 0;
  *greaterLink = 0;
  return best;
}

void OptimalBlockEncoder::ChooseTokens() {
  ClassQueue queues[kClassCount];
  for (int q = kFirstQueuedClass; q < kClassCount; ++q)
    queues[q].Reset(t_.queues + QueueOffset(q), 1u << q, length_);

  uint32_t* bits = t_.bits;
  bits[length_] = 0;
  for (int32_t i = length_ - 1; i >= 0; --i) {
    uint32_t best = kLiteralBits + bits[i + 1];
    int32_t step = 1;
    const int32_t longest = t_.longest[i];
    if (longest >= 2) {
      const uint32_t positionBits = static_cast<uint32_t>(PositionWidth(i));
      const int32_t direct = std::min(longest, kDirectLengths);
      for (int32_t L = 2; L <= direct; ++L) {
        const uint32_t cost = kDirectCodeBits[L] + positionBits + bits[i + L];
        if (cost < best) {
          best = cost;
          step = L;
        }
      }
      for (int q = kFirstQueuedClass; (1 << q) + 1 <= longest; ++q) {
        const int32_t low = i + (1 << q) + 1;
        const int32_t high = i + std::min(1 << (q + 1), longest);
        const int32_t j = queues[q].MinimumOf(low, high, bits);
        const uint32_t cost = static_cast<uint32_t>(2 + 2 * q) + positionBits + bits[j];
        if (cost < best) {
          best = cost;
          step = j - i;
        }
      }
    }
    bits[i] = best;
    t_.step[i] = step;
  }
}

void OptimalBlockEncoder::WriteTokens(uint8_t* destination) const {
  BitWriter writer(destination);
  for (int32_t i = 0; i < length_;) {
    const int32_t step = t_.step[i];
    if (step == 1) {
      writer.Put(s_[i], static_cast<int>(kLiteralBits));
    } else {
      WriteMatch(writer, step, t_.from[i], i);
    }
    i += step;
  }
  writer.Flush();
}

}  // namespace

int32_t Lz77CompressOptimal(const uint8_t* source, int32_t length, uint8_t* destination,
                            Lz77OptimalWorkspace& workspace) {
  if (length > kMaxBlockSize || length < 0) return -1;
  return OptimalBlockEncoder(source, length, *workspace.tables).Encode(destination);
}

}  // namespace qx
