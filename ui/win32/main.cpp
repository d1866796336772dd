// quillfold.exe: opens frmMain and runs until it is closed. Files named on
// its command line (dropped on the program's icon, or sent to it from
// Explorer) are packed as if they had been dropped on the window; --help and
// --version are answered without one.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/utf16.h"
#include "engine/packer.h"
#include "ui/form_texts.h"
#include "ui/win32/answer.h"
#include "ui/win32/frm_main.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*command_line*/, int show_command) {
  // Sizes are given in twips and scaled with the system DPI, so let Windows
  // know the window does its own scaling instead of stretching its bitmap.
  SetProcessDPIAware();
  // --help and --version come before anything the command line names.
  if (const std::optional<int> status = quillfold::win32ui::AnswerWithoutWindow(GetCommandLineW())) return *status;
  std::string error;
  auto form = quillfold::win32ui::FrmMain::Create(instance, {}, &error);
  if (form == nullptr) {
    MessageBoxW(nullptr, quillfold::utf16::Widen(error).c_str(),
                quillfold::utf16::Widen(quillfold::ui::kFormCaption).c_str(), MB_ICONERROR | MB_OK);
    return 1;
  }
  form->Show(show_command);
  // A TEMP that is not a folder is passed over for the system's: say so once.
  if (const std::string notice = quillfold::TempFolderNotice(); !notice.empty()) form->batch().Log(notice);
  form->OpenFiles(quillfold::win32ui::CommandLineFiles(GetCommandLineW()));
  return quillfold::win32ui::RunMessageLoop(form->frmMain());
}
