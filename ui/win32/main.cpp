// quillfold.exe: opens frmMain and runs until it is closed. The program takes
// no arguments and keeps no settings.
#include <windows.h>

#include <string>

#include "ui/win32/frm_main.h"
#include "runner/utf16.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*command_line*/, int show_command) {
  // Sizes are given in twips and scaled with the system DPI, so let Windows
  // know the window does its own scaling instead of stretching its bitmap.
  SetProcessDPIAware();
  std::string error;
  auto form = quillfold::win32ui::FrmMain::Create(instance, {}, &error);
  if (form == nullptr) {
    MessageBoxW(nullptr, quillfold::utf16::Widen(error).c_str(), L"Quillfold r5", MB_ICONERROR | MB_OK);
    return 1;
  }
  form->Show(show_command);
  return quillfold::win32ui::RunMessageLoop(form->frmMain());
}
