// The publisher's side of deltas: finds the new executable's bytes in the old one and writes the
// delta file that the updater applies (see package/delta_format.h).
//
// The matching is bsdiff-class: a suffix array of the old executable gives, for each position
// of the new one, the longest equal run in the old; runs are extended forwards and backwards
// while at least half their bytes still agree, so that code which moved and changed a little
// becomes a long "add" region whose byte-wise differences are mostly zero. What matches nowhere
// goes to the extra stream. The streams are coded by EncodeDelta.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "delta/format.h"

namespace qx {

// Called now and then with the bytes of the new executable matched so far and its size.
using DiffProgress = std::function<void(uint64_t done, uint64_t total)>;

// Matches `newData` against `oldData`. Neither may be larger than kLargestDeltaExecutable.
DeltaStreams DiffExecutables(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
                             const DiffProgress& progress = {});

// The whole delta file from old to new: header with both sizes and digests, streams coded on up
// to `threads` threads (the output does not depend on their number), in the form of `version`
// (version 2 may give the smaller of both forms, and uses the executable stage where it helps). `newSize`
// must be at least 1.
std::vector<uint8_t> MakeDelta(const uint8_t* oldData, size_t oldSize, const uint8_t* newData, size_t newSize,
                               unsigned threads = 1, const DiffProgress& progress = {},
                               uint32_t version = kDeltaFormatVersion);

}  // namespace qx
