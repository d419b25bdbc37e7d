// qxserver's incremental parser of the client stream on arbitrary bytes cut into arbitrary
// pieces: the messages it finds must not depend on how the stream was cut, it must always
// move on, and every Hello's profile becomes one JSON line of printable ASCII.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "link/wire.h"
#include "profile_json.h"

using qx::fuzz::Require;

namespace {

struct Message {
  qx::ClientStreamParser::Event event;
  std::vector<uint8_t> profile;
  bool operator==(const Message& other) const { return event == other.event && profile == other.profile; }
};

// Feeds `stream` in pieces whose sizes come from `cuts` (cycled). A cut of 0 feeds an empty
// piece, which must complete nothing, and then one byte.
std::vector<Message> Parse(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& cuts) {
  qx::ClientStreamParser parser;
  std::vector<Message> messages;
  size_t at = 0;
  for (size_t piece = 0; at < stream.size(); ++piece) {
    size_t want = cuts.empty() ? stream.size() : cuts[piece % cuts.size()];
    if (want == 0) {
      const uint8_t none = 0;
      size_t used = 99999;
      Require(parser.Next(&none, 0, &used) == qx::ClientStreamParser::Event::kNeedMore && used == 0);
      want = 1;
    }
    const size_t length = std::min(want, stream.size() - at);
    // Each piece in a buffer of its own size, so that a read past it is caught.
    const std::vector<uint8_t> chunk(stream.begin() + at, stream.begin() + at + length);
    size_t offset = 0;
    do {
      size_t used = 99999;
      const auto event = parser.Next(chunk.data() + offset, chunk.size() - offset, &used);
      Require(used <= chunk.size() - offset);
      offset += used;
      if (event == qx::ClientStreamParser::Event::kInvalid) {
        messages.push_back({event, {}});
        return messages;
      }
      if (event == qx::ClientStreamParser::Event::kNeedMore) {
        Require(offset == chunk.size());
        break;
      }
      Require(used > 0);
      Message message{event, {}};
      if (event == qx::ClientStreamParser::Event::kHello) {
        Require(parser.profile() != nullptr);
        message.profile.assign(parser.profile(), parser.profile() + qx::kMachineProfileSize);
      }
      messages.push_back(message);
    } while (offset < chunk.size());
    at += length;
  }
  return messages;
}

void CheckJsonLine(const std::vector<uint8_t>& profile) {
  const std::string line = qx::server::ProfileJsonLine("127.0.0.1:9910", 1700000000, profile.data(),
                                                       (profile[0] & 1) ? "2.6.0" : "");
  Require(!line.empty() && line.front() == '{' && line.back() == '}');
  for (char c : line) Require(c >= 0x20 && c < 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::fuzz::InputReader input(data, size);
  const size_t cutCount = input.Byte() % 8;
  std::vector<uint8_t> cuts;
  for (size_t k = 0; k < cutCount; ++k) cuts.push_back(input.Byte());
  const std::vector<uint8_t> stream(input.rest(), input.rest() + input.restSize());

  const std::vector<Message> whole = Parse(stream, {});
  Require(Parse(stream, cuts) == whole);
  for (const Message& message : whole) {
    if (message.event == qx::ClientStreamParser::Event::kHello) CheckJsonLine(message.profile);
  }
  return 0;
}
