#include "cli/run.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/json.h"
#include "cli/path_list.h"
#include "cli/status_line.h"
#include "cli/text.h"

namespace quillfold::cli {
namespace {

// What --quiet keeps of a file's lines: its warnings, and every line of a
// file that was not written. Each warning and reason starts with the name of
// its file ("FILE: Warning: Mapper 5 is unsupported!"), as the other lines
// of the file are left out; the result line names the file already.
std::vector<std::string> QuietLines(const Outcome& outcome) {
  using Kind = Outcome::Kind;
  if (outcome.kind == Kind::kSkipped) return {};
  const std::vector<std::string> logged = LogLines(outcome);
  if (outcome.kind == Kind::kUnreadable) return logged;  // each names its folder
  const bool written = outcome.kind == Kind::kPacked;
  const std::string name = outcome.input.empty() ? std::string("\"\"") : outcome.input;
  std::vector<std::string> lines;
  // An unpack's one line holds its reason.
  if (written || outcome.action == Outcome::Action::kPack) {
    for (const Diagnostic& diagnostic : outcome.diagnostics) {
      if (!written || diagnostic.severity == Severity::kWarning) lines.push_back(name + ": " + diagnostic.text);
    }
  }
  if (!written && !logged.empty()) lines.push_back(logged.back());
  return lines;
}

void WriteLogLine(std::ostream& out, const std::string& msg) {
  out << ShownInTerminal(msg) << '\n';
  out.flush();
}

// The hooks that write a batch to `console`: the log's lines in the order of
// the paths; with --quiet only what matters of each file's lines, with
// --json one object for each file; the status line meanwhile.
PackerHooks ConsoleHooks(const Options& options, const Console& console, StatusLine& status) {
  // Shows `msg` on `console.out`, the status line making way for it.
  const auto show = [&console, &status](const std::string& msg) {
    status.Clear();
    WriteLogLine(console.out, msg);
    status.Restore();
  };
  PackerHooks hooks{.trim = [trim = options.trim] { return trim; },
                    .on_progress = [&status](const BatchProgress& progress) { status.Show(progress); }};
  if (options.json) {
    // Lines that belong to no input go with the summary.
    const auto note = [&console, &status](const std::string& msg) {
      status.Clear();
      console.status << "quillfold-cli: " << ShownInTerminal(msg) << '\n' << std::flush;
    };
    hooks.on_file = [&console, &status, note](const Outcome& outcome) {
      if (outcome.kind == Outcome::Kind::kUnreadable) {
        for (const std::string& line : LogLines(outcome)) note(line);
        return;
      }
      status.Clear();
      console.out << JsonLine(outcome) << '\n' << std::flush;
      status.Restore();
    };
    hooks.on_note = [note](const Diagnostic& diagnostic) { note(diagnostic.text); };
  } else if (options.quiet) {
    hooks.on_file = [show](const Outcome& outcome) {
      for (const std::string& line : QuietLines(outcome)) show(line);
    };
    hooks.on_note = [show](const Diagnostic& note) { show(note.text); };
  } else {
    hooks.on_line = show;
  }
  return hooks;
}

}  // namespace

PackerOptions PackerOptionsFor(const Options& options, const std::atomic<bool>* cancel) {
  return {.apack = options.apack,
          .time_limit = std::chrono::seconds(options.time_limit),
          .jobs = options.jobs,
          .verify = !options.no_verify,
          .log_verified = options.verify,
          .unpack = options.unpack,
          .output_dir = options.output_dir,
          .force = options.force,
          .enter_program_dir = false,
          .stop = cancel};
}

std::optional<std::vector<std::string>> PathsToRun(const Options& options, const Console& console) {
  std::vector<std::string> paths = options.paths;
  // Every list given is read, in the order given, after the paths named.
  for (const std::string& list : options.files_from) {
    if (const std::string why = AddListedPaths(list, paths); !why.empty()) {
      console.status << "quillfold-cli: cannot read the list of files " << ShownInTerminal(list) << ": "
                     << ShownInTerminal(why) << '\n';
      return std::nullopt;
    }
  }
  return paths;
}

int RunBatch(const Options& options, const Console& console, const std::atomic<bool>* cancel) {
  const std::optional<std::vector<std::string>> paths = PathsToRun(options, console);
  if (!paths) return 2;
  StatusLine status(console.status, console.status_columns);
  Packer packer(PackerOptionsFor(options, cancel), ConsoleHooks(options, console, status));
  packer.AddFiles(*paths);
  status.Clear();

  const BatchProgress& done = packer.progress();
  console.status << "quillfold-cli: " << SummaryLine(done, options.unpack) << "\n" << std::flush;
  const bool interrupted = cancel != nullptr && cancel->load();
  return done.refused == 0 && done.stopped == 0 && done.unreadable == 0 && done.done == done.total && !interrupted
             ? 0
             : 1;
}

int RunBatch(const Options& options, std::ostream& out, const std::atomic<bool>* cancel) {
  return RunBatch(options, Console{.out = out, .status = std::cerr, .status_columns = {}}, cancel);
}

}  // namespace quillfold::cli
