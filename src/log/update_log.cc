#include "log/update_log.h"

#include <cstdio>
#include <memory>

#include "platform/civil_date.h"

namespace qx {
namespace {

constexpr size_t kLongestValue = 200;

// Printable ASCII only, no quotes or backslashes, cut to a sane length.
std::string Clean(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (clean.size() == kLongestValue) break;
    const unsigned char byte = static_cast<unsigned char>(c);
    clean.push_back(byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' ? c : '?');
  }
  return clean;
}

void AddField(std::string* line, const char* name, const std::string& value) {
  if (value.empty()) return;
  const std::string clean = Clean(value);
  // A space or '=' would blur where a field ends. Clean has already replaced quotes, so the added
  // pair needs no escaping.
  const bool quote = clean.find(' ') != std::string::npos || clean.find('=') != std::string::npos;
  *line += std::string(" ") + name + "=" + (quote ? "\"" + clean + "\"" : clean);
}

std::string UtcTime(int64_t unixSeconds) {
  int64_t days = unixSeconds / 86400;
  int64_t seconds = unixSeconds % 86400;
  // Division rounds toward zero, so a time before 1970 needs a borrow: -1 gives day 0, second -1,
  // which becomes day -1, 23:59:59.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  platform::CivilFromDays(days, &year, &month, &day);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(year), month,
                day, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  return text;
}

}  // namespace

std::string FormatLogLine(const LogEntry& entry, int64_t unixSeconds) {
  std::string line = UtcTime(unixSeconds);
  AddField(&line, "step", entry.step);
  AddField(&line, "outcome", entry.outcome);
  if (entry.httpStatus != 0) AddField(&line, "status", std::to_string(entry.httpStatus));
  AddField(&line, "code", entry.errorCode);
  AddField(&line, "request_id", entry.requestId);
  if (entry.bytes >= 0) AddField(&line, "bytes", std::to_string(entry.bytes));
  if (entry.seconds >= 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", entry.seconds);
    AddField(&line, "seconds", seconds);
  }
  AddField(&line, "region", entry.region);
  if (entry.attempt > 0) AddField(&line, "attempt", std::to_string(entry.attempt));
  AddField(&line, "detail", entry.detail);
  return line;
}

UpdateLog::UpdateLog(platform::Env& env, std::string path, uint64_t limit)
    : env_(env), fs_(env.Files()), path_(std::move(path)), limit_(limit) {}

void UpdateLog::Write(const LogEntry& entry) {
  const std::string line = FormatLogLine(entry, env_.UnixSeconds()) + "\n";
  std::lock_guard<std::mutex> hold(lock_);
  uint64_t size = 0;
  if (fs_.GetFileSize(path_, &size).ok() && size + line.size() > limit_) {
    fs_.RenameFile(path_, path_ + ".1");
  }
  std::unique_ptr<platform::WritableFile> file;
  if (!fs_.NewAppendableFile(path_, &file, &size).ok()) return;
  file->Append(line.data(), line.size());
  file->Close();
}

}  // namespace qx
