// bench_win32_batch: a benchmark, not a test. Makes a folder of ROMs and packs
// it, side by side in one run, with quillfold-cli.exe and with one or more
// builds of the window (quillfold.exe, given the folder on its command line as
// Explorer's "Open with" does), and prints a table of the times. While each
// program runs it counts the console hosts (conhost.exe) that come and go and
// the compressors that were given a console window.
//
//   bench_win32_batch [--roms N] [--runs R] --cli PATH [--window LABEL=PATH]...
//
// The window's time runs from its start until every ROM's packed file is
// there; the CLI's until it has ended. Each program is timed R times, in
// turns, and the best time is the one compared. Run by bench/win32_batch/run.sh.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Program {
  std::string label;
  fs::path path;
  bool window = false;
  std::vector<double> seconds;
  std::size_t consoles = 0;  // console hosts seen over all its runs
  bool complete = true;      // every run packed every ROM
};

// A ROM of 2 PRG banks and 1 CHR unit, mapper 0: a run of zero bytes, then
// numbered lines of 6502-like text that name the ROM, so that runs, near and
// far matches and literals all occur and no two ROMs are alike.
std::string MakeRom(int number) {
  std::string rom = {'N', 'E', 'S', '\x1a', 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t size = 2 * 16384 + 8192;
  rom.append(2048, '\0');
  for (int line = 0; rom.size() < 16 + size; ++line) {
    rom += std::to_string(line) + ": LDA #$" + std::to_string(line % 256) + " STA $2000 JMP ($FFFC) ; rom " +
           std::to_string(number) + "\n";
  }
  rom.resize(16 + size);
  return rom;
}

std::size_t CountPacked(const fs::path& folder) {
  std::size_t count = 0;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder / L"*_k.nes").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    ++count;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return count;
}

void RemovePacked(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::wstring name = entry.path().filename().wstring();
    if (name.size() > 6 && name.compare(name.size() - 6, 6, L"_k.nes") == 0) fs::remove(entry.path());
  }
}

// Adds to `seen` the console hosts now running.
void NoteConsoleHosts(std::set<DWORD>& seen) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"conhost.exe") == 0) seen.insert(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
}

struct FormSearch {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK VisitWindow(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<FormSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t klass[64] = {};
  GetClassNameW(window, klass, 64);
  if (owner != search->pid || std::wstring(klass) != L"QuillfoldFrmMain") return TRUE;
  search->found = window;
  return FALSE;
}

HWND FindForm(DWORD pid) {
  FormSearch search{pid, nullptr};
  EnumWindows(&VisitWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// One run of `program` on `folder`; the seconds it took, or a negative value
// when it did not pack every ROM within the time allowed.
double RunOnce(Program& program, const fs::path& folder, std::size_t roms, std::set<DWORD>& consoles) {
  RemovePacked(folder);
  std::wstring line = L"\"" + program.path.wstring() + L"\" \"" + folder.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  HANDLE null_out = INVALID_HANDLE_VALUE;
  if (!program.window) {
    // The CLI's log goes nowhere, as it would to a file.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = null_out;
    startup.hStdError = null_out;
  }
  PROCESS_INFORMATION info{};
  const auto started = std::chrono::steady_clock::now();
  if (!CreateProcessW(program.path.c_str(), line.data(), nullptr, nullptr, program.window ? FALSE : TRUE, 0,
                      nullptr, folder.c_str(), &startup, &info)) {
    std::fprintf(stderr, "bench_win32_batch: cannot start %ls (error %lu)\n", program.path.c_str(), GetLastError());
    if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
    return -1;
  }
  CloseHandle(info.hThread);
  const auto give_up = started + std::chrono::minutes(10);
  double seconds = -1;
  for (;;) {
    NoteConsoleHosts(consoles);
    const bool ended = WaitForSingleObject(info.hProcess, 20) == WAIT_OBJECT_0;
    const auto now = std::chrono::steady_clock::now();
    if (program.window ? CountPacked(folder) >= roms : ended) {
      seconds = std::chrono::duration<double>(now - started).count();
      break;
    }
    if (ended || now > give_up) break;
  }
  if (program.window) {
    if (const HWND form = FindForm(info.dwProcessId); form != nullptr) PostMessageW(form, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(info.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 1);
  } else if (WaitForSingleObject(info.hProcess, 0) != WAIT_OBJECT_0) {
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, 30000);
  }
  DWORD status = 0;
  GetExitCodeProcess(info.hProcess, &status);
  CloseHandle(info.hProcess);
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
  if (const std::size_t packed = CountPacked(folder); packed < roms) {
    std::fprintf(stderr, "bench_win32_batch: %s packed %zu of %zu ROMs (exit status %lu)\n", program.label.c_str(),
                 packed, roms, status);
    seconds = -1;
  }
  return seconds;
}

std::string CpuName() {
  wchar_t name[256] = {};
  DWORD size = sizeof(name);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                   L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS) {
    return "unknown CPU";
  }
  std::string text;
  for (const wchar_t* c = name; *c != 0; ++c) text += *c < 0x80 ? static_cast<char>(*c) : '?';
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  return text;
}

int Usage() {
  std::fprintf(stderr, "usage: bench_win32_batch [--roms N] [--runs R] --cli PATH [--window LABEL=PATH]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t roms = 1000;
  int runs = 2;
  std::vector<Program> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--roms") {
      roms = std::stoul(value);
    } else if (arg == "--runs") {
      runs = std::max(1, std::stoi(value));
    } else if (arg == "--cli") {
      programs.insert(programs.begin(), Program{.label = "quillfold-cli.exe", .path = fs::u8path(value)});
    } else if (arg == "--window") {
      const std::size_t equals = value.find('=');
      if (equals == std::string::npos) return Usage();
      programs.push_back(Program{.label = "quillfold.exe (" + value.substr(0, equals) + ")",
                                 .path = fs::u8path(value.substr(equals + 1)),
                                 .window = true});
    } else {
      return Usage();
    }
  }
  if (programs.empty() || programs.front().window) return Usage();

  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  const fs::path folder = fs::path(temp) / ("quillfold-bench-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  for (std::size_t i = 0; i < roms; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "rom%04zu.nes", i);
    std::ofstream(folder / name, std::ios::binary) << MakeRom(static_cast<int>(i));
  }

  for (int run = 0; run < runs; ++run) {
    for (Program& program : programs) {
      std::set<DWORD> consoles;
      const double seconds = RunOnce(program, folder, roms, consoles);
      program.consoles += consoles.size();
      if (seconds < 0) {
        program.complete = false;
      } else {
        program.seconds.push_back(seconds);
      }
      std::fprintf(stderr, "run %d: %-28s %8.2f s, %zu console hosts\n", run + 1, program.label.c_str(), seconds,
                   consoles.size());
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  const auto best = [](const Program& p) {
    return p.seconds.empty() ? -1.0 : *std::min_element(p.seconds.begin(), p.seconds.end());
  };
  const double cli = best(programs.front());
  std::printf("%zu ROMs of %d bytes in one folder, best of %d runs; CPU: %s\n", roms,
              static_cast<int>(MakeRom(0).size()), runs, CpuName().c_str());
  std::printf("| program | best (s) | all runs (s) | vs CLI | console hosts seen |\n");
  std::printf("|---|---:|---|---:|---:|\n");
  int status = 0;
  for (const Program& program : programs) {
    std::string all;
    for (const double s : program.seconds) {
      char text[32];
      std::snprintf(text, sizeof(text), "%s%.2f", all.empty() ? "" : ", ", s);
      all += text;
    }
    if (!program.complete) {
      all += all.empty() ? "incomplete" : ", incomplete";
      status = 1;
    }
    const double b = best(program);
    std::printf("| %s | %.2f | %s | %.2fx | %zu |\n", program.label.c_str(), b, all.c_str(),
                cli > 0 && b > 0 ? b / cli : 0.0, program.consoles);
  }
  return status;
}
