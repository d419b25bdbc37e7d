// qxpack: the publisher's package tool. Builds a package from a host executable, unpacks it,
// shows its blocks, makes a delta from an older release, makes a signing key pair, signs a
// package, delta or updater for its object key and verifies a signature; makes a whole release
// and uploads it.
//
// Exit codes: 0 success, 1 the operation failed (bad input file, refused signature, I/O error),
// 2 the command line is wrong.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/lz77.h"
#include "codec/package_file.h"
#include "delta/differ.h"
#include "delta/format.h"
#include "delta/patch.h"
#include "object_keys.h"
#include "package/signature.h"
#include "platform/base64.h"
#include "platform/fs.h"
#include "platform/signing.h"
#include "platform/terminal.h"
#include "progress_bar.h"
#include "release.h"
#include "settings/deployment_settings.h"
#include "updater_file.h"
#include "upload.h"

namespace qx::tools {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Packages are read by the updater with 32-bit signed sizes.
constexpr size_t kMaxPackageInput = 0x7FFF0000;
// The updater keeps the object key in a 64-byte text with its terminating zero.
constexpr size_t kMaxObjectKeyLength = 63;
// Below this size one thread codes the whole input in well under a second.
constexpr size_t kParallelThreshold = 16 * static_cast<size_t>(kMaxBlockSize);
// The optimal parse codes about a quarter as fast: from two blocks on, every core.
constexpr size_t kParallelThresholdBest = 2 * static_cast<size_t>(kMaxBlockSize);

// Prints the message and returns the failure code, so a command can end with return Fail(...).
// Errors in the command line go through UsageError instead.
int Fail(const std::string& message) {
  std::fprintf(stderr, "qxpack: %s\n", message.c_str());
  return kExitFailure;
}

// On failure the reason is left in error and nothing is printed; the caller decides how to report
// it. A missing file gets its own wording because it usually means a mistyped path.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
  const platform::Status status = platform::DefaultFileSystem()->ReadFile(path, data);
  if (status.ok()) return true;
  *error = status.IsNotFound() ? "no such file: " + path : "cannot read " + path + ": " + status.message();
  return false;
}

// The counterpart of ReadWholeFile. The commands call it last, after their checks have passed, so
// a refused input produces no output file.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data, std::string* error) {
  const platform::Status status =
      platform::WriteFileAtomically(*platform::DefaultFileSystem(), path, data.data(), data.size());
  if (status.ok()) return true;
  *error = "cannot write " + path + ": " + status.message();
  return false;
}

// Tests the error stream, not standard output, so redirecting a command's output to a file or a
// script leaves this answer unchanged.
bool ShowProgress() { return platform::IsTerminal(platform::StandardStream::kError); }

// One decimal place: 1 of 4 gives "25.0%". A whole of zero gives "0.0%" instead of dividing by
// zero, which Info needs when no block was found.
std::string Percent(size_t part, size_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%",
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// Accepts 1 to 63 bytes without control characters. For a delta, callers pass only the package
// part of the key, because ".from-" and 64 hex digits alone take 70 bytes and would exceed the
// limit.
bool CheckObjectKey(const std::string& key, std::string* error) {
  if (key.empty()) {
    *error = "the object key is empty";
    return false;
  }
  // The size counts bytes, so a character outside ASCII uses up more than one of the 63.
  if (key.size() > kMaxObjectKeyLength) {
    *error =
        "the object key is longer than the updater's " + std::to_string(kMaxObjectKeyLength) + " characters";
    return false;
  }
  // The cast matters where char is signed: without it, bytes from 0x80 up would be negative,
  // compare below 0x20 and be refused as control characters.
  if (std::any_of(key.begin(), key.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    *error = "the object key holds control characters";
    return false;
  }
  return true;
}

// A delta's key is its package's key, ".from-" and the SHA-256 of the executable it was made
// from, which must be the one its header names.
bool CheckDeltaObjectKey(const std::string& key, const DeltaHeader& header, std::string* error) {
  std::string packageKey;
  // The split comes first because the later steps depend on it: packageKey is what the length
  // check looks at, and the digest comparison below counts on a key that ends in 64 hex digits.
  if (!SplitDeltaObjectKey(key, &packageKey)) {
    *error = "a delta's object key is the package key followed by .from-<SHA-256 of the old executable>";
    return false;
  }
  if (!CheckObjectKey(packageKey, error)) return false;
  ReleaseVersion version;
  if (!CheckReleaseObjectKey(key, ReleaseObjectKind::kDelta, &version, error)) return false;
  // The header may keep only the front of the old digest, so only that part can be compared. Each
  // byte is two hex digits: with 16 bytes kept, the first 32 of the key's last 64 characters must
  // match.
  const std::string kept = DigestHex(header.oldDigest).substr(0, 2 * header.OldDigestKept());
  if (key.compare(key.size() - 64, kept.size(), kept) != 0) {
    *error = "the object key names another old executable than the delta was made from (" + kept + ")";
    return false;
  }
  return true;
}

// Reads and checks a delta's header against the file's size.
bool ReadDelta(const std::vector<uint8_t>& delta, DeltaHeader* header, std::string* error) {
  // The error text names no file; both callers put the input path in front of it.
  MemoryBytes bytes(delta.data(), delta.size());
  const platform::Status read = ReadDeltaHeader(bytes, header);
  if (read.ok()) return true;
  *error = read.message();
  return false;
}

int Pack(const std::string& input, const std::string& output, unsigned threads, bool best) {
  std::vector<uint8_t> data;
  std::string error;
  if (!ReadWholeFile(input, &data, &error)) return Fail(error);
  // Refused here because an empty input has no blocks to code and no size to give a ratio of.
  if (data.empty()) return Fail(input + " is empty; there is nothing to pack");
  if (data.size() > kMaxPackageInput) return Fail(input + " is too large for a package (2 GiB at most)");

  // Zero means that the tool chooses; a count given by the user is taken as it is. With the
  // default parse, an input of 10 blocks runs on one thread, while with best the same input uses
  // every core. The max covers hardware_concurrency, which may return 0 when the number is
  // unknown.
  if (threads == 0) {
    const size_t threshold = best ? kParallelThresholdBest : kParallelThreshold;
    threads = data.size() >= threshold ? std::max(1u, std::thread::hardware_concurrency()) : 1;
  }
  std::vector<uint8_t> package;
  {
    // The inner scope ends the bar's life before anything else is printed, so its destructor has
    // run by the time the summary or an error appears.
    ProgressBar bar("packing", ShowProgress());
    package = BuildPackage(
        data.data(), data.size(), threads, [&](size_t done, size_t total) { bar.Update(done, total); },
        best ? BlockCoder::kOptimal : BlockCoder::kGreedy);
  }
  if (!WriteWholeFile(output, package, &error)) return Fail(error);
  // The block count is rounded up: an input one byte longer than a full block counts as two
  // blocks.
  std::printf("%s: %zu bytes in %zu blocks -> %s: %zu bytes (%s)\n", input.c_str(), data.size(),
              (data.size() + kMaxBlockSize - 1) / kMaxBlockSize, output.c_str(), package.size(),
              Percent(package.size(), data.size()).c_str());
  return 0;
}

// Reads both executables, settles the key, makes the delta and then applies it in memory. The
// output file is written only when the result equals the new executable byte for byte.
int Delta(const std::string& from, const std::string& to, const std::string& key, const std::string& output,
          unsigned threads, uint32_t formatVersion) {
  std::vector<uint8_t> oldData, newData;
  std::string error;
  if (!ReadWholeFile(from, &oldData, &error) || !ReadWholeFile(to, &newData, &error)) return Fail(error);
  if (newData.empty()) return Fail(to + " is empty; there is nothing to update to");
  // Both sizes are checked before the hashing and the matching, so an input that is too large
  // costs no long computation.
  if (oldData.size() > kLargestDeltaExecutable || newData.size() > kLargestDeltaExecutable)
    return Fail("an executable is too large for a delta (2 GiB at most)");
  const platform::Sha256Digest oldDigest = platform::Sha256(oldData.data(), oldData.size());
  // The package's key, or the delta's whole key (which must then name this old executable).
  std::string packageKey = key;
  // The key may come in either form. When it is already a delta key, the split leaves its package
  // part in packageKey, and rebuilding the full key from that part and this file's digest must
  // give back the same text. That catches a --from file that doesn't belong to the key.
  if (SplitDeltaObjectKey(key, &packageKey) && DeltaObjectKey(packageKey, oldDigest) != key)
    return Fail("the object key names another old executable than " + from);
  if (!CheckObjectKey(packageKey, &error)) return Fail(error);
  ReleaseVersion version;
  // Checked as a package key whichever form was given, since packageKey holds only the package
  // part from here on.
  if (!CheckReleaseObjectKey(packageKey, ReleaseObjectKind::kPackage, &version, &error)) return Fail(error);
  // Unlike Pack there is no size threshold: without a given count, even small inputs use every
  // core.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<uint8_t> delta;
  {
    ProgressBar bar("matching", ShowProgress());
    delta = MakeDelta(
        oldData.data(), oldData.size(), newData.data(), newData.size(), threads,
        [&](uint64_t done, uint64_t total) { bar.Update(done, total); }, formatVersion);
  }
  // Apply it as the updater will before handing it out.
  MemoryBytes deltaBytes(delta.data(), delta.size()), oldBytes(oldData.data(), oldData.size());
  // The offset in the new executable up to which the applied output has been compared.
  size_t at = 0;
  bool same = true;
  const platform::Status applied =
      ApplyDelta(deltaBytes, oldBytes, nullptr, [&](const uint8_t* data, size_t size) {
        // While same holds, at is no larger than the new size, so the subtraction can't wrap, and
        // the size test keeps memcmp inside newData. After a mismatch at still advances, but same
        // is then false and stops the expression before the subtraction.
        same = same && size <= newData.size() - at && std::memcmp(data, newData.data() + at, size) == 0;
        at += size;
        return same;
      });
  // The length is tested too, because a delta that yields only the beginning of the new executable
  // would match in every piece it delivers.
  if (!applied.ok() || at != newData.size()) return Fail("the new delta does not apply");
  if (!WriteWholeFile(output, delta, &error)) return Fail(error);
  // The summary to the error stream, the key alone to the output, for scripts to take.
  std::fprintf(stderr, "%s -> %s: %zu bytes (%s of %zu)\n", from.c_str(), output.c_str(), delta.size(),
               Percent(delta.size(), newData.size()).c_str(), newData.size());
  std::printf("%s\n", DeltaObjectKey(packageKey, oldDigest).c_str());
  return 0;
}

const char* DeltaCodingName(DeltaCoding coding) {
  // The switch has no default, so a compiler that checks enum switches can point out a new
  // enumerator that has no name here. The return below covers a value outside the enumerators.
  switch (coding) {
    case DeltaCoding::kEmpty:
      return "empty";
    case DeltaCoding::kBlocks:
      return "blocks";
    case DeltaCoding::kRange:
      return "range-coded";
    case DeltaCoding::kStored:
      return "stored";
  }
  return "unknown";
}

// Info calls this with bytes it has already read and recognised by their magic. Each stream is
// decoded, but the delta is not applied, since that would need the old executable.
int DeltaInfo(const std::string& input, const std::vector<uint8_t>& delta) {
  DeltaHeader header;
  std::string error;
  if (!ReadDelta(delta, &header, &error)) return Fail(input + ": " + error);
  std::printf("delta        %s\n", input.c_str());
  std::printf("size         %zu bytes\n", delta.size());
  // Prints only as many digits of the old digest as the header keeps, the same part that
  // CheckDeltaObjectKey compares. The new digest is printed in full.
  std::printf("from         %llu bytes, SHA-256 %s\n", static_cast<unsigned long long>(header.oldSize),
              DigestHex(header.oldDigest).substr(0, 2 * header.OldDigestKept()).c_str());
  std::printf("to           %llu bytes, SHA-256 %s\n", static_cast<unsigned long long>(header.newSize),
              DigestHex(header.newDigest).c_str());
  std::printf("ratio        %s of the new size\n", Percent(delta.size(), header.newSize).c_str());
  std::printf("format       version %u\n", static_cast<unsigned>(header.version));
  for (const DeltaStreamKind& kind : kDeltaStreamKinds) {
    // The member kind.size is a pointer to a member of the header, so this picks the sizes of the
    // stream that the loop has reached. A stream added to kDeltaStreamKinds is then listed and
    // decoded without a change here.
    const DeltaStreamSize& stream = header.*kind.size;
    std::printf("%-12s %llu bytes stored for %llu (%s)\n", kind.name,
                static_cast<unsigned long long>(stream.stored),
                static_cast<unsigned long long>(stream.decoded), DeltaCodingName(stream.coding));
    std::vector<uint8_t> decoded;
    // Decoded only for the verdict; the content is dropped. The line with the sizes is printed
    // before this, so a stream that fails is still shown with its numbers.
    if (!DecodeDeltaStream(delta.data(), delta.size(), header, kind, &decoded).ok())
      return Fail(input + ": the " + kind.name + " stream does not decode");
  }
  std::printf("decodes      yes\n");
  return 0;
}

int Unpack(const std::string& input, const std::string& output) {
  std::vector<uint8_t> package;
  std::string error;
  if (!ReadWholeFile(input, &package, &error)) return Fail(error);
  std::vector<PackageBlockInfo> blocks;
  // The layout check comes before decoding: it refuses a malformed package early and supplies the
  // number of blocks that the progress bar needs as its total.
  platform::Status result = CheckPackageLayout(package.data(), package.size(), &blocks);
  if (!result.ok()) return Fail(input + ": " + result.message());

  std::vector<uint8_t> data;
  {
    ProgressBar bar("unpacking", ShowProgress());
    size_t done = 0;
    // The decoder hands over its output in pieces, which are collected in memory in the order they
    // arrive. Each call counts as one block for the bar, and returning true asks for the next one.
    result = DecodePackage(package.data(), package.size(), [&](const uint8_t* block, size_t size) {
      data.insert(data.end(), block, block + size);
      bar.Update(++done, blocks.size());
      return true;
    });
  }
  // Nothing is written until the whole package has decoded, so a package that fails halfway leaves
  // no partial executable behind.
  if (!result.ok()) return Fail(input + ": " + result.message());
  if (!WriteWholeFile(output, data, &error)) return Fail(error);
  std::printf("%s: %zu blocks -> %s: %zu bytes\n", input.c_str(), blocks.size(), output.c_str(), data.size());
  return 0;
}

int Info(const std::string& input, bool listBlocks) {
  std::vector<uint8_t> package;
  std::string error;
  if (!ReadWholeFile(input, &package, &error)) return Fail(error);
  // The content decides, not the file name or an option. A delta goes to DeltaInfo, and everything
  // else is treated as a package.
  if (LooksLikeDelta(package.data(), package.size())) return DeltaInfo(input, package);
  std::vector<PackageBlockInfo> blocks;
  // The status is kept instead of returned at once. A package with a bad layout can then still
  // show the blocks that were collected, and the error follows after the table.
  const platform::Status layout = CheckPackageLayout(package.data(), package.size(), &blocks);
  // Only an empty package has nothing to show.
  if (package.empty()) return Fail(input + ": " + layout.message());

  size_t unpacked = 0;
  size_t raw = 0;
  // Adds up the sizes that the layout check reported; nothing is decoded for these totals. Blocks
  // that are not raw are the coded ones, hence the subtraction in the output below.
  for (const auto& block : blocks) {
    unpacked += block.uncompressedSize;
    raw += block.raw ? 1 : 0;
  }
  std::printf("package      %s\n", input.c_str());
  std::printf("size         %zu bytes\n", package.size());
  std::printf("blocks       %zu (%zu raw, %zu coded)\n", blocks.size(), raw, blocks.size() - raw);
  std::printf("unpacked     %zu bytes\n", unpacked);
  std::printf("ratio        %s of the unpacked size\n", Percent(package.size(), unpacked).c_str());
  if (listBlocks) {
    // The widths in this heading must stay equal to those of the row format below, or the columns
    // no longer line up.
    std::printf("\n%6s %12s %6s %9s %9s %8s\n", "block", "offset", "kind", "unpacked", "stored", "ratio");
    for (size_t k = 0; k < blocks.size(); ++k) {
      const auto& b = blocks[k];
      std::printf("%6zu %12zu %6s %9zu %9zu %8s\n", k, b.offset, b.raw ? "raw" : "coded", b.uncompressedSize,
                  b.storedSize, Percent(b.storedSize, b.uncompressedSize).c_str());
    }
  }
  // The postponed layout error. The command fails here even though it has printed totals, so a
  // script must look at the exit code and not at the presence of output.
  if (!layout.ok()) return Fail(input + ": " + layout.message());

  // A correct layout doesn't prove that the coded data can be decoded, so every block is run
  // through the decoder. The callback drops the data and always asks for more.
  const platform::Status decoded =
      DecodePackage(package.data(), package.size(), [](const uint8_t*, size_t) { return true; });
  if (!decoded.ok()) return Fail(input + ": " + decoded.message());
  std::printf("decodes      yes\n");
  return 0;
}

// The private key goes to the file, and only the public point comes back for printing.
int Keygen(const std::string& keyPath) {
  std::vector<uint8_t> point;
  const platform::Status status = platform::GenerateSigningKey(keyPath, &point);
  if (!status.ok()) return Fail(status.message());
  // The explanation goes to the error stream and the key alone to standard output, so a script can
  // capture the base64 text without having to cut it out of a sentence.
  std::fprintf(stderr,
               "qxpack: private key written to %s; keep it secret. The public key for update.ini "
               "([package] public_key) is:\n",
               keyPath.c_str());
  std::printf("%s\n", EncodeBase64(point.data(), point.size()).c_str());
  return 0;
}

// Works out what kind of object the file is, checks the key and the content by the rules of that
// kind, signs, and verifies the result before writing it. Checking first means that a damaged file
// or a key of the wrong form never gets a signature file.
int Sign(const std::string& keyPath, const std::string& objectKey, const std::string& input,
         const std::string& output) {
  std::string error;
  std::vector<uint8_t> package;
  if (!ReadWholeFile(input, &package, &error)) return Fail(error);
  ReleaseVersion version;
  // A delta by its magic; an updater by its key, and then its bytes must be an executable.
  const ReleaseObjectKind kind = LooksLikeDelta(package.data(), package.size()) ? ReleaseObjectKind::kDelta
                                 : NamesUpdater(objectKey)                      ? ReleaseObjectKind::kUpdater
                                                                                : ReleaseObjectKind::kPackage;
  // Runs for all three kinds and fills version, which the closing message prints.
  if (!CheckReleaseObjectKey(objectKey, kind, &version, &error)) return Fail(error);
  if (kind == ReleaseObjectKind::kDelta) {
    DeltaHeader header;
    // The header is needed for the key check that follows, because it says which old executable
    // the delta was made from.
    if (!ReadDelta(package, &header, &error)) return Fail(input + " is not a valid delta: " + error);
    if (!CheckDeltaObjectKey(objectKey, header, &error)) return Fail(error);
  } else if (kind == ReleaseObjectKind::kUpdater) {
    std::string executableKind;
    if (!CheckUpdaterExecutable(package, &executableKind, &error))
      return Fail(input + " is not an updater to ship: " + error);
  } else {
    // The length limit applies to the whole key here, since a package key has no suffix. For a
    // delta, CheckDeltaObjectKey applies it to the package part.
    if (!CheckObjectKey(objectKey, &error)) return Fail(error);
    std::vector<PackageBlockInfo> blocks;
    const platform::Status layout = CheckPackageLayout(package.data(), package.size(), &blocks);
    if (!layout.ok()) return Fail(input + " is not a valid package: " + layout.message());
  }

  // The message is built from the object key as well as the bytes, so the file must be stored
  // under exactly this key. Moving it to another key calls for a new signature.
  const std::vector<uint8_t> message = SignedPackageMessage(objectKey, package.data(), package.size());
  platform::EcdsaP256Signature signature{};
  platform::Status status = platform::SignEcdsaP256(keyPath, message.data(), message.size(), &signature);
  if (!status.ok()) return Fail(status.message());

  // Check the signature the way the updater will before handing it out.
  std::vector<uint8_t> point;
  // The public point is taken from the same private key file and encoded as base64, the form in
  // which update.ini holds it. The check below therefore takes the same kind of input as the
  // Verify command.
  status = platform::SigningKeyPublicPoint(keyPath, &point);
  if (!status.ok()) return Fail(status.message());
  if (!VerifyPackageSignature(EncodeBase64(point.data(), point.size()), objectKey, package.data(),
                              package.size(), signature.data(), signature.size())) {
    return Fail("the new signature does not verify");
  }
  // Only the raw bytes of the signature are written, without a header or a text encoding. Verify
  // expects exactly this form and tests the file's size first.
  if (!WriteWholeFile(output, std::vector<uint8_t>(signature.begin(), signature.end()), &error))
    return Fail(error);
  std::printf("%s signed for version %s, object key %s -> %s\n", input.c_str(), VersionText(version).c_str(),
              objectKey.c_str(), output.c_str());
  return 0;
}

int Verify(const std::string& publicKey, const std::string& objectKey, const std::string& input,
           const std::string& signaturePath) {
  std::vector<uint8_t> point;
  // An uncompressed P-256 point is the byte 0x04 followed by two coordinates of 32 bytes, 65 in
  // all. The size is tested before point[0], so an empty result is never indexed. The point serves
  // only this check; the verification below takes the base64 text itself.
  if (!DecodeBase64(publicKey, &point) || point.size() != 65 || point[0] != 0x04) {
    std::fprintf(stderr, "qxpack: the public key is not the base64 of a 65-byte uncompressed P-256 point\n");
    // The key is an argument of the command line, so a malformed one gives code 2, unlike an
    // unreadable file or a signature that doesn't match.
    return kExitUsage;
  }
  std::vector<uint8_t> package;
  std::vector<uint8_t> signature;
  std::string error;
  // When the first read fails the second is skipped, so error describes the file that failed
  // first.
  if (!ReadWholeFile(input, &package, &error) || !ReadWholeFile(signaturePath, &signature, &error))
    return Fail(error);
  // Tested separately so that a wrong file given as SIG is named as such, instead of being
  // reported as a signature that doesn't verify.
  if (signature.size() != kSignatureSize) {
    return Fail(signaturePath + " is not a signature (" + std::to_string(signature.size()) +
                " bytes, not 64)");
  }
  if (!VerifyPackageSignature(publicKey, objectKey, package.data(), package.size(), signature.data(),
                              signature.size())) {
    return Fail("signature does NOT verify: " + input + " under object key " + objectKey);
  }
  std::printf("signature OK: %s under object key %s\n", input.c_str(), objectKey.c_str());
  return 0;
}

// The options of an upload, taken by `upload` and by `release --upload`.
struct UploadCommandLine {
  // The parser keeps references to these members from AddTo until parsing has ended. An object
  // must therefore stay in place and alive during that time, which main ensures by holding it as a
  // local variable.
  UploadOptions options;
  // Collected as plain text during parsing. Finish splits the pairs into options.endpointFor, so
  // that map is empty until then.
  std::vector<std::string> bucketEndpoints;  // BUCKET=ENDPOINT
  // The provider as typed, with its default. Finish turns it into options.provider, which doesn't
  // follow this text before that.
  std::string provider = "oss";

  // Adds the options to `command`; with `needs`, each one requires that option (--upload).
  void AddTo(CLI::App* command, CLI::Option* needs) {
    // The options are gathered in a list so that the loop at the end can tie all of them to the
    // same flag. A new upload option belongs in this list, or it would be accepted without
    // --upload.
    std::vector<CLI::Option*> added = {
        command->add_option("--endpoint", options.endpoint,
                            "endpoint of every bucket ([http[s]://]host[:port])"),
        command->add_option("--bucket-endpoint", bucketEndpoints, "BUCKET=ENDPOINT for a bucket elsewhere"),
        command->add_option("--provider", provider, "how the store signs: oss or s3")->capture_default_str(),
        command->add_option("--region", options.region, "the S3 region a signature names")
            ->capture_default_str(),
        command->add_option("--access-key-id", options.accessKeyId, "the write key's id"),
        command->add_option("--access-key-secret-file", options.secretFile,
                            std::string("file whose first line is the write key's secret (else ") +
                                kWriteSecretVariable + ")"),
        command
            ->add_option("--part-bytes", options.partBytes,
                         "objects larger than this go in parts of this size")
            ->capture_default_str(),
        command
            ->add_option("--timeout", options.timeoutSeconds, "seconds without progress that end a request")
            ->capture_default_str()
            ->check(CLI::Range(1, 3600)),
    };
    // Null for the upload command, where the options stand on their own. For release, giving one
    // of them without --upload is a parse error, so it can't be silently ignored.
    if (needs != nullptr) {
      for (CLI::Option* option : added) option->needs(needs);
    }
  }

  // Completes the options from what was given; false with the reason when they do not make an
  // upload of `folder`.
  bool Finish(const std::string& folder, std::string* error) {
    // The folder is a parameter because its source differs: the argument of upload, or the output
    // folder of release.
    options.folder = folder;
    if (!qx::ParseStorageProvider(provider, &options.provider)) {
      *error = "--provider is oss or s3";
      return false;
    }
    for (const std::string& pair : bucketEndpoints) {
      // Splits at the first equals sign: "media=host:9000" gives the bucket "media" and the
      // endpoint "host:9000". An empty bucket name is refused here, while an empty endpoint is
      // passed on to CheckUploadOptions. When a bucket is given twice, the later pair wins.
      const size_t equals = pair.find('=');
      if (equals == std::string::npos || equals == 0) {
        *error = "--bucket-endpoint takes BUCKET=ENDPOINT";
        return false;
      }
      options.endpointFor[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    options.showProgress = ShowProgress();
    // Comes last because it needs the completed options, with the folder, the provider and the
    // endpoints filled in.
    return CheckUploadOptions(options, error);
  }
};

// Has the same message format as Fail but returns 2, for errors that the parser can't find itself,
// such as options that don't fit together.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "qxpack: %s\n", message.c_str());
  return kExitUsage;
}

// A release, then (with `upload`) its upload. The upload's options are checked first, so that a
// release meant to go out is not made in vain.
int ReleaseAndUpload(ReleaseOptions& release, UploadCommandLine* upload) {
  release.showProgress = ShowProgress();
  std::string error;
  // A null upload means that only the release was asked for. The upload takes release.output as
  // its folder, so it sends what RunRelease has just laid out.
  if (upload != nullptr && !upload->Finish(release.output, &error)) return UsageError(error);
  const int made = RunRelease(release);
  // A failed release returns its own code and nothing is uploaded, so an incomplete folder doesn't
  // reach the buckets.
  if (made != 0 || upload == nullptr) return made;
  std::printf("\nuploading %s\n", release.output.c_str());
  // Standard output may be buffered when it is redirected. Flushing puts this line ahead of
  // whatever the upload writes to the error stream.
  std::fflush(stdout);
  return RunUpload(upload->options);
}

}  // namespace
}  // namespace qx::tools

int main(int argc, char** argv) {
  using namespace qx::tools;
  CLI::App app{"qxpack: builds, inspects, signs and verifies update packages."};
  // Exactly one subcommand must be given; without one the parse fails, and the chain of tests at
  // the end never has to choose between two.
  app.require_subcommand(1);
  app.footer("Exit codes: 0 success, 1 the operation failed, 2 wrong command line.");

  // These variables are shared by the subcommands, and only the one that was parsed has set them.
  // Their meaning varies: output is the file to write for most commands, but for verify it is the
  // signature to read.
  std::string input;
  std::string output;
  std::string key;
  std::string objectKey;
  std::string publicKey;
  // Zero stands for no --threads, and Pack and Delta then choose the count themselves.
  unsigned threads = 0;
  bool summaryOnly = false;
  bool best = false;

  CLI::App* pack = app.add_subcommand("pack", "Build a package from a host executable.");
  pack->add_option("HOST", input, "host executable")->required();
  pack->add_option("OUT", output, "package file to write")->required();
  pack->add_option("--threads", threads, "coding threads (default: every core for large inputs)");
  pack->add_flag("--best", best,
                 "smallest package: the parse of fewest bits, several times slower; any updater decodes it");

  std::string from;
  std::string to;
  CLI::App* delta =
      app.add_subcommand("delta", "Make a delta that turns an older release's executable into the new one.");
  delta->add_option("--from", from, "the old host executable, as installed")->required();
  delta->add_option("--to", to, "the new host executable (the one the package holds)")->required();
  delta
      ->add_option("--object-key", objectKey,
                   "the new package's object key, e.g. qx/2/6.0.BIN; the delta's key adds "
                   ".from-<SHA-256 of the old executable>")
      ->required();
  delta->add_option("OUT", output, "delta file to write")->required();
  delta->add_option("--threads", threads, "coding threads (default: every core)");
  // Starts at the build's default, so Delta gets a valid version without the option. The range
  // check refuses other versions during parsing, before any file is read.
  uint32_t formatVersion = qx::kDeltaFormatVersion;
  delta
      ->add_option("--format-version", formatVersion,
                   "2 (default): range-coded streams; 1: for updaters that know only version 1")
      ->check(CLI::Range(qx::kDeltaFormatVersion1, qx::kDeltaFormatVersion2));

  CLI::App* unpack = app.add_subcommand("unpack", "Decode a package back into the executable.");
  unpack->add_option("PKG", input, "package file")->required();
  unpack->add_option("OUT", output, "executable to write")->required();

  CLI::App* info = app.add_subcommand(
      "info",
      "Show the blocks of a package, or the header and streams of a delta, and check that it decodes.");
  info->add_option("PKG", input, "package or delta file")->required();
  // Phrased the other way round from Info's parameter: the dispatch passes its negation as
  // listBlocks.
  info->add_flag("--summary", summaryOnly, "totals only, without the list of blocks");

  CLI::App* keygen =
      app.add_subcommand("keygen", "Make a signing key pair; print the public key for update.ini.");
  keygen->add_option("PRIVATE", key, "private key file to create (PEM); never replaced")->required();

  CLI::App* sign =
      app.add_subcommand("sign", "Sign a package or a delta for the object key it is stored under.");
  sign->add_option("--key", key, "private key file (PEM)")->required();
  sign->add_option("--object-key", objectKey,
                   "object key of the package (qx/2/6.0.BIN) or of the delta (as qxpack delta printed it)")
      ->required();
  sign->add_option("PKG", input, "package or delta file")->required();
  sign->add_option("OUT", output, "signature file to write (64 bytes)")->required();

  CLI::App* verify =
      app.add_subcommand("verify", "Check a package's or a delta's signature as the updater does.");
  verify->add_option("--public-key", publicKey, "public key, base64 (update.ini public_key)")->required();
  verify->add_option("--object-key", objectKey, "object key of the package or delta")->required();
  verify->add_option("PKG", input, "package or delta file")->required();
  verify->add_option("SIG", output, "signature file")->required();

  ReleaseOptions releaseOptions;
  // Filled before the option is bound to it, so these two buckets are the default. Giving --bucket
  // replaces the list and doesn't add to it.
  releaseOptions.buckets = {qx::DefaultDeploymentSettings().bucketCn,
                            qx::DefaultDeploymentSettings().bucketHk};
  bool fast = false;
  CLI::App* release = app.add_subcommand(
      "release",
      "Make a whole release: package, deltas from the last releases, the updater to ship (--updater), "
      "signatures, the objects laid out as the buckets hold them (OUT/BUCKET/KEY), the qxserver manifest "
      "and a summary; with --upload, then upload it.");
  release->add_option("--exe", releaseOptions.executable, "the new host executable")->required();
  release->add_option("--version", releaseOptions.version, "its version, MAJOR.MINOR.BUILD")->required();
  release->add_option("--key", releaseOptions.signingKey, "private key file (PEM)")->required();
  release
      ->add_option("--releases", releaseOptions.releases,
                   "folder of earlier releases, RELEASES/VERSION/<executable> as each was shipped; this one "
                   "is added")
      ->required();
  release->add_option("--out", releaseOptions.output, "folder for OUT/BUCKET/KEY, manifest.txt, summary.txt")
      ->required();
  release
      ->add_option("--deltas", releaseOptions.deltas, "deltas from this many of the latest earlier releases")
      ->capture_default_str();
  release->add_option("--bucket", releaseOptions.buckets,
                      "a bucket to lay the objects out for (default: both "
                      "of the build's buckets)");
  release->add_option("--rollout-percent", releaseOptions.rolloutPercent,
                      "offer it to this share of machines (manifest rollout_percent)");
  // Kept in its own variable because releaseOptions.best has the opposite sense. The dispatch sets
  // best from it after parsing, so a release without --fast uses the slower and smaller parse.
  release->add_flag("--fast", fast, "the reference encoder's parse instead of --best (larger, faster)");
  release->add_option("--threads", releaseOptions.threads, "coding threads (default: every core)");
  release->add_option("--updater", releaseOptions.updater,
                      "a new Update.exe to ship with the release, signed as <package key>.updater");
  bool uploadRelease = false;
  CLI::Option* uploadFlag =
      release->add_flag("--upload", uploadRelease,
                        "then upload it as qxpack upload does, with its options (which need --upload)");
  // Separate from uploadCommand below, so each subcommand binds its options to its own object and
  // starts from its own defaults.
  UploadCommandLine releaseUpload;
  // The flag is passed along so that every upload option of release requires --upload.
  releaseUpload.AddTo(release, uploadFlag);

  UploadCommandLine uploadCommand;
  std::string uploadFolder;
  CLI::App* upload = app.add_subcommand(
      "upload",
      std::string(
          "Put the objects of a release folder (FOLDER/BUCKET/KEY) into the buckets, signatures "
          "last, each checked after upload; run it again to resume. The write key's secret comes from "
          "--access-key-secret-file or ") +
          kWriteSecretVariable + ".");
  upload->add_option("FOLDER", uploadFolder, "the --out folder of qxpack release")
      ->required()
      ->check(CLI::ExistingDirectory);
  // No flag to depend on: here the upload options are the purpose of the command.
  uploadCommand.AddTo(upload, nullptr);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints. The parser's own exit code is dropped in favour of 2, the
    // only code this tool uses for a wrong command line.
    app.exit(e);
    return kExitUsage;
  }

  if (pack->parsed()) return Pack(input, output, threads, best);
  // Passes the key in objectKey. The variable key holds the path of a private key file and belongs
  // to keygen and sign.
  if (delta->parsed()) return Delta(from, to, objectKey, output, threads, formatVersion);
  if (unpack->parsed()) return Unpack(input, output);
  if (info->parsed()) return Info(input, !summaryOnly);
  if (keygen->parsed()) return Keygen(key);
  if (sign->parsed()) return Sign(key, objectKey, input, output);
  if (verify->parsed()) return Verify(publicKey, objectKey, input, output);
  if (release->parsed()) {
    releaseOptions.best = !fast;
    // The pointer is null without --upload, and that alone tells ReleaseAndUpload whether to go on
    // to the buckets.
    return ReleaseAndUpload(releaseOptions, uploadRelease ? &releaseUpload : nullptr);
  }
  if (upload->parsed()) {
    std::string error;
    // Options that don't make a valid upload end with code 2 before RunUpload is called, the same
    // treatment that release gives them.
    if (!uploadCommand.Finish(uploadFolder, &error)) return UsageError(error);
    return RunUpload(uploadCommand.options);
  }
  return kExitUsage;
}
