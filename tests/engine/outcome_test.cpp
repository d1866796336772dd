// Each file's outcome rendered: the log's lines in today's words and order
// for every kind, of a pack and of an unpack, and the counts of a batch.
#include "engine/outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillfold::testing {
namespace {

using Kind = Outcome::Kind;
using Action = Outcome::Action;
using Lines = std::vector<std::string>;

const Diagnostic kMapperWarning{Severity::kWarning, "mapper-unsupported", "Warning: Mapper 5 is unsupported!"};
const Diagnostic kNotInesReason{Severity::kError, "not-ines", "Rom does not begin with NES: it is not an iNES ROM."};
const Diagnostic kDiffersReason{Severity::kError, "output-differs",
                                "b_u.nes exists and differs from the unpacked ROM: it was left as it is."};

Outcome MadeOutcome(Kind kind, Action action, std::vector<Diagnostic> diagnostics, std::int64_t out = 0) {
  return {.kind = kind,
          .action = action,
          .input = action == Action::kPack ? "/r/a.nes" : "/r/b_k.nes",
          .output = action == Action::kPack ? "/r/a_k.nes" : "b_u.nes",
          .bytes_in = 100,
          .bytes_out = out,
          .verified = kind == Kind::kPacked && action == Action::kPack,
          .diagnostics = std::move(diagnostics)};
}

TEST(OutcomeLines, EachKindInTheWordsOfTheLog) {
  struct Case {
    const char* what;
    Outcome outcome;
    bool say_verified;
    Lines lines;
  };
  const Case cases[] = {
      {"packed",
       MadeOutcome(Kind::kPacked, Action::kPack, {kMapperWarning}, 40),
       false,
       {kMapperWarning.text, "Compressed NES file /r/a_k.nes down to 40 bytes."}},
      {"packed and verified",
       MadeOutcome(Kind::kPacked, Action::kPack, {}, 40),
       true,
       {"Compressed NES file /r/a_k.nes down to 40 bytes.", "Verified /r/a_k.nes"}},
      {"refused",
       MadeOutcome(Kind::kRefused, Action::kPack, {kNotInesReason}),
       true,
       {kNotInesReason.text, "Unable to pack /r/a.nes"}},
      {"failed, warned first",
       MadeOutcome(Kind::kFailed, Action::kPack, {kMapperWarning, kNotInesReason}),
       false,
       {kMapperWarning.text, kNotInesReason.text, "Unable to pack /r/a.nes"}},
      {"stopped", MadeOutcome(Kind::kStopped, Action::kPack, {}), false, {"Stopped before /r/a.nes was packed."}},
      {"skipped", MadeOutcome(Kind::kSkipped, Action::kPack, {}), false, {}},
      {"unreadable",
       MadeOutcome(Kind::kUnreadable, Action::kPack,
                   {{Severity::kError, "folder-unreadable", "Unable to read the folder /r/x: Permission denied"}}),
       false,
       {"Unable to read the folder /r/x: Permission denied"}},
      {"unpacked",
       MadeOutcome(Kind::kPacked, Action::kUnpack, {}, 300),
       false,
       {"Unpacked /r/b_k.nes into b_u.nes (300 bytes)."}},
      {"unpack refused",
       MadeOutcome(Kind::kRefused, Action::kUnpack, {kDiffersReason}),
       false,
       {"Unable to unpack /r/b_k.nes: " + kDiffersReason.text}},
      {"unpack stopped before it began",
       MadeOutcome(Kind::kStopped, Action::kUnpack, {}),
       false,
       {"Stopped before /r/b_k.nes was unpacked."}},
      {"unpack stopped with a reason",
       MadeOutcome(Kind::kStopped, Action::kUnpack, {kDiffersReason}),
       false,
       {"Unable to unpack /r/b_k.nes: " + kDiffersReason.text}},
  };
  for (const Case& c : cases) EXPECT_EQ(LogLines(c.outcome, c.say_verified), c.lines) << c.what;

  Outcome unnamed = MadeOutcome(Kind::kRefused, Action::kPack, {});
  unnamed.input.clear();
  EXPECT_EQ(LogLines(unnamed), Lines{"Unable to pack \"\""});
}

TEST(OutcomeLines, WarningsAndTheReasonComeFromTheDiagnostics) {
  const Outcome failed = MadeOutcome(Kind::kFailed, Action::kPack, {kMapperWarning, kNotInesReason, kMapperWarning});
  EXPECT_EQ(Warnings(failed), (Lines{kMapperWarning.text, kMapperWarning.text}));
  EXPECT_EQ(Reason(failed), kNotInesReason.text);
  EXPECT_EQ(Reason(MadeOutcome(Kind::kPacked, Action::kPack, {kMapperWarning}, 40)), "");
  EXPECT_EQ(Reason(MadeOutcome(Kind::kRefused, Action::kPack, {})), "");
}

TEST(OutcomeLines, TheCountsAndTheSummaryAreTheOutcomesCounted) {
  BatchProgress progress;
  progress.total = 4;
  for (const Outcome& outcome :
       {MadeOutcome(Kind::kPacked, Action::kPack, {}, 40), MadeOutcome(Kind::kPacked, Action::kPack, {}, 50),
        MadeOutcome(Kind::kRefused, Action::kPack, {kNotInesReason}), MadeOutcome(Kind::kFailed, Action::kPack, {}),
        MadeOutcome(Kind::kSkipped, Action::kPack, {}), MadeOutcome(Kind::kUnreadable, Action::kPack, {})}) {
    progress.Count(outcome);
  }
  EXPECT_EQ(progress.done, 4u);
  EXPECT_EQ(SummaryLine(progress),
            "2 packed, 2 refused, 1 skipped (already packed), 1 unreadable, 200 bytes before, 90 bytes after.");
  progress.Count(MadeOutcome(Kind::kStopped, Action::kUnpack, {}));
  EXPECT_EQ(SummaryLine(progress, true),
            "2 unpacked, 2 refused, 1 skipped (already packed), 1 stopped, 1 unreadable, 200 bytes before, 90 bytes "
            "after.");
}

}  // namespace
}  // namespace quillfold::testing
