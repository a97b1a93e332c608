#pragma once
// Running the file-system tools: an argument vector, never a shell; LC_ALL=C so
// their messages are the English ones we parse; a process group of their own
// so a stop ends the tool and anything it started; and their output turned
// into lines and percentages as it arrives.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nullvane::fmifs {

struct ToolEvent {
  enum class Kind { Line, Percent };
  Kind kind = Kind::Line;
  std::string text;  // Line: one line, control characters inside turned into blanks
  int percent = 0;   // Percent: 0..100
};

// Splits a tool's output into lines. A line that uses backspaces to rewrite a
// percentage in place is a progress display; mkntfs draws one like this:
//
//   Initializing device with zeroes:   0%\b\b\b\b  1%\b\b\b\b  2% ... 100% - Done.\n
//
// Each percentage drawn becomes a Percent event (once per value), and the
// line as a terminal would show it at its end becomes a Line event. Blank
// lines produce nothing.
class OutputDecoder {
 public:
  void feed(std::string_view bytes, std::vector<ToolEvent>& events);
  // Whatever is left after the tool ended.
  void finish(std::vector<ToolEvent>& events);

 private:
  void endLine(std::vector<ToolEvent>& events);
  void percentAtEnd(std::vector<ToolEvent>& events);

  std::string line_;
  bool progressLine_ = false;
  int lastPercent_ = -1;
  bool pendingCr_ = false;
};

struct ToolRun {
  bool started = false;
  std::string startError;  // why it could not be started
  int exitStatus = -1;     // exit code, or 128 + signal number
  bool stopped = false;    // ended because `onEvent` asked to stop
};

// Runs `program` (an absolute path) with `args` (argv[1..]). `onEvent` sees
// each line and percentage; returning false stops the tool (SIGTERM to its
// process group, SIGKILL after two seconds). Returns when the tool has ended.
ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                const std::function<bool(const ToolEvent&)>& onEvent);

// The directories tools are taken from. Fixed system directories rather than
// $PATH: the library runs with the rights to overwrite disks, and a tool name
// must not be redirectable by whoever set up the environment.
const std::vector<std::string>& systemToolDirs();
// Absolute path of the first executable `name` in `dirs`, or empty.
std::string findTool(const std::string& name, const std::vector<std::string>& dirs);

}  // namespace nullvane::fmifs
