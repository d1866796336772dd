// quillfold.exe: opens frmMain and runs until it is closed. Files named on
// its command line (dropped on the program's icon, or sent to it from
// Explorer) are packed as if they had been dropped on the window; when a
// window is open already they go to it instead and this start ends (see
// running_window.h). --help and --version are answered without a window.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/utf16.h"
#include "engine/packer.h"
#include "ui/form_texts.h"
#include "ui/win32/answer.h"
#include "ui/win32/frm_main.h"
#include "ui/win32/running_window.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*command_line*/, int show_command) {
  // Sizes are given in twips and scaled with the system DPI, so let Windows
  // know the window does its own scaling instead of stretching its bitmap.
  SetProcessDPIAware();
  // --help and --version come before anything the command line names.
  if (const std::optional<int> status = quillfold::win32ui::AnswerWithoutWindow(GetCommandLineW())) return *status;
  const std::vector<std::string> files = quillfold::win32ui::CommandLineFiles(GetCommandLineW());
  // A window of this user's is open already: it takes the files, and this
  // start ends. Of several starts at once one keeps its window.
  quillfold::win32ui::RunningWindow running;
  std::unique_ptr<quillfold::win32ui::FrmMain> form;
  for (int attempt = 0;; ++attempt) {
    if (running.HandOver(files)) return 0;
    if (form == nullptr) {
      std::string error;
      form = quillfold::win32ui::FrmMain::Create(instance, {}, &error);
      if (form == nullptr) {
        MessageBoxW(nullptr, quillfold::utf16::Widen(error).c_str(),
                    quillfold::utf16::Widen(quillfold::ui::kFormCaption).c_str(), MB_ICONERROR | MB_OK);
        return 1;
      }
    }
    // Should other starts' windows keep coming and going under this one,
    // it keeps its own after a hundred tries.
    if (running.Publish(form->frmMain()) || attempt == 100) break;
  }
  form->Show(show_command);
  // A TEMP that is not a folder is passed over for the system's: say so once.
  if (const std::string notice = quillfold::TempFolderNotice(); !notice.empty()) form->batch().Log(notice);
  form->OpenFiles(files);
  return quillfold::win32ui::RunMessageLoop(form->frmMain());
}
