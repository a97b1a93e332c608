#pragma once
// What a format tool's output line means to the person who asked for the
// format. The tools speak about themselves (their version, a greeting, that
// they were told to go on with an image file); such lines are dropped, and
// the ones that carry a fact are said in the program's own words.

#include <optional>
#include <string>
#include <string_view>

namespace nullvane::fmifs {

// The line to show for `toolLine`; nullopt when there is nothing to show.
// Lines not known here are shown as the tool printed them.
std::optional<std::string> plainToolLine(std::string_view toolLine);

}  // namespace nullvane::fmifs
