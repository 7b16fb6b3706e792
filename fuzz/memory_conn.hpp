// An in-memory connection for the fuzz targets: its reads come from a fixed byte string with the end of
// input after it, as a plain socket that the peer has shut down gives them; its writes are kept in order.
// One thread only; reads throw ReadError only for a line longer than kMaxLineLength.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_lowlevel_types.hpp"

namespace tarnwick::fuzz {

class MemoryConn final : public ConnFunctionsBundle {
 public:
  explicit MemoryConn(std::string_view input) : input_(input) {}

  size_t connReadBlockAppend(std::string& out, size_t n) override {
    size_t take = std::min(n, input_.size() - pos_);
    out.append(input_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  // As a socket gives it: up to and with the LF; a last line without one gets "\n"; "" at the end.
  std::string connReadLine() override {
    size_t lf = input_.find('\n', pos_);
    size_t end = lf == std::string_view::npos ? input_.size() : lf + 1;
    if (end - pos_ > kMaxLineLength) throw ReadError("memory line too long", 0);
    std::string line(input_.substr(pos_, end - pos_));
    pos_ = end;
    if (lf == std::string_view::npos && !line.empty()) line += '\n';
    return line;
  }

  void connWrite(std::string_view bytes) override { writes_.emplace_back(bytes); }
  void connFlush() override {}

  std::string connGetContents() override {
    std::string rest(input_.substr(pos_));
    pos_ = input_.size();
    return rest;
  }

  void connClose() noexcept override {}

  size_t consumed() const { return pos_; }
  // Every connWrite so far, one entry each.
  const std::vector<std::string>& writes() const { return writes_; }

 private:
  std::string_view input_;
  size_t pos_ = 0;
  std::vector<std::string> writes_;
};

}  // namespace tarnwick::fuzz
