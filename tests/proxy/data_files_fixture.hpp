// A working directory for the data-file tests: a temp dir with cache/data/ and cache/files/ that the
// process works in while the object lives, and a fake upstream proxy (TARNWICK_USE_PROXY_SERVER points at
// it) that answers each absolute URL from a table and records the order of the requests.
//
// One object at a time per process (it changes the working directory and the environment).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/concurrency.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {

class DataFilesDir {
 public:
  DataFilesDir() : oldCwd_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir_.path() / "cache/data");
    std::filesystem::create_directories(dir_.path() / "cache/files");
    std::filesystem::current_path(dir_.path());
  }
  ~DataFilesDir() {
    std::error_code ignored;
    std::filesystem::current_path(oldCwd_, ignored);
  }
  DataFilesDir(const DataFilesDir&) = delete;
  DataFilesDir& operator=(const DataFilesDir&) = delete;

  void write(const std::string& relative, const std::string& text) const { dir_.write(relative, text); }
  std::string read(const std::string& relative) const { return dir_.read(relative); }
  bool exists(const std::string& relative) const { return std::filesystem::exists(dir_.path() / relative); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path oldCwd_;
};

// Answers every URL of the table with its answer and any other with 404 "not found".
class FakeUpstream {
 public:
  FakeUpstream() : proxyVar_("TARNWICK_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(server_.port())) {
    server_.onRequest([answers = answers_](const RecordedRequest& r) {
      std::map<std::string, Answer> table = answers->read();
      auto it = table.find(r.target);
      return it != table.end() ? it->second : Answer::text("not found", 404);
    });
  }

  void serve(const std::string& url, Answer answer) {
    answers_->modify([&](auto& table) { table.insert_or_assign(url, std::move(answer)); });
  }
  void serve(const std::string& url, const std::string& body) { serve(url, Answer::text(body)); }

  // The absolute URLs asked for, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> list;
    for (const RecordedRequest& r : server_.requests()) list.push_back(r.target);
    return list;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  TestServer server_;
  std::shared_ptr<Cell<std::map<std::string, Answer>>> answers_ =
      std::make_shared<Cell<std::map<std::string, Answer>>>();
  ScopedEnvVar proxyVar_;
};

}  // namespace tarnwick::test
