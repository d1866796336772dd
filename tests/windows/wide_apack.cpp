// A stand-in for apack that reads its command line as UTF-16, so it works on
// work files whose paths leave the ANSI code page. Used only by the Windows
// tests. It is run as
//   wide_apack SOURCE PACKED
// and does what QF_WIDE_APACK says (default "copy"):
//   copy      PACKED = the test compressor's copy-mode stream of SOURCE
//   exit:N    copies, then exits with status N (decimal, or hex with 0x:
//             0xC0000005 is the status of a process ended by an access violation)
//   sleep:MS  waits MS milliseconds, then copies
//   fault     writes through a null pointer: an access violation nothing handles
//   hang      holds PACKED open, unshared, until it is ended (so a test can
//             tell by deleting PACKED that the process is gone)
// When QF_WIDE_APACK_LOG names a file, each run appends its command line, as
// Windows handed it over, in UTF-8, and a line feed. When QF_WIDE_APACK_CONSOLE
// names a file, each run appends what console it was given: "window" (a
// console with a window of its own), "console" (one without a window) or
// "none", and a line feed.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/copy_mode.h"

namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t value[1024] = {};
  const DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

std::string Utf8(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), text.data(), n, nullptr,
                        nullptr);
  }
  return text;
}

bool ReadAll(const wchar_t* path, std::vector<char>& data) {
  FILE* in = _wfopen(path, L"rb");
  if (in == nullptr) return false;
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), in)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(in);
  return true;
}

bool Copy(const wchar_t* source, const wchar_t* packed) {
  std::vector<char> raw;
  if (!ReadAll(source, raw)) return false;
  const std::vector<char> out = quillfold::testing::CopyModeStreamOf(raw);
  FILE* file = _wfopen(packed, L"wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main() {
  const wchar_t* const command_line = GetCommandLineW();
  if (const std::wstring log = Env(L"QF_WIDE_APACK_LOG"); !log.empty()) {
    if (FILE* file = _wfopen(log.c_str(), L"ab"); file != nullptr) {
      std::fprintf(file, "%s\n", Utf8(command_line).c_str());
      std::fclose(file);
    }
  }
  if (const std::wstring log = Env(L"QF_WIDE_APACK_CONSOLE"); !log.empty()) {
    if (FILE* file = _wfopen(log.c_str(), L"ab"); file != nullptr) {
      // A process attached to no console reads code page 0 for it.
      const char* console = GetConsoleWindow() != nullptr ? "window" : GetConsoleCP() != 0 ? "console" : "none";
      std::fprintf(file, "%s\n", console);
      std::fclose(file);
    }
  }
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(command_line, &argc);
  if (argv == nullptr || argc != 3) return 2;

  std::wstring mode = Env(L"QF_WIDE_APACK");
  std::wstring arg;
  if (const auto colon = mode.find(L':'); colon != std::wstring::npos) {
    arg = mode.substr(colon + 1);
    mode.resize(colon);
  }
  if (mode == L"hang") {
    const HANDLE held = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
    for (;;) Sleep(1000);
  }
  if (mode == L"fault") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (mode == L"sleep") Sleep(static_cast<DWORD>(std::stoul(arg)));
  if (!Copy(argv[1], argv[2])) return 1;
  return mode == L"exit" ? static_cast<int>(std::stoul(arg, nullptr, 0)) : 0;
}
