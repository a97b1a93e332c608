#pragma once
// How persisted options turn into text and back. Every option is a string
// value in the hive; these rules decide what a stored text means, whatever
// a user or an older version left there. No widgets here, so the rules can
// be checked on their own.

#include <QSize>
#include <QString>

#include <array>
#include <optional>

namespace nullvane::options {

// Leading and trailing blanks and control characters (U+0000..U+001F,
// U+007F..U+009F) removed; everything between them kept as it is.
QString trimmedOptionText(const QString& text);

// A decimal integer with an optional sign that fits 32 bits; any other
// text (empty, hex, blanks inside, overflow) reads as 0.
int parseOptionInteger(const QString& text);
// The same rule, but tells "not a number" apart from 0.
std::optional<int> parseOptionIntegerStrict(const QString& text);

// "True" / "False" regardless of ASCII case; anything else has no meaning.
std::optional<bool> parseOptionBoolean(const QString& text);
QString booleanOptionText(bool value);

// List-index rule of the radio groups: a negative index selects nothing
// (-1), an index past the last item selects the last item. A list without
// items selects nothing.
int clampListIndex(int index, int count);

// "NormPos" on a 800 x 600 screen -> "NormPos(800x600)".
QString sizedValueName(const QString& name, QSize screenSize);

// Four integers separated by commas, as the placement values are stored.
using FourIntegers = std::array<int, 4>;
QString formatFourIntegers(const FourIntegers& values);
// Each field that is missing or not a decimal keeps the fallback's value.
FourIntegers parseFourIntegers(const QString& text, const FourIntegers& fallback);

// The window's show state as stored under "ShowCmd".
enum class ShowState { Normal, Minimized, Maximized };
ShowState showStateFromShowCmd(int showCmd);
int showCmdFor(ShowState state);

// Upper-cases the ASCII letters a..z only; every other character stays.
QString asciiUpper(const QString& text);

}  // namespace nullvane::options
