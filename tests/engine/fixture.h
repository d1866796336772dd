// A pack set up against the test compressor in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/batch.h"
#include "engine/log.h"
#include "engine/pack.h"
#include "runner/runner.h"
#include "tests/support/support.h"

namespace quillfold::testing {

// What a pack said, as the log gives it: its diagnostics' texts, in order.
inline std::vector<std::string> Said(const Outcome& outcome) {
  std::vector<std::string> texts;
  for (const Diagnostic& diagnostic : outcome.diagnostics) texts.push_back(diagnostic.text);
  return texts;
}

class PackTest : public ::testing::Test {
 protected:
  PackTest() {
    std::filesystem::create_directory(temp_dir());
    ResetRunner();
  }

  // Compressor behaviour for the rest of the test (see test_apack.cpp).
  void SetMode(const std::string& mode) { mode_.emplace("QF_TEST_APACK", mode); }

  // Records every compressor run in a log file.
  std::filesystem::path RecordRuns() {
    const std::filesystem::path log = std::filesystem::path(temp_dir()) / "runs.log";
    log_env_.emplace("QF_TEST_APACK_LOG", log.string());
    return log;
  }

  void ResetRunner(runner::RunnerOptions options = {}) {
    if (options.apack.empty()) options.apack = TestApackPath();
    if (options.temp_dir.empty()) options.temp_dir = temp_dir();
    context_.reset();
    runner_ = std::make_unique<runner::Runner>(std::move(options));
    context_ = std::make_unique<PackContext>(
        PackContext{*runner_, [this] { return trim_; }, {}});
  }

  // Writes `rom` as `name` in the scratch folder and returns its path.
  std::string PutRom(const Bytes& rom, const std::string& name = "game.nes") {
    const std::string path = scratch_ / name;
    WriteFile(path, rom);
    return path;
  }

  // Packs `in` into `out`, its diagnostics logged as a batch logs them
  // (without its result line); the size written, 0 for none.
  std::int32_t Pack(const std::string& in, const std::string& out) {
    last_ = PackFile(in, out, *context_);
    for (const Diagnostic& diagnostic : last_.diagnostics) log_.TextOut(diagnostic.text);
    return static_cast<std::int32_t>(last_.bytes_out);
  }

  std::string temp_dir() const { return scratch_ / "tmp"; }
  const std::vector<std::string>& lines() const { return log_.lines(); }

  ScratchDir scratch_;
  ActivityLog log_;
  bool trim_ = false;
  std::unique_ptr<runner::Runner> runner_;
  std::unique_ptr<PackContext> context_;
  Outcome last_;  // of the last Pack
  std::optional<ScopedEnv> mode_;
  std::optional<ScopedEnv> log_env_;
};

}  // namespace quillfold::testing
