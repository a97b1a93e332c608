#include "format/fmifs_loader.h"

#include <dlfcn.h>

namespace nullvane {

namespace {

class DlLinker final : public DynamicLinker {
 public:
  // RTLD_NODELETE: the library may leave threads of its own running after a
  // call (the D-Bus connection manager of its udisks2 client); unloading it,
  // and the Qt libraries it brought in, under those threads would crash.
  void* open(const std::string& file) override {
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
  void* symbol(void* handle, const std::string& name) override { return dlsym(handle, name.c_str()); }
  void close(void* handle) override { dlclose(handle); }
};

}  // namespace

DynamicLinker& systemDynamicLinker() {
  static DlLinker linker;
  return linker;
}

FmifsLoader::FmifsLoader(DynamicLinker& linker, std::string fileName)
    : linker_(linker), fileName_(std::move(fileName)) {}

FmifsLoader::~FmifsLoader() {
  if (handle_) linker_.close(handle_);
}

bool FmifsLoader::load() {
  if (attempted_) return loaded_;
  attempted_ = true;
  handle_ = linker_.open(fileName_);
  if (!handle_) return false;
  // dlsym hands back an object pointer; turning it into a function pointer is
  // what POSIX promises to work for it.
  void* chkdsk = linker_.symbol(handle_, kChkdskSymbol);
  void* formatEx = linker_.symbol(handle_, kFormatExSymbol);
  if (!chkdsk || !formatEx) return false;
  chkdsk_ = reinterpret_cast<ChkdskProc>(chkdsk);
  formatEx_ = reinterpret_cast<FormatExProc>(formatEx);
  // Not needed to load: a library without it formats only by root, and the
  // service then refuses a drive held open (it would be looked up again).
  formatExTarget_ = reinterpret_cast<FormatExTargetProc>(linker_.symbol(handle_, kFormatExTargetSymbol));
  loaded_ = true;
  return true;
}

FmifsLoader& processFmifsLoader() {
  // The dynamic linker is a function-local static too, created first and so
  // destroyed after the loader that still needs it.
  DynamicLinker& linker = systemDynamicLinker();
  static FmifsLoader loader(linker, kFmifsLibraryName);
  return loader;
}

}  // namespace nullvane
