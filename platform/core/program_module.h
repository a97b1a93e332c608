#pragma once
// The parts of the program that bring Qt with them (the udisks2 client, the
// PDF writer) are modules of their own, loaded only by a command that needs
// one, so that every other command starts and ends without Qt's libraries.
//
// A module is opened by file name, which the dynamic linker looks up through
// the run path of the object that asks: the program's for the programs, the
// format library's own for the format library (both name our private
// library folder, or the build folders). It stays loaded for the life of the
// process: Qt leaves threads and global objects behind that must not lose
// their code under them.

#include <cstddef>
#include <string>

namespace nullvane {

// The module's handle, or nullptr with `error` saying, for the user, which
// part of Nullvane (`part`, e.g. "the udisks2 client") could not be loaded
// and the dynamic linker's reason.
void* openProgramModule(const char* fileName, const char* part, std::string* error);

// The entry point `name` of a module opened above, or nullptr with `error`
// saying that the file is not the module this program expects.
void* programModuleEntry(void* module, const char* fileName, const char* name, const char* part, std::string* error);

// Text from a module's C entry point: `text` cut to fit a buffer of `size`
// bytes, always terminated.
void copyModuleText(const std::string& text, char* buffer, size_t size);

}  // namespace nullvane
