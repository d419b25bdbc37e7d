#include "manifest.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/decimal.h"
#include "settings/version.h"

namespace qx::server {
namespace {

constexpr size_t kManifestLimit = 64 * 1024;

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value) {
  return platform::ParseDecimal(text, limit, value);
}

}  // namespace

bool ReadManifestText(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open it";
    return false;
  }
  std::string bytes(kManifestLimit + 1, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kManifestLimit) {
    *error = "larger than " + std::to_string(kManifestLimit) + " bytes";
    return false;
  }
  *text = std::move(bytes);
  return true;
}

void CheckManifest(const std::string& path, std::string* last_seen, OfferBoard* offers) {
  std::string text;
  std::string error;
  if (!ReadManifestText(path, &text, &error)) {
    if (last_seen->empty() || (*last_seen)[0] != '\0') {
      std::fprintf(stderr, "qxserver: the manifest %s: %s; the offer stays as it was\n", path.c_str(),
                   error.c_str());
      *last_seen = std::string(1, '\0');  // a text no manifest has: a later readable file counts as a change
    }
    return;
  }
  if (text == *last_seen) return;
  *last_seen = text;
  Offer offer;
  if (!ParseManifest(text, &offer, &error)) {
    std::fprintf(stderr, "qxserver: the manifest %s is not taken: %s; the offer stays as it was\n",
                 path.c_str(), error.c_str());
    return;
  }
  offers->Set(offer);
  std::printf("%s\n", OfferSummary(offer).c_str());
  std::fflush(stdout);
}

bool ParseVersion(const std::string& text, Offer* offer) {
  uint64_t parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find('.', start) : text.size();
    if (end == std::string::npos) return false;
    if (!ParseUnsigned(text.substr(start, end - start), UINT32_MAX, &parts[i])) return false;
    start = end + 1;
  }
  offer->major = static_cast<uint32_t>(parts[0]);
  offer->minor = static_cast<uint32_t>(parts[1]);
  offer->build = static_cast<uint32_t>(parts[2]);
  return true;
}

bool ParseManifest(const std::string& text, Offer* offer, std::string* error) {
  std::string ignored;
  std::string& why = error ? *error : ignored;
  Offer parsed;
  bool have_version = false;
  bool have_size = false;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::string at = "line " + std::to_string(number) + ": ";
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      why = at + "expected KEY = VALUE, got '" + line + "'";
      return false;
    }
    std::string key = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    if (key == "version") {
      if (!ParseVersion(value, &parsed)) {
        why = at + "version wants MAJOR.MINOR.BUILD, got '" + value + "'";
        return false;
      }
      have_version = true;
    } else if (key == "size_bytes") {
      if (!ParseUnsigned(value, UINT64_MAX / 1000, &parsed.sizeBytes)) {
        why = at + "size_bytes wants a number of bytes, got '" + value + "'";
        return false;
      }
      have_size = true;
    } else if (key == "rollout_percent") {
      if (!ParseRolloutPercent(value, &parsed.rollout.basisPoints)) {
        why = at + "rollout_percent wants a number from 0 to 100 (at most two decimals), got '" + value + "'";
        return false;
      }
    } else if (key == "rollout_seed") {
      parsed.rollout.seed = value;
    } else if (key == "paused") {
      if (value != "true" && value != "false") {
        why = at + "paused wants true or false, got '" + value + "'";
        return false;
      }
      parsed.rollout.paused = value == "true";
    } else {
      why = at + "unknown key '" + key + "'";
      return false;
    }
  }
  if (!have_version || !have_size) {
    why = have_version ? "size_bytes is missing" : "version is missing";
    return false;
  }
  *offer = parsed;
  return true;
}

std::string OfferSummary(const Offer& offer) {
  std::string text = "offer " + VersionText(Version{offer.major, offer.minor, offer.build}) + ", " +
                     std::to_string(offer.sizeBytes) + " bytes, ";
  if (offer.rollout.paused) return text + "paused: offered to nobody";
  text += "to " + RolloutPercentText(offer.rollout.basisPoints) + " of machines";
  if (!offer.rollout.seed.empty()) text += " (seed '" + offer.rollout.seed + "')";
  return text;
}

}  // namespace qx::server
