// Throughput and ratio of the block codec, with its greedy encoder and with the optimal parse
// (qxpack pack --best), against zlib (levels 6 and 9) and LZ4 on the same 64 KiB blocks of real
// executables: the Linux programs under /usr/bin and the Windows DLLs of the wine and MinGW
// packages. Prints MB/s (of uncompressed bytes) and the ratios to the references.
//
//   qx_codec_bench [--mb N] [--repeat N] [--blocks-per-file N] [DIR...]
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/lz77_decode.h"
#include "codec/lz77_encode.h"
#include "codec/lz77_optimal.h"

namespace {

namespace fs = std::filesystem;
// Processor time of this process (the benchmark is single-threaded): the machine is shared, and
// wall-clock figures would measure the other processes as well.
struct Clock {
  using time_point = double;
  // The cast comes before the division, since dividing two integers would drop the fraction of a
  // second. Only differences between two readings carry meaning.
  static double now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }
};

// `bytes` is the sum of the block sizes and serves as the base of the ratios and compression
// speeds. `files` counts only the files that passed LooksExecutable.
struct Corpus {
  std::string name;
  std::vector<std::vector<uint8_t>> blocks;
  size_t bytes = 0;
  size_t files = 0;
};

// The length is tested before the bytes are indexed, so an empty vector, which is what a file that
// would not open gives, is simply not an executable.
bool LooksExecutable(const std::vector<uint8_t>& head) {
  if (head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  return head.size() >= 2 && head[0] == 'M' && head[1] == 'Z';
}

// Files in name order until `limit` bytes, cut into blocks of 65,536 (a file's last one shorter);
// at most `blocksPerFile` blocks of each file (0: all of it), so that a few large files do not
// make the corpus.
size_t blocksPerFile = 16;

// Collects the paths of every folder first, sorts them together, then reads files until the limit.
// The limit is tested before a block is added, so the total may pass it by less than one block:
// for 24,000,000 bytes, 366 full blocks make 23,986,176, so one more is taken and the corpus ends
// at up to 24,051,712.
Corpus LoadCorpus(const std::string& name, const std::vector<std::string>& dirs, size_t limit) {
  Corpus corpus{name, {}, 0, 0};
  std::vector<fs::path> paths;
  for (const auto& dir : dirs) {
    std::error_code ec;
    // A folder that does not exist is passed over without a message, so a list may name places
    // that only some machines have.
    if (!fs::is_directory(dir, ec)) continue;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      // Tested before the calls below reuse `ec`, so it still holds the result of opening the
      // folder or of the last increment.
      if (ec) break;
      // is_regular_file follows links, so links need a test of their own; without it a program
      // with several linked names would enter the corpus several times.
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->file_size(ec) >= 4096)
        paths.push_back(it->path());
    }
  }
  // Directory iteration has no defined order. Sorting lets the same files give the same blocks on
  // every run, which matters because the limit usually cuts the list short.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    if (corpus.bytes >= limit) break;
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), {});
    if (!LooksExecutable(data)) continue;
    ++corpus.files;
    // With the default of 16 a file gives at most 1,048,576 bytes. A file of 100,000 bytes stays
    // below that and becomes two blocks, of 65,536 and 34,464 bytes.
    const size_t end =
        blocksPerFile == 0 ? data.size() : std::min(data.size(), blocksPerFile * qx::kMaxBlockSize);
    for (size_t start = 0; start < end && corpus.bytes < limit; start += qx::kMaxBlockSize) {
      const size_t size = std::min<size_t>(qx::kMaxBlockSize, end - start);
      corpus.blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(start),
                                 data.begin() + static_cast<std::ptrdiff_t>(start + size));
      corpus.bytes += size;
    }
  }
  return corpus;
}

// The compression speed comes from one pass, the decompression speeds from `repeat` passes.
// `portableMBs` is set by MeasureOurs alone and stays 0 for zlib and LZ4.
struct Figures {
  double compressMBs = 0;
  double decompressMBs = 0;
  double portableMBs = 0;  // our decoder as built for any processor of the architecture
  double ratio = 0;        // stored bytes / input bytes
};

// The floor of one microsecond keeps MBs from dividing by zero when a step is shorter than a tick
// of the clock.
double Seconds(Clock::time_point since) { return std::max(Clock::now() - since, 1e-6); }

// Counts decimal megabytes: 24,000,000 bytes decoded 5 times in 0.1 s give 1200 MB/s.
double MBs(size_t bytes, int repeat, double seconds) {
  return static_cast<double>(bytes) * repeat / 1e6 / seconds;
}

// Our codec with the encoder `Compress(source, length, destination)`.
template <typename Encoder>
Figures MeasureOurs(const Corpus& corpus, int repeat, Encoder&& Compress) {
  // An entry left empty marks a block the encoder gave no coded form; both decoding loops below
  // skip it.
  std::vector<std::vector<uint8_t>> coded(corpus.blocks.size());
  std::vector<uint8_t> scratch(qx::kMaxBlockSize + qx::kLz77DestinationSlack);
  size_t stored = 0;
  // The timed span includes copying each result out of `scratch`. MeasureZlib and MeasureLz4 do
  // the same, so the cost falls on all the codecs.
  auto start = Clock::now();
  for (size_t k = 0; k < corpus.blocks.size(); ++k) {
    const auto& block = corpus.blocks[k];
    const int32_t size = Compress(block.data(), static_cast<int32_t>(block.size()), scratch.data());
    if (size > 0) coded[k].assign(scratch.begin(), scratch.begin() + size);
    // A block without a coded form counts at its full length. Three full blocks coded to 40,000
    // bytes, 30,000 bytes and not at all store 135,536 of 196,608 bytes, a ratio of 0.689.
    stored += size > 0 ? static_cast<size_t>(size) : block.size();
  }
  Figures figures;
  figures.compressMBs = MBs(corpus.bytes, 1, Seconds(start));
  figures.ratio = static_cast<double>(stored) / static_cast<double>(corpus.bytes);

  // The round trip is checked once, untimed, so the timed passes decode and nothing else, as
  // zlib's and LZ4's do.
  std::vector<uint8_t> out(qx::kMaxBlockSize);
  // Counts only the blocks that are really decoded. Using corpus.bytes for the decompression speed
  // would credit the decoder with the skipped blocks.
  size_t decoded = 0;
  for (size_t k = 0; k < corpus.blocks.size(); ++k) {
    if (coded[k].empty()) continue;
    if (!qx::Lz77Decompress(out.data(), static_cast<int32_t>(corpus.blocks[k].size()), coded[k].data(),
                            coded[k].size()) ||
        std::memcmp(out.data(), corpus.blocks[k].data(), corpus.blocks[k].size()) != 0) {
      std::fprintf(stderr, "round trip failed on block %zu\n", k);
      std::exit(1);
    }
    decoded += corpus.blocks[k].size();
  }
  // The two builds of the decoder take turns, pass by pass, so that both meet the same load.
  double seconds = 0;
  double portableSeconds = 0;
  bool all_decoded = true;
  // Adds the time of one pass over the coded blocks to `*total`. The results are gathered in
  // `all_decoded` and looked at after the last pass, so a failure neither shortens a pass nor adds
  // output to it.
  auto pass = [&](auto decoder, double* total) {
    const auto passStart = Clock::now();
    for (size_t k = 0; k < corpus.blocks.size(); ++k) {
      if (coded[k].empty()) continue;
      all_decoded &= decoder(out.data(), static_cast<int32_t>(corpus.blocks[k].size()), coded[k].data(),
                             coded[k].size());
    }
    *total += Clock::now() - passStart;
  };
  for (int r = 0; r < repeat; ++r) {
    pass(qx::Lz77Decompress, &seconds);
    pass(qx::Lz77DecompressPortable, &portableSeconds);
  }
  if (!all_decoded) std::exit(1);
  // These sums do not go through Seconds, so the same floor against a zero time is applied here.
  figures.decompressMBs = MBs(decoded, repeat, std::max(seconds, 1e-6));
  figures.portableMBs = MBs(decoded, repeat, std::max(portableSeconds, 1e-6));
  return figures;
}

// Both streams are set up once, outside the timing, and reset for each block. Every block is thus
// a zlib stream of its own, with no history from the block before, as with the other codecs.
Figures MeasureZlib(const Corpus& corpus, int repeat, int level) {
  // Zeroed fields matter: null allocator pointers make zlib use its default allocator, and
  // inflateInit also reads the input fields.
  z_stream deflater{};
  z_stream inflater{};
  deflateInit(&deflater, level);
  inflateInit(&inflater);
  std::vector<std::vector<uint8_t>> coded(corpus.blocks.size());
  // compressBound covers the worst case for a full block, so a single deflate call with Z_FINISH
  // has room to complete.
  std::vector<uint8_t> scratch(compressBound(qx::kMaxBlockSize));
  size_t stored = 0;
  auto start = Clock::now();
  for (size_t k = 0; k < corpus.blocks.size(); ++k) {
    const auto& block = corpus.blocks[k];
    // Keeps the level and the allocated memory but clears total_out, which is read below as the
    // size of this block alone.
    deflateReset(&deflater);
    deflater.next_in = const_cast<Bytef*>(block.data());
    deflater.avail_in = static_cast<uInt>(block.size());
    deflater.next_out = scratch.data();
    deflater.avail_out = static_cast<uInt>(scratch.size());
    deflate(&deflater, Z_FINISH);
    coded[k].assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(deflater.total_out));
    // A block that grew counts at its plain length, the same rule MeasureOurs applies. It is still
    // kept in coded form and decoded in the timed passes.
    stored += std::min<size_t>(deflater.total_out, block.size());
  }
  Figures figures;
  figures.compressMBs = MBs(corpus.bytes, 1, Seconds(start));
  figures.ratio = static_cast<double>(stored) / static_cast<double>(corpus.bytes);

  std::vector<uint8_t> out(qx::kMaxBlockSize);
  start = Clock::now();
  for (int r = 0; r < repeat; ++r) {
    for (size_t k = 0; k < corpus.blocks.size(); ++k) {
      inflateReset(&inflater);
      inflater.next_in = coded[k].data();
      inflater.avail_in = static_cast<uInt>(coded[k].size());
      inflater.next_out = out.data();
      inflater.avail_out = static_cast<uInt>(out.size());
      // Z_STREAM_END means the whole stream was decoded and its Adler-32 check value matched, so
      // no comparison with the block is made. That check is part of the time measured.
      if (inflate(&inflater, Z_FINISH) != Z_STREAM_END) {
        std::fprintf(stderr, "zlib round trip failed\n");
        std::exit(1);
      }
    }
  }
  figures.decompressMBs = MBs(corpus.bytes, repeat, Seconds(start));
  deflateEnd(&deflater);
  inflateEnd(&inflater);
  return figures;
}

Figures MeasureLz4(const Corpus& corpus, int repeat) {
  std::vector<std::vector<uint8_t>> coded(corpus.blocks.size());
  // With this much room LZ4_compress_default is guaranteed to succeed, so `size` is positive when
  // it is used as a length below.
  std::vector<uint8_t> scratch(static_cast<size_t>(LZ4_compressBound(qx::kMaxBlockSize)));
  size_t stored = 0;
  auto start = Clock::now();
  for (size_t k = 0; k < corpus.blocks.size(); ++k) {
    const auto& block = corpus.blocks[k];
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                          reinterpret_cast<char*>(scratch.data()),
                                          static_cast<int>(block.size()), static_cast<int>(scratch.size()));
    coded[k].assign(scratch.begin(), scratch.begin() + size);
    stored += std::min<size_t>(static_cast<size_t>(size), block.size());
  }
  Figures figures;
  figures.compressMBs = MBs(corpus.bytes, 1, Seconds(start));
  figures.ratio = static_cast<double>(stored) / static_cast<double>(corpus.bytes);

  std::vector<uint8_t> out(qx::kMaxBlockSize);
  start = Clock::now();
  for (int r = 0; r < repeat; ++r) {
    for (size_t k = 0; k < corpus.blocks.size(); ++k) {
      LZ4_decompress_safe(reinterpret_cast<const char*>(coded[k].data()), reinterpret_cast<char*>(out.data()),
                          static_cast<int>(coded[k].size()), static_cast<int>(out.size()));
    }
  }
  figures.decompressMBs = MBs(corpus.bytes, repeat, Seconds(start));
  return figures;
}

// Measures every codec on the same corpus, one after another, before printing any row, since the
// closing lines divide the figures of one codec by those of another.
void Report(const Corpus& corpus, int repeat) {
  // An empty corpus would make the ratios divide by zero. Returning normally lets main go on to
  // the next corpus.
  if (corpus.blocks.empty()) {
    std::printf("%s: no files found\n\n", corpus.name.c_str());
    return;
  }
  // The workspaces are created once, outside the timed spans, and the lambdas reuse them by
  // reference for every block.
  qx::Lz77EncoderWorkspace greedyWorkspace;
  qx::Lz77OptimalWorkspace optimalWorkspace;
  const Figures ours = MeasureOurs(corpus, repeat, [&](const uint8_t* source, int32_t length, uint8_t* out) {
    return qx::Lz77Compress(source, length, out, greedyWorkspace);
  });
  const Figures best = MeasureOurs(corpus, repeat, [&](const uint8_t* source, int32_t length, uint8_t* out) {
    return qx::Lz77CompressOptimal(source, length, out, optimalWorkspace);
  });
  const Figures zlib = MeasureZlib(corpus, repeat, 6);
  const Figures zlib9 = MeasureZlib(corpus, repeat, 9);
  const Figures lz4 = MeasureLz4(corpus, repeat);
  std::printf("%s: %zu files, %zu blocks, %.1f MB\n", corpus.name.c_str(), corpus.files, corpus.blocks.size(),
              static_cast<double>(corpus.bytes) / 1e6);
  std::printf("  %-12s %12s %14s %8s\n", "codec", "compress", "decompress", "ratio");
  auto row = [](const char* name, const Figures& f) {
    std::printf("  %-12s %7.1f MB/s %9.1f MB/s %7.1f%%\n", name, f.compressMBs, f.decompressMBs,
                100 * f.ratio);
  };
  row("qx LZ77", ours);
  // The portable decoder reads the same coded blocks as the row above, so it has no compression
  // speed or ratio of its own.
  std::printf("  %-12s %12s %9.1f MB/s\n", "qx portable", "", ours.portableMBs);
  row("qx --best", best);
  row("zlib -6", zlib);
  row("zlib -9", zlib9);
  row("LZ4", lz4);
  // Ratios of 0.40 for --best and 0.42 for the greedy encoder print as 4.76 % smaller. In the
  // speed figures a value above 1 means --best is faster.
  std::printf("  --best/qx:   %.2f %% smaller, compress x%.3f, decompress x%.2f\n",
              100 * (1 - best.ratio / ours.ratio), best.compressMBs / ours.compressMBs,
              best.decompressMBs / ours.decompressMBs);
  std::printf("  --best/zlib -9: compress x%.2f, decompress x%.2f, size x%.3f\n",
              best.compressMBs / zlib9.compressMBs, best.decompressMBs / zlib9.decompressMBs,
              best.ratio / zlib9.ratio);
  // Here a size factor below 1 means our output is the smaller, while a speed factor above 1 means
  // our codec is the faster.
  std::printf("  qx/zlib: compress x%.2f, decompress x%.2f, size x%.3f\n",
              ours.compressMBs / zlib.compressMBs, ours.decompressMBs / zlib.decompressMBs,
              ours.ratio / zlib.ratio);
  std::printf("  qx/LZ4:  compress x%.2f, decompress x%.2f, size x%.3f\n\n",
              ours.compressMBs / lz4.compressMBs, ours.decompressMBs / lz4.decompressMBs,
              ours.ratio / lz4.ratio);
}

}  // namespace

// All arguments are read before any corpus is loaded, because LoadCorpus takes `blocksPerFile`
// from the global variable; the order of options and folders therefore does not matter.
int main(int argc, char** argv) {
  size_t megabytes = 24;
  int repeat = 5;
  std::vector<std::string> dirs;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--mb" && k + 1 < argc) {
      megabytes = std::strtoul(argv[++k], nullptr, 10);
    } else if (arg == "--blocks-per-file" && k + 1 < argc) {
      blocksPerFile = std::strtoul(argv[++k], nullptr, 10);
    } else if (arg == "--repeat" && k + 1 < argc) {
      // At least one pass is needed: with none, the decompression speeds would be 0 and Report
      // would divide by them.
      repeat = std::max(1, std::atoi(argv[++k]));
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: qx_codec_bench [--mb N] [--repeat N] [--blocks-per-file N] [DIR...]\n");
      return 0;
    } else {
      dirs.push_back(arg);
    }
  }
  // Decimal megabytes, the unit MBs reports in: the default of 24 is 24,000,000 bytes.
  const size_t limit = megabytes * 1000 * 1000;
  std::printf(
      "Processor time; decompress figures are the mean of %d passes; MB/s count uncompressed bytes.\n\n",
      repeat);
  // Folders on the command line replace both default corpora and are reported together as one.
  if (!dirs.empty()) {
    Report(LoadCorpus("given folders", dirs, limit), repeat);
    return 0;
  }
  // The limit holds for each corpus separately, so a default run may measure about twice the --mb
  // value.
  Report(LoadCorpus("Linux executables (/usr/bin)", {"/usr/bin"}, limit), repeat);
  // The order of this list has no effect, as LoadCorpus sorts the paths: files under
  // /usr/i686-w64-mingw32 come before those under /usr/lib, and /usr/x86_64-w64-mingw32 comes
  // last. A small limit may be used up before the later folders are reached.
  Report(LoadCorpus(
             "Windows DLLs (wine, MinGW)",
             {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", "/usr/lib/i386-linux-gnu/wine/i386-windows",
              "/usr/lib/wine", "/usr/x86_64-w64-mingw32/lib", "/usr/i686-w64-mingw32/lib",
              "/usr/lib/gcc/x86_64-w64-mingw32", "/usr/lib/gcc/i686-w64-mingw32"},
             limit),
         repeat);
  return 0;
}
