#pragma once
// The commands of nullvane-cli. Each returns the process's exit status:
// 0 success, 1 a failed job, 2 bad usage.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/arguments.h"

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
int commandAudit(const std::vector<std::string>& args);

// "E" / "E:" / "e:\" -> 'E'; 0 when the text names no letter.
char parseDriveArgument(const std::string& text);
// A drive named by its letter ("E", "E:", "e:\\") or by the path of an
// attached image file or of a listed block device, so a script need not
// guess a letter. 0 with `error` set when it names no listed drive.
char resolveDriveArgument(const std::string& text, std::string* error);
// Prints `message` as "nullvane-cli: message" on standard error.
void complain(const std::string& message);
// Where no answer to the wipe's question can be read (a script, a closed or
// empty standard input): ends the question's line, says nothing was
// changed and that --yes confirms without a prompt.
void complainNoAnswer();

struct ParsedArguments;
// Reads a command's arguments. nullopt when the command is already answered:
// `*exitCode` is then kExitOk after printing `help` for --help, or
// kExitUsage after complaining about an unknown option or a missing value.
std::optional<ParsedArguments> readCommandArguments(const std::vector<std::string>& args,
                                                    const std::set<std::string>& withValue,
                                                    const std::set<std::string>& flags, const char* help,
                                                    int* exitCode);

}  // namespace nullvane::cli
