// Win32 backend of the runner: the temporary directory, the private work
// directory, and starting the compressor minimized and waiting for it while
// the window keeps servicing its messages.
//
// Every string above this file is UTF-8; everything handed to Windows goes
// through the wide-character API, so file names outside the ANSI code page
// work (the A functions would turn such characters into '?').

// rand_s: declared with _CRT_RAND_S, which the build defines (CMakeLists.txt).
#include <stdlib.h>

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/utf16.h"
#include "runner/platform.h"

namespace quillfold::runner::platform {
namespace {

using utf16::Narrow;
using utf16::Widen;

std::string LastErrorText(const char* what) {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  std::string result = std::string(what) + " failed (error " + std::to_string(code) + ")";
  if (!message.empty()) result += ": " + Narrow(message);
  return result;
}

// %TEMP% is expanded into 260 bytes (MAX_PATH), NUL included; a longer value
// is not used.
constexpr DWORD kTempBufferSize = 260;

bool IsAscii(const wchar_t* text) {
  for (; *text != L'\0'; ++text) {
    if (*text >= 0x80) return false;
  }
  return true;
}

// %TEMP% expanded, or empty when TEMP is unset, empty or does not fit the buffer.
std::string ExpandTemp() {
  char ansi[kTempBufferSize] = {};
  const DWORD n = ExpandEnvironmentStringsA("%TEMP%", ansi, kTempBufferSize);
  if (n == 0 || n > kTempBufferSize) return {};
  // An unset variable comes back unexpanded.
  if (std::string_view(ansi) == "%TEMP%") return {};
  // The ANSI text is in the local code page, where characters it lacks have
  // become '?': when the value is not plain ASCII, take the same expansion in
  // UTF-16 instead, with the same limit of 260 units.
  wchar_t wide[kTempBufferSize] = {};
  const DWORD w = ExpandEnvironmentStringsW(L"%TEMP%", wide, kTempBufferSize);
  if (w == 0 || w > kTempBufferSize) return {};
  return IsAscii(wide) ? std::string(ansi) : Narrow(wide);
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string SystemTempFolder() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  std::wstring path = n == 0 || n > MAX_PATH + 1 ? std::wstring() : std::wstring(buffer, n);
  // GetTempPathW ends its answer with a backslash; the runner adds its own.
  if (path.size() > 3 && path.back() == L'\\') path.pop_back();
  // GetTempPathW reads TMP and TEMP without looking whether they are folders.
  if (!path.empty() && IsFolder(path)) return Narrow(path);
  wchar_t windows[MAX_PATH] = {};
  const UINT w = GetWindowsDirectoryW(windows, MAX_PATH);
  if (w == 0 || w >= MAX_PATH) return "C:\\Windows\\Temp";
  return Narrow(std::wstring(windows, w) + L"\\Temp");
}

std::wstring EnvValueW(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  if (got == 0 || got >= n) return {};
  value.resize(got);
  return value;
}

bool IsRegularFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extensions Windows runs as programs, lower case with their dots.
std::vector<std::wstring> ProgramExtensions() {
  std::wstring list = EnvValueW(L"PATHEXT");
  if (list.empty()) list = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> extensions;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(L';', start), list.size());
    std::wstring item = list.substr(start, end - start);
    if (!item.empty()) {
      CharLowerBuffW(item.data(), static_cast<DWORD>(item.size()));
      extensions.push_back(item);
    }
    start = end + 1;
  }
  return extensions;
}

bool HasProgramExtension(const std::wstring& path) {
  const std::size_t dot = path.find_last_of(L'.');
  const std::size_t slash = path.find_last_of(L"\\/");
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return false;
  std::wstring extension = path.substr(dot);
  CharLowerBuffW(extension.data(), static_cast<DWORD>(extension.size()));
  for (const std::wstring& known : ProgramExtensions()) {
    if (extension == known) return true;
  }
  return false;
}

// `path` itself when it names a program file, else `path` with the first
// program extension that makes it one; empty when neither exists.
// CreateProcessW never adds an extension to its application name.
std::wstring ResolveProgramFile(const std::wstring& path) {
  if (path.empty()) return {};
  if (IsRegularFile(path) && HasProgramExtension(path)) return path;
  for (const std::wstring& extension : ProgramExtensions()) {
    const std::wstring candidate = path + extension;
    if (IsRegularFile(candidate)) return candidate;
  }
  return {};
}

// Owner-only access for the work directory: full control for its owner,
// inherited by the files made inside it, and no entries taken from the parent.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1,
                                                             &descriptor_, nullptr)) {
      attributes_.nLength = sizeof(attributes_);
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  ~OwnerOnlySecurity() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // Null (the default access of the parent) when the descriptor could not be made.
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Eight hex digits from the system's cryptographic generator.
std::wstring RandomSuffix() {
  unsigned int value = 0;
  if (rand_s(&value) != 0) {
    // rand_s only fails on systems older than XP; the clock and the process id
    // still make a collision unlikely, and a collision only means a retry.
    value = static_cast<unsigned int>(GetTickCount()) ^ (static_cast<unsigned int>(GetCurrentProcessId()) << 16);
  }
  wchar_t text[9] = {};
  std::swprintf(text, 9, L"%08x", value);
  return text;
}

// Closes a handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Ends the child and waits (briefly) for it to be gone, so that the work
// files are free again when the caller goes on.
void EndChild(HANDLE process) {
  TerminateProcess(process, 1);
  WaitForSingleObject(process, 5000);
}

// The programs that LaunchAndWait and OutputOf wait for, so that
// EndRunningPrograms can end them from any thread. A program leaves the set
// before its handle is closed.
std::mutex g_running_mutex;
std::vector<HANDLE> g_running;

class RunningProgram {
 public:
  explicit RunningProgram(HANDLE process) : process_(process) {
    const std::lock_guard lock(g_running_mutex);
    g_running.push_back(process_);
  }
  ~RunningProgram() {
    const std::lock_guard lock(g_running_mutex);
    std::erase(g_running, process_);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

 private:
  HANDLE process_;
};

// One job for every compressor this process starts: its handle is closed
// only when the process ends, however it ends, and closing it ends every
// process in the job, so no compressor outlives the program that started it.
// Null when the job cannot be made (the compressors then run unjobbed).
HANDLE CompressorJob() {
  static const HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A process of the job that meets an exception it does not handle ends
    // at once, with the exception's code, instead of waiting on the system's
    // error report (each process of the job runs as if with
    // SEM_NOGPFAULTERRORBOX, whatever error mode it sets itself).
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
      CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

// Watches a started compressor as its debugger, for one thing only: an
// exception it does not handle ends it at once, with that exception's code
// (0xC0000005, say) as its exit status, as a crash ends a program on Windows.
// Where the system answers such an exception otherwise whatever the error
// mode and the job say (Wine starts its debugger, which shows a dialog
// nobody answers and holds the compressor for the whole time limit), the
// crash is still reported as a crash, at once. Every other event is passed
// on untouched: exceptions the compressor handles itself are its own. Its
// children are not watched; the job's limit sees to them.
//
// The debugger of a process is the thread that started it: each watch is a
// thread of its own, which starts the process and lives until it has ended.
class CrashWatch {
 public:
  CrashWatch() = default;
  CrashWatch(const CrashWatch&) = delete;
  CrashWatch& operator=(const CrashWatch&) = delete;
  // Ends the compressor if it still runs (the wait for it gave up), then the watch.
  ~CrashWatch() {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
      CloseHandle(process_);
    }
    if (thread_.joinable()) thread_.join();
  }

  // CreateProcessW with these arguments, made on the watch's thread;
  // `creation` gains DEBUG_ONLY_THIS_PROCESS. False, with GetLastError's
  // code in `code`, when the process could not be made.
  bool Start(const std::wstring& application, std::wstring& line, BOOL inherit, DWORD creation,
             STARTUPINFOW& startup, PROCESS_INFORMATION* info, DWORD* code) {
    std::promise<std::pair<bool, DWORD>> made;
    std::future<std::pair<bool, DWORD>> answer = made.get_future();
    thread_ = std::thread([&, made = std::move(made)]() mutable {
      const bool ok = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherit,
                                     creation | DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, info) != 0;
      made.set_value({ok, ok ? 0 : GetLastError()});
      if (ok) Watch();
    });
    const auto [ok, error] = answer.get();
    if (!ok) {
      thread_.join();
      *code = error;
      return false;
    }
    DuplicateHandle(GetCurrentProcess(), info->hProcess, GetCurrentProcess(), &process_, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return true;
  }

 private:
  void Watch() {
    bool loaded = false;  // the loader's breakpoint, which every debugger is given, has been seen
    HANDLE process = nullptr;  // the system's handle, closed by it as the process ends
    for (;;) {
      DEBUG_EVENT event{};
      if (!WaitForDebugEvent(&event, INFINITE)) return;
      DWORD answer = DBG_CONTINUE;
      switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
          if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
          process = event.u.CreateProcessInfo.hProcess;
          break;
        case LOAD_DLL_DEBUG_EVENT:
          if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
          break;
        case EXCEPTION_DEBUG_EVENT: {
          const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
          if (!loaded && record.ExceptionCode == EXCEPTION_BREAKPOINT) {
            loaded = true;
          } else if (event.u.Exception.dwFirstChance != 0) {
            answer = DBG_EXCEPTION_NOT_HANDLED;  // the program's own handlers come first
          } else {
            // Nothing in the program handled it: a crash.
            if (process != nullptr) TerminateProcess(process, record.ExceptionCode);
          }
          break;
        }
        default:
          break;
      }
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
      if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) return;
    }
  }

  std::thread thread_;
  HANDLE process_ = nullptr;
};

// Starts `application` with `command_line`, suspended until it is in the
// job, so that not one instruction of it runs outside, and watched by
// `watch` for a crash. `out` (may be null) becomes its standard output.
bool StartInJob(const std::wstring& application, const std::string& command_line, HANDLE out,
                PROCESS_INFORMATION* info, std::string* error, CrashWatch& watch) {
  // No "insert a disk" or "cannot find the file" box for a compressor, nor
  // for us: the error mode a child is started with is its parent's.
  static const bool quiet = [] {
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    return true;
  }();
  (void)quiet;
  // The compressor gets no console window: it shares our console when we
  // have one, and otherwise (the window) is given a console without a window
  // instead of one of its own on the screen for every run. Should it open a
  // window, that is shown minimized and does not take the focus.
  const DWORD console = GetConsoleCP() != 0 ? 0 : CREATE_NO_WINDOW;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWMINNOACTIVE;
  if (out != nullptr) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = nullptr;
  }
  // CreateProcessW may write into the command line, so it gets its own copy.
  std::wstring line = Widen(command_line);
  line.push_back(L'\0');
  DWORD code = 0;
  if (!watch.Start(application, line, out != nullptr ? TRUE : FALSE, CREATE_SUSPENDED | console, startup, info,
                   &code)) {
    SetLastError(code);
    if (error != nullptr) *error = LastErrorText("CreateProcessW");
    return false;
  }
  if (const HANDLE job = CompressorJob(); job != nullptr) (void)AssignProcessToJobObject(job, info->hProcess);
  ResumeThread(info->hThread);
  return true;
}

// The creation time of a process as one number (100 ns units), 0 if unknown.
unsigned long long CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

TempSetting UserTempDirectory() {
  std::string temp = ExpandTemp();
  if (temp.empty()) return {{}, SystemTempFolder()};
  return {"TEMP", temp};
}

std::string SystemTempDirectory() { return SystemTempFolder(); }

std::string ExecutableDir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
  const std::size_t slash = buffer.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return {};
  return Narrow(buffer.substr(0, slash));
}

std::string CurrentDir() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buffer(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, buffer.data());
  if (got == 0 || got >= n) return {};
  buffer.resize(got);
  return Narrow(buffer);
}

bool IsAbsolute(const std::string& path) {
  // "C:\..." or "C:/..." with a drive, or a UNC name "\\server\share"; "\x"
  // (the current drive's root) and "C:x" (relative to C:'s current folder)
  // are relative to something that changes.
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  const bool unc = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
  return drive || unc;
}

char PathSeparator() { return '\\'; }

bool IsExecutable(const std::string& path) {
  const std::wstring wide = Widen(path);
  return IsRegularFile(wide) && HasProgramExtension(wide);
}

std::string FindOnPath(const std::string& name) {
  const std::wstring wide_name = Widen(name);
  if (wide_name.empty() || wide_name.find_first_of(L"\\/:") != std::wstring::npos) return {};
  const std::wstring path = EnvValueW(L"PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(L';', start), path.size());
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    // Entries may be quoted, and may or may not end in a separator.
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    const std::wstring found = ResolveProgramFile(folder + wide_name);
    if (!found.empty()) return Narrow(found);
  }
  return {};
}

std::string MakePrivateDirectory(const std::string& parent, const std::string& prefix, std::string* error) {
  const std::wstring wide_parent = Widen(parent);
  if (wide_parent.empty()) {
    if (error != nullptr) *error = "the folder name is empty";
    return {};
  }
  OwnerOnlySecurity security;
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::wstring path = wide_parent + L'\\' + Widen(prefix) + RandomSuffix();
    if (CreateDirectoryW(path.c_str(), security.get())) return Narrow(path);
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      if (error != nullptr) *error = LastErrorText("CreateDirectoryW");
      return {};
    }
  }
  if (error != nullptr) *error = "no unused directory name was found";
  return {};
}

std::string ThisProcessTag() {
  return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(CreationTime(GetCurrentProcess())) + "-0";
}

bool ProcessHasEnded(const std::string& tag) {
  const std::size_t first = tag.find('-');
  const std::size_t second = first == std::string::npos ? first : tag.find('-', first + 1);
  if (second == std::string::npos || tag.substr(second + 1) != "0") return false;
  const std::string pid_text = tag.substr(0, first);
  const std::string start_text = tag.substr(first + 1, second - first - 1);
  if (pid_text.empty() || start_text.empty() || pid_text.size() > 10 ||
      !std::all_of(pid_text.begin(), pid_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const DWORD pid = static_cast<DWORD>(std::stoull(pid_text));
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.get() == nullptr) {
    // No such process; one we may not look at is some other user's, alive.
    return GetLastError() == ERROR_INVALID_PARAMETER;
  }
  DWORD status = 0;
  if (GetExitCodeProcess(process.get(), &status) && status != STILL_ACTIVE) return true;
  // Its id now belongs to a process created at another time.
  return std::to_string(CreationTime(process.get())) != start_text;
}

bool IsOwnFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool IsOwnDirectory(const std::string& path) {
  // A reparse point (a junction or a link) is never taken for a directory;
  // the owner-only access of our folders keeps other users out of them.
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

Ending LaunchAndWait(const std::string& program, const std::string& command_line,
                     const std::vector<std::string>& /*words: Windows takes the line whole*/,
                     const WaitHooks& hooks) {
  Ending ending;
  if (hooks.cancel != nullptr && hooks.cancel->load()) {
    ending.how = Ending::How::kCancelled;
    return ending;
  }
  const std::wstring application = ResolveProgramFile(Widen(program));
  if (application.empty()) {
    ending.error = "no such program file";
    return ending;
  }
  PROCESS_INFORMATION info{};
  CrashWatch watch;
  if (!StartInJob(application, command_line, nullptr, &info, &ending.error, watch)) return ending;
  const Handle child(info.hProcess);
  const Handle thread(info.hThread);
  const RunningProgram running(child.get());

  // The process is opened again by its id for querying and waiting;
  // SYNCHRONIZE is what lets the wait below block on it. Should that fail,
  // the handle CreateProcessW returned serves as well.
  const Handle opened(OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, info.dwProcessId));
  const HANDLE process = opened.get() != nullptr ? opened.get() : child.get();

  const DWORD slice = static_cast<DWORD>(hooks.poll_interval.count() > 0 ? hooks.poll_interval.count() : 1);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Blocks until the child ends, a message arrives for this thread, or the
    // slice is over; a window's thread thereby stays responsive without
    // spinning a core. Waiting on the handle rather than polling for
    // STILL_ACTIVE also keeps a child that exits with 259 from looking alive.
    const DWORD woke = MsgWaitForMultipleObjects(1, &process, FALSE, slice, QS_ALLINPUT);
    // After every wait, the one that sees the child end too: at least once a run.
    if (hooks.service_events != nullptr && *hooks.service_events) (*hooks.service_events)();
    if (woke == WAIT_OBJECT_0) break;
    if (woke == WAIT_FAILED) {
      DWORD status = STILL_ACTIVE;
      if (!GetExitCodeProcess(process, &status)) {
        ending.how = Ending::How::kSignalled;
        ending.error = LastErrorText("GetExitCodeProcess");
        return ending;
      }
      if (status != STILL_ACTIVE) break;
      Sleep(slice);
    }
    if (hooks.cancel != nullptr && hooks.cancel->load()) {
      EndChild(child.get());
      ending.how = Ending::How::kCancelled;
      return ending;
    }
    if (hooks.time_limit.count() > 0 && std::chrono::steady_clock::now() - started >= hooks.time_limit) {
      EndChild(child.get());
      ending.how = Ending::How::kTimedOut;
      return ending;
    }
  }
  DWORD status = 0;
  if (!GetExitCodeProcess(process, &status)) {
    ending.how = Ending::How::kSignalled;
    ending.error = LastErrorText("GetExitCodeProcess");
    return ending;
  }
  // A status with the error severity of an NTSTATUS is how Windows reports a
  // process ended by an exception (0xC0000005, an access violation, say): the
  // counterpart of a POSIX signal, so it is no exit status of the program's.
  if ((status & 0xC0000000u) == 0xC0000000u) {
    ending.how = Ending::How::kSignalled;
    ending.code = static_cast<long long>(status);
    return ending;
  }
  ending.how = Ending::How::kExited;
  ending.code = static_cast<long long>(status);
  return ending;
}

std::optional<std::string> OutputOf(const std::string& program, const std::vector<std::string>& args,
                                    std::size_t limit, std::chrono::seconds time_limit) {
  const std::wstring application = ResolveProgramFile(Widen(program));
  if (application.empty()) return std::nullopt;
  // The line is built for CreateProcess: each word quoted (the words here
  // are plain options, without quotes of their own).
  std::string command_line = "\"" + program + "\"";
  for (const std::string& arg : args) command_line += " \"" + arg + "\"";

  // Only the pipe's write end is inheritable, and only for as long as the
  // child takes to start.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return std::nullopt;
  const Handle reader(read_end);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION info{};
  CrashWatch watch;
  const bool started = StartInJob(application, command_line, write_end, &info, nullptr, watch);
  CloseHandle(write_end);
  if (!started) return std::nullopt;
  const Handle child(info.hProcess);
  const Handle thread(info.hThread);
  const RunningProgram running(child.get());

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;  // the child closed its end
    if (available > 0) {
      char chunk[512];
      DWORD n = 0;
      if (!ReadFile(read_end, chunk, std::min<DWORD>(available, sizeof chunk), &n, nullptr) || n == 0) break;
      output.append(chunk, n);
      if (output.size() >= limit) {
        output.resize(limit);
        break;
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      EndChild(child.get());
      return std::nullopt;
    }
    if (WaitForSingleObject(child.get(), 10) == WAIT_OBJECT_0) {
      // Ended: what it wrote is in the pipe still.
      DWORD rest = 0;
      if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &rest, nullptr) || rest == 0) break;
    }
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  const auto wait_ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  if (WaitForSingleObject(child.get(), static_cast<DWORD>(std::min<long long>(wait_ms, 0x7FFFFFFF))) != WAIT_OBJECT_0) {
    EndChild(child.get());
    return std::nullopt;
  }
  DWORD status = 1;
  if (!GetExitCodeProcess(child.get(), &status) || status != 0) return std::nullopt;
  return output;
}

void EndRunningPrograms() {
  const std::lock_guard lock(g_running_mutex);
  for (const HANDLE process : g_running) TerminateProcess(process, 1);
  // Gone, its files closed, within a few seconds all told.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const HANDLE process : g_running) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(0, left.count())));
  }
}

std::string AbnormalEnd(long long code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto bits = static_cast<unsigned long long>(code) & 0xFFFFFFFFull;
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, bits >>= 4) text[static_cast<std::size_t>(i)] = kDigits[bits & 15];
  return " was ended by exception 0x" + text;
}

}  // namespace quillfold::runner::platform
