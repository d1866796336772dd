// Helpers of the Windows tests: UTF-8 names of wide paths, the programs in
// the build's bin folder, and environment changes made through the wide API
// (so values outside the ANSI code page survive).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/utf16.h"

namespace quillfold::wintest {

using utf16::Narrow;
using utf16::Widen;

// `path` as the UTF-8 text the program holds paths in.
std::string Utf8(const std::filesystem::path& path);
std::filesystem::path FromUtf8(const std::string& utf8);

// The folder this test program runs from: bin/, beside apack.exe.
std::filesystem::path BinDir();
std::string ApackExe();
std::string WideApackExe();

// Sets (nullopt: removes) a variable of the process environment, which child
// processes inherit, for the life of the object.
class ScopedEnvW {
 public:
  ScopedEnvW(std::wstring name, const std::optional<std::wstring>& value);
  ~ScopedEnvW();
  ScopedEnvW(const ScopedEnvW&) = delete;
  ScopedEnvW& operator=(const ScopedEnvW&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

}  // namespace quillfold::wintest
