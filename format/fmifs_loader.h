#pragma once
// Loading the format library: one attempt, remembered. The attempt marks
// itself made, opens the library by name and resolves "Chkdsk" and
// "FormatEx"; it succeeds only when all three work, and later calls answer
// with the remembered outcome without trying again. An attempt that opened
// the library releases it when the loader ends (for the process's loader:
// when the program ends).

#include <string>

#include "platform/fmifs/fmifs.h"

namespace nullvane {

// The dynamic linker's three calls, so the loading rules can be exercised
// against a scripted library.
class DynamicLinker {
 public:
  virtual ~DynamicLinker() = default;
  DynamicLinker() = default;
  DynamicLinker(const DynamicLinker&) = delete;
  DynamicLinker& operator=(const DynamicLinker&) = delete;

  virtual void* open(const std::string& file) = 0;                      // nullptr when it fails
  virtual void* symbol(void* handle, const std::string& name) = 0;      // nullptr when missing
  virtual void close(void* handle) = 0;
};

// dlopen/dlsym/dlclose. The file name is found through the program's run
// path (set for every program linked with nullvane_format).
DynamicLinker& systemDynamicLinker();

class FmifsLoader {
 public:
  FmifsLoader(DynamicLinker& linker, std::string fileName);
  ~FmifsLoader();
  FmifsLoader(const FmifsLoader&) = delete;
  FmifsLoader& operator=(const FmifsLoader&) = delete;

  bool load();
  bool attempted() const { return attempted_; }
  FormatExProc formatEx() const { return formatEx_; }
  ChkdskProc chkdsk() const { return chkdsk_; }
  // nullptr when the library has no "FormatExTarget".
  FormatExTargetProc formatExTarget() const { return formatExTarget_; }

 private:
  DynamicLinker& linker_;
  std::string fileName_;
  bool attempted_ = false;
  bool loaded_ = false;
  void* handle_ = nullptr;
  FormatExProc formatEx_ = nullptr;
  ChkdskProc chkdsk_ = nullptr;
  FormatExTargetProc formatExTarget_ = nullptr;
};

// The process's one loader of libnullvane_fmifs.so.
FmifsLoader& processFmifsLoader();

}  // namespace nullvane
