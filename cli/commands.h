#pragma once
// The commands of nullvane-cli. Each returns the process's exit status:
// 0 success, 1 a failed job, 2 bad usage.

#include <string>
#include <vector>

namespace nullvane::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int commandDrives(const std::vector<std::string>& args);
int commandAttach(const std::vector<std::string>& args);
int commandDetach(const std::vector<std::string>& args);
int commandInfo(const std::vector<std::string>& args);
int commandWipe(const std::vector<std::string>& args);
int commandView(const std::vector<std::string>& args);

// "E" / "E:" / "e:\" -> 'E'; 0 when the text names no letter.
char parseDriveArgument(const std::string& text);
// Prints `message` as "nullvane-cli: message" on standard error.
void complain(const std::string& message);

}  // namespace nullvane::cli
