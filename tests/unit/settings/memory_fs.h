// A file service held in memory, for tests that run many loads and saves: each file is a
// byte string, renames replace in one step, syncs do nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace qx::testing {

class MemoryFileSystem : public platform::FileSystem {
 public:
  // Public so that tests can plant files and look at what is left. Reading with operator[] adds an
  // empty entry for a missing path, which a later count of the files would include.
  std::map<std::string, std::vector<uint8_t>> files;

  bool FileExists(const std::string& path) override { return files.count(path) > 0; }

  platform::Status ReadFile(const std::string& path, std::vector<uint8_t>* contents) override {
    // Looked up with find, so a failed read does not create the file.
    auto found = files.find(path);
    if (found == files.end()) return platform::Status::NotFound(path);
    *contents = found->second;
    return platform::Status::Ok();
  }

  platform::Status NewWritableFile(const std::string& path,
                                   std::unique_ptr<platform::WritableFile>* file) override {
    // The file exists and is empty from here on, before the first Append; what it held before is
    // gone.
    files[path].clear();
    *file = std::make_unique<File>(this, path);
    return platform::Status::Ok();
  }

  platform::Status RenameFile(const std::string& from, const std::string& to) override {
    auto found = files.find(from);
    if (found == files.end()) return platform::Status::NotFound(from);
    // The contents are taken out and the old entry erased before the new one is written, so
    // renaming a file to itself keeps its contents.
    std::vector<uint8_t> contents = std::move(found->second);
    files.erase(found);
    files[to] = std::move(contents);
    return platform::Status::Ok();
  }

  platform::Status RemoveFile(const std::string& path) override {
    return files.erase(path) > 0 ? platform::Status::Ok() : platform::Status::NotFound(path);
  }

  platform::Status CopyFileMode(const std::string&, const std::string&) override {
    return platform::Status::Ok();
  }
  platform::Status SyncParentDirectory(const std::string&) override { return platform::Status::Ok(); }

 private:
  // Holds a plain pointer to the file system, which must outlive the open file.
  class File : public platform::WritableFile {
   public:
    File(MemoryFileSystem* fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    platform::Status Append(const void* data, size_t size) override {
      if (closed_) return platform::Status::IoError(path_ + ": closed");
      const uint8_t* bytes = static_cast<const uint8_t*>(data);
      // Appended bytes are visible in the map at once, without Sync or Close. The entry is found
      // by path each time.
      fs_->files[path_].insert(fs_->files[path_].end(), bytes, bytes + size);
      return platform::Status::Ok();
    }
    platform::Status Sync() override { return platform::Status::Ok(); }
    platform::Status Close() override {
      closed_ = true;
      return platform::Status::Ok();
    }

   private:
    MemoryFileSystem* fs_;
    std::string path_;
    bool closed_ = false;
  };
};

}  // namespace qx::testing
