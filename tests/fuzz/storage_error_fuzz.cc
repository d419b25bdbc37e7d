// The storage answers' error body and the store's reading of a request date, on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http_date_parse.h"
#include "storage/error_body.h"
#include "storage/http_date.h"

using qx::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> fields;
  if (qx::ParseErrorBody(text, &fields)) {
    for (const auto& field : fields) Require(!field.first.empty());
  }

  int64_t seconds = 0;
  if (qx::store::ParseHttpDate(text, &seconds)) {
    // A date that parses is written back to a date that parses to the same time.
    int64_t again = 0;
    Require(qx::store::ParseHttpDate(qx::FormatHttpDate(seconds), &again));
    Require(again == seconds);
  }
  return 0;
}
