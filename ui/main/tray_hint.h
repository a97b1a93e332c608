#pragma once
// The tray icon's hint: the share of the progress bar that is done while a
// wipe fills the volume, else the program's name.

#include <QString>
#include <cstdint>

namespace nullvane {

// Nearest integer, halves to the even neighbour (12.5 -> 12, 37.5 -> 38).
int64_t roundHalfEven(double value);

// "<n>% completed." with n = position / maximum x 100 rounded half to even
// while `wipeRunning`, else "Nullvane". A maximum of 0 (nothing to measure
// against yet) reads "0% completed.".
// Once idle again after a wipe that said it left free space unerased
// (`lastWipeIncomplete`), the hint says so: a bare "Nullvane" would pass
// for a wipe that did all it should.
QString trayHintText(bool wipeRunning, int32_t position, int32_t maximum, bool lastWipeIncomplete = false);

}  // namespace nullvane
