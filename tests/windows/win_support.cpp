/*
 * Converts paths to and from UTF-8, finds programs beside the running executable, and changes an
 * environment variable for the life of a ScopedEnvW, which saves the old value first.
 */
#include "tests/windows/win_support.h"

#include <windows.h>

#include <vector>

namespace quillfold::wintest {
namespace fs = std::filesystem;

std::string Utf8(const fs::path& path) { return Narrow(path.wstring()); }

fs::path FromUtf8(const std::string& utf8) { return fs::path(Widen(utf8)); }

fs::path BinDir() {
  std::vector<wchar_t> buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return fs::path(std::wstring(buffer.data(), n)).parent_path();
}

std::string ApackExe() { return Utf8(BinDir() / "apack.exe"); }

std::string WideApackExe() { return Utf8(BinDir() / "wide_apack.exe"); }

namespace {

std::optional<std::wstring> EnvValue(const std::wstring& name) {
  // The sizing call counts the NUL, the second does not: C:\Temp gives 8, then 7. A variable set
  // to nothing gives 1, then 0, and so stays distinct from an unset one.
  const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name.c_str(), value.data(), n);
  value.resize(got);
  return value;
}

void SetEnv(const std::wstring& name, const std::optional<std::wstring>& value) {
  // A null value deletes the variable, so one that was unset before ends up unset again.
  SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}

}  // namespace

ScopedEnvW::ScopedEnvW(std::wstring name, const std::optional<std::wstring>& value)
    : name_(std::move(name)), old_(EnvValue(name_)) {
  SetEnv(name_, value);
}

ScopedEnvW::~ScopedEnvW() { SetEnv(name_, old_); }

}  // namespace quillfold::wintest
