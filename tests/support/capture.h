// Captures what the process writes to standard output (the log) during a scope.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture and returns what was written.
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

  // Ends the capture and returns the lines written.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string all = Take();
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(all.substr(start, nl - start));
    }
    if (start < all.size()) out.push_back(all.substr(start));
    return out;
  }

 private:
  bool taken_ = false;
};

}  // namespace testsupport
