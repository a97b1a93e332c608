/*
 * Converts option values between their stored text and the types the program works with. Unusable
 * text is never an error: the strict readers return no value, parseOptionInteger turns that into
 * 0, and parseFourIntegers keeps the caller's fallback field by field. Case is compared and
 * changed for ASCII letters only, so the results do not depend on the locale.
 */
#include "ui/core/option_text.h"

#include <QStringList>

#include <charconv>
#include <limits>

#include "platform/core/ascii_case.h"

namespace nullvane::options {
namespace {

bool isBlankOrControl(QChar c) {
  const char16_t u = c.unicode();
  // 0x20 is the blank itself. U+00A0, the no-break space, lies just past the second range and is
  // kept.
  return u <= 0x20 || (u >= 0x7F && u <= 0x9F);
}

bool asciiEqualsIgnoringCase(const QString& text, const char* word) {
  qsizetype i = 0;
  for (; word[i] != '\0'; ++i) {
    // A text that is only the start of the word fails here: "Tru" runs out at i = 3.
    if (i >= text.size()) return false;
    if (nullvane::asciiUpper(text.at(i).unicode()) != nullvane::asciiUpper(static_cast<char16_t>(static_cast<unsigned char>(word[i])))) {
      return false;
    }
  }
  // A longer text fails here: "True1" matches the whole word but leaves i at 4 of 5.
  return i == text.size();
}

}  // namespace

QString trimmedOptionText(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isBlankOrControl(text.at(begin))) ++begin;
  while (end > begin && isBlankOrControl(text.at(end - 1))) --end;
  return text.mid(begin, end - begin);
}

std::optional<int> parseOptionIntegerStrict(const QString& text) {
  // Only ASCII digits count; QString::toInt would also take blanks around
  // the number and a locale's digits.
  if (text.isEmpty()) return std::nullopt;
  for (QChar c : text) {
    if (c.unicode() > 0x7F) return std::nullopt;
  }
  // Each character is ASCII by now, so each becomes exactly one byte and none is replaced.
  const QByteArray ascii = text.toLatin1();
  const char* first = ascii.constData();
  const char* last = first + ascii.size();
  if (*first == '+') {
    ++first;  // from_chars takes '-' but not '+', and a sign only once
    // Without the sign test "+-5" would be read as -5.
    if (first == last || *first == '-' || *first == '+') return std::nullopt;
  }
  int value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value, 10);
  // ec reports a text without digits or a value beyond int, such as 2147483648; ptr stops short of
  // the end at trailing text, as in "12a".
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  return value;
}

int parseOptionInteger(const QString& text) { return parseOptionIntegerStrict(text).value_or(0); }

std::optional<bool> parseOptionBoolean(const QString& text) {
  if (asciiEqualsIgnoringCase(text, "True")) return true;
  if (asciiEqualsIgnoringCase(text, "False")) return false;
  return std::nullopt;
}

QString booleanOptionText(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

int clampListIndex(int index, int count) {
  if (index < 0 || count <= 0) return -1;
  // With 6 items, index 9 becomes 5 and index 5 stays.
  return index >= count ? count - 1 : index;
}

QString sizedValueName(const QString& name, QSize screenSize) {
  return QStringLiteral("%1(%2x%3)").arg(name).arg(screenSize.width()).arg(screenSize.height());
}

QString formatFourIntegers(const FourIntegers& values) {
  return QStringLiteral("%1,%2,%3,%4").arg(values[0]).arg(values[1]).arg(values[2]).arg(values[3]);
}

FourIntegers parseFourIntegers(const QString& text, const FourIntegers& fallback) {
  FourIntegers result = fallback;
  const QStringList fields = text.split(QLatin1Char(','));
  for (qsizetype i = 0; i < fields.size() && i < 4; ++i) {
    // "10, 20,x" over the fallback 1,2,3,4 gives 10,20,3,4: blanks around a field are trimmed, the
    // unreadable third and the absent fourth keep the fallback.
    if (auto v = parseOptionIntegerStrict(trimmedOptionText(fields.at(i)))) {
      result[static_cast<size_t>(i)] = *v;
    }
  }
  return result;
}

ShowState showStateFromShowCmd(int showCmd) {
  switch (showCmd) {
    case 2:  // SW_SHOWMINIMIZED
    case 6:  // SW_MINIMIZE
    case 7:  // SW_SHOWMINNOACTIVE
      return ShowState::Minimized;
    case 3:  // SW_SHOWMAXIMIZED
      return ShowState::Maximized;
    default:  // 1, 5, 9 and anything unknown
      return ShowState::Normal;
  }
}

// Not an exact inverse of showStateFromShowCmd: a stored 6 or 7 reads as Minimized and is written
// back as 2.
int showCmdFor(ShowState state) {
  switch (state) {
    case ShowState::Minimized: return 2;
    case ShowState::Maximized: return 3;
    case ShowState::Normal: break;
  }
  return 1;
}

QString asciiUpper(const QString& text) {
  QString result = text;
  for (QChar& c : result) c = QChar(nullvane::asciiUpper(c.unicode()));
  return result;
}

}  // namespace nullvane::options
