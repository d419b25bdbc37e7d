// A slow, literal model of the block encoder, written straight from the stream format: bit by
// bit, one pair list per byte pair, walked to its end. The fast encoder must match it bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace qx::testing {

class ReferenceEncoder {
 public:
  // The coded stream, or an empty vector when the encoder gives up (Compress returns 0).
  std::vector<uint8_t> Encode(const std::vector<uint8_t>& source) {
    const int32_t length = static_cast<int32_t>(source.size());
    out_.assign(source.size() + 6, 0);
    byte_ = 0;
    bit_ = 0;
    heads_.assign(65536, 0);
    // Node 0 is a placeholder, so index 0 in heads_ and next can mean the end of a list.
    nodes_.assign(1, Node{});
    int32_t window = 0;
    int32_t i = 0;
    while (i < length) {
      // Besides giving up early, this keeps PutBit inside out_. A match in a block of up to 65,536
      // bytes takes at most 46 bits, so one begun in byte length - 1 ends by byte length + 5, the
      // last of the 6 spare bytes.
      if (byte_ >= length) return {};
      int32_t bestLength = 0;
      int32_t bestPosition = 0;
      if (i < length - 1) {
        int node = heads_[source[i] * 256 + source[i + 1]];
        if (node != 0) {
          bestLength = 2;
          bestPosition = nodes_[node].position;
        }
        for (; node != 0; node = nodes_[node].next) {
          const int32_t p = nodes_[node].position;
          // A match may not run past the bytes already coded, which is why a run of zeros is
          // matched as 2, 4, 8 and so on.
          const int32_t m = std::min(length - i, window - p);
          int32_t l = 2;
          while (l < m && source[i + l] == source[p + l]) ++l;
          // Lists run from newest to oldest and a tie changes nothing, so the newest of equally
          // long matches wins.
          if (l > bestLength) {
            bestLength = l;
            bestPosition = p;
          }
        }
      }
      if (bestLength > 0) {
        PutBit(1);
        const int32_t n = bestLength - 1;
        int q = 0;
        while ((n >> (q + 1)) != 0) ++q;
        for (int k = 0; k < q; ++k) PutBit(1);
        PutBit(0);
        for (int k = q - 1; k >= 0; --k) PutBit((n >> k) & 1);
        int w = 0;
        while ((int64_t{1} << w) < window) ++w;
        for (int k = w - 1; k >= 0; --k) PutBit((bestPosition >> k) & 1);
      } else {
        PutBit(0);
        for (int k = 7; k >= 0; --k) PutBit((source[i] >> k) & 1);
      }
      const int32_t consumed = bestLength > 0 ? bestLength : 1;
      for (int32_t k = 0; k < consumed; ++k) {
        ++window;
        if (window >= 2) Index(source, window - 2);
      }
      i += consumed;
    }
    const int32_t size = byte_ + (bit_ != 0 ? 1 : 0);
    if (size >= length) return {};
    out_.resize(static_cast<size_t>(size));
    return out_;
  }

 private:
  struct Node {
    int position = 0;
    int runEnd = 0;
    int next = 0;
  };

  void PutBit(int bit) {
    if (bit) out_[byte_] = static_cast<uint8_t>(out_[byte_] | (0x80 >> bit_));
    if (++bit_ == 8) {
      bit_ = 0;
      ++byte_;
    }
  }

  void Index(const std::vector<uint8_t>& s, int32_t p) {
    const int key = s[p] * 256 + s[p + 1];
    const int head = heads_[key];
    // A run of one byte value gets a single node at its start: for 61 61 61 61 the pairs at 0, 1
    // and 2 leave one node with position 0 and runEnd 2, so the run offers just position 0 as a
    // candidate.
    if (s[p] == s[p + 1] && head != 0 && nodes_[head].runEnd == p - 1) {
      nodes_[head].runEnd = p;
      return;
    }
    nodes_.push_back(Node{p, p, head});
    heads_[key] = static_cast<int>(nodes_.size() - 1);
  }

  std::vector<uint8_t> out_;
  int32_t byte_ = 0;
  int bit_ = 0;
  std::vector<int> heads_;
  std::vector<Node> nodes_;
};

// The decoder as the stream format describes it, bit by bit and byte by byte, with the checks
// every decoder of outside input makes (a match outside the window or past the block, a length
// prefix of more than 15 ones, a stream that ends early): the oracle the fast decoder must match
// in result and in every byte.
inline bool ReferenceDecode(const std::vector<uint8_t>& stream, size_t length, std::vector<uint8_t>* out) {
  if (length > 65536) return false;
  out->assign(length, 0);
  size_t bit = 0;
  auto read = [&](int count) {
    uint32_t value = 0;
    for (int k = 0; k < count; ++k, ++bit) {
      const uint32_t b = bit / 8 < stream.size() ? (stream[bit / 8] >> (7 - bit % 8)) & 1u : 0u;
      value = value << 1 | b;
    }
    return value;
  };
  size_t i = 0;
  while (i < length) {
    if (read(1) == 0) {
      (*out)[i++] = static_cast<uint8_t>(read(8));
      continue;
    }
    int q = 0;
    while (read(1) == 1) {
      if (++q > 15) return false;
    }
    const size_t matchLength = q == 0 ? 2 : (size_t{1} << q) + 1 + read(q);
    int width = 0;
    while ((size_t{1} << width) < i) ++width;
    const size_t position = read(width);
    if (position >= i || matchLength > length - i) return false;
    for (size_t k = 0; k < matchLength; ++k) (*out)[i + k] = (*out)[position + k];
    i += matchLength;
  }
  return bit <= stream.size() * 8;
}

}  // namespace qx::testing
