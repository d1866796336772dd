; The Quillfold installer for Windows, made on Linux with makensis:
;   makensis -DVERSION=0.1.0 -DBIN=build-win/bin -DBIN64=build-win64/bin -DDOCS=DIR -DOUTFILE=setup.exe quillfold.nsi
; BIN holds the 32-bit quillfold.exe, quillfold-cli.exe and apack.exe, BIN64
; the 64-bit ones; DOCS the readme (as installed) and licence as Windows text
; files.
;
; One setup.exe for every Windows: on 64-bit (x64) Windows it installs the
; 64-bit programs (into the 64-bit Program Files, its entries in the 64-bit
; registry view), elsewhere the 32-bit ones. It installs the three programs
; into one folder, for the current user by
; default (no administrator rights needed) or for all users with /AllUsers
; or the choice on its first page; adds a Start menu shortcut, a "Send to"
; entry for the window, "Open with" for .nes files (never their default
; program), and an entry under installed programs. The uninstaller removes
; exactly what was added. Both run silently with /S.

Unicode true
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include MUI2.nsh
!include StrFunc.nsh
!include x64.nsh
${Using:StrFunc} UnStrLoc

!ifndef VERSION | BIN | BIN64 | DOCS | OUTFILE
  !error "give -DVERSION=, -DBIN=, -DBIN64=, -DDOCS= and -DOUTFILE="
!endif

!define PRODUCT "Quillfold"
!define PUBLISHER "The Quillfold developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillfold"
!define PROGID "Quillfold.nes"
!define APP_KEY "Software\Classes\Applications\quillfold.exe"
; Where the uninstaller finds what it has to remove.
!define SENDTO_VALUE "QuillfoldSendToLink"
; The folder above the programs' and the registry keys this install had to
; make (in a fresh profile there is no Programs folder, no Uninstall key...):
; the uninstaller removes those, when empty, and only those.
!define MADE_FOLDER_VALUE "QuillfoldMadeFolder"
!define PARENT_KEY_1 "Software\Classes\.nes\OpenWithProgids"
!define PARENT_KEY_2 "Software\Classes\.nes"
!define PARENT_KEY_3 "Software\Classes\Applications"
!define PARENT_KEY_4 "Software\Microsoft\Windows\CurrentVersion\Uninstall"

Name "${PRODUCT} ${VERSION}"
; The line at the foot of every page, the installer's and the uninstaller's.
BrandingText "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
; Administrators are asked to elevate (for an install for all users); other
; users run it as they are and install for themselves.
RequestExecutionLevel highest
SetCompressor /SOLID lzma
InstallDir ""
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "MIT licence"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"

Var AllUsers   ; 1: for all users (HKLM, Program Files), 0: for the current user
Var ModeUser   ; the radio buttons of the first page
Var ModeAll

!define MUI_ABORTWARNING
Page custom ModePage ModePageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\quillfold.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function IsAdmin  ; pushes 1 when this process may write for all users
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    Push 1
  ${Else}
    Push 0
  ${EndIf}
FunctionEnd

; The 64-bit programs go on x64 Windows; 32-bit Windows, and ARM Windows,
; which runs 32-bit x86 programs on every version, get the 32-bit ones.
!macro Use64BitView
  ${If} ${IsNativeAMD64}
    SetRegView 64
  ${EndIf}
!macroend

Function SetMode
  ${If} $AllUsers == 1
    SetShellVarContext all
    ${If} ${IsNativeAMD64}
      StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    ${Else}
      StrCpy $INSTDIR "$PROGRAMFILES\${PRODUCT}"
    ${EndIf}
  ${Else}
    SetShellVarContext current
    ; FOLDERID_UserProgramFiles, %LOCALAPPDATA%\Programs
    GetKnownFolderPath $0 {5CD7AEE2-2219-4A67-B85D-6C9CE15660CB}
    ${If} $0 == ""
      StrCpy $0 "$LOCALAPPDATA\Programs"
    ${EndIf}
    StrCpy $INSTDIR "$0\${PRODUCT}"
  ${EndIf}
FunctionEnd

Function .onInit
  !insertmacro Use64BitView
  StrCpy $AllUsers 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AllUsers" $R1
  ${IfNot} ${Errors}
    Call IsAdmin
    Pop $0
    ${If} $0 != 1
      MessageBox MB_ICONSTOP "Installing for all users needs administrator rights." /SD IDOK
      SetErrorLevel 740  ; ERROR_ELEVATION_REQUIRED
      Quit
    ${EndIf}
    StrCpy $AllUsers 1
  ${EndIf}
  Call SetMode
FunctionEnd

Function ModePage
  !insertmacro MUI_HEADER_TEXT "Install for whom?" "Quillfold can be installed for you alone or for everyone on this computer."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 20u 100% 12u "Just for me (no administrator rights needed)"
  Pop $ModeUser
  ${NSD_CreateRadioButton} 0 40u 100% 12u "For everyone on this computer (needs administrator rights)"
  Pop $ModeAll
  ${If} $AllUsers == 1
    ${NSD_Check} $ModeAll
  ${Else}
    ${NSD_Check} $ModeUser
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $ModeAll $0
  ${If} $0 == ${BST_CHECKED}
    Call IsAdmin
    Pop $0
    ${If} $0 != 1
      MessageBox MB_ICONEXCLAMATION "Installing for everyone needs administrator rights: run the setup as an administrator, or install just for you."
      Abort
    ${EndIf}
    StrCpy $AllUsers 1
  ${Else}
    StrCpy $AllUsers 0
  ${EndIf}
  Call SetMode
FunctionEnd

; Pushes 1 when SHCTX holds the key KEY, else 0.
!macro KeyExists KEY
  ClearErrors
  EnumRegKey $R9 SHCTX "${KEY}" 0
  ${If} ${Errors}
    Push 0
  ${Else}
    Push 1
  ${EndIf}
!macroend

Var MadeKeys  ; which of PARENT_KEY_1..4 were not there before, as "1234" digits

Section "Quillfold"
  ; What is there before anything is written.
  StrCpy $MadeKeys ""
  !insertmacro KeyExists "${PARENT_KEY_1}"
  Pop $R0
  StrCmp $R0 1 +2
  StrCpy $MadeKeys "$MadeKeys1"
  !insertmacro KeyExists "${PARENT_KEY_2}"
  Pop $R0
  StrCmp $R0 1 +2
  StrCpy $MadeKeys "$MadeKeys2"
  !insertmacro KeyExists "${PARENT_KEY_3}"
  Pop $R0
  StrCmp $R0 1 +2
  StrCpy $MadeKeys "$MadeKeys3"
  !insertmacro KeyExists "${PARENT_KEY_4}"
  Pop $R0
  StrCmp $R0 1 +2
  StrCpy $MadeKeys "$MadeKeys4"
  ${GetParent} "$INSTDIR" $R1
  ${If} ${FileExists} "$R1\*.*"
    StrCpy $R1 ""
  ${EndIf}
  ; Installed over an earlier install: what that one made still counts.
  ClearErrors
  ReadRegStr $R2 SHCTX "${UNINSTALL_KEY}" "QuillfoldMadeKeys"
  ${IfNot} ${Errors}
    StrCpy $MadeKeys $R2
    ReadRegStr $R1 SHCTX "${UNINSTALL_KEY}" "${MADE_FOLDER_VALUE}"
  ${EndIf}

  SetOutPath "$INSTDIR"
  ${If} ${IsNativeAMD64}
    File "${BIN64}/quillfold.exe"
    File "${BIN64}/quillfold-cli.exe"
    File "${BIN64}/apack.exe"
  ${Else}
    File "${BIN}/quillfold.exe"
    File "${BIN}/quillfold-cli.exe"
    File "${BIN}/apack.exe"
  ${EndIf}
  File "${DOCS}/readme.txt"
  File "${DOCS}/LICENSE.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quillfold.exe" "" "$INSTDIR\quillfold.exe" 0 \
                 SW_SHOWNORMAL "" "Pack NES ROMs"
  ; "Send to" is a folder of each user's own; the one it went into is kept
  ; for the uninstaller.
  SetShellVarContext current
  StrCpy $0 "$SENDTO\${PRODUCT}.lnk"
  CreateShortcut "$0" "$INSTDIR\quillfold.exe" "" "$INSTDIR\quillfold.exe" 0 SW_SHOWNORMAL "" "Pack with Quillfold"
  ${If} $AllUsers == 1
    SetShellVarContext all
  ${EndIf}

  ; "Open with" for .nes files: a ProgID listed under OpenWithProgids, and the
  ; program's own entry; the default program of .nes is left as it is. The
  ; verb is offered for a selection of any size ("Player"; with "Document",
  ; the default, Explorer drops it past 15 items). Explorer runs a command
  ; line verb once for each file: each start after the first hands its file
  ; to the window already open.
  WriteRegStr SHCTX "Software\Classes\${PROGID}" "" "NES ROM"
  WriteRegStr SHCTX "Software\Classes\${PROGID}\DefaultIcon" "" '"$INSTDIR\quillfold.exe",0'
  WriteRegStr SHCTX "Software\Classes\${PROGID}\shell\open" "FriendlyAppName" "${PRODUCT}"
  WriteRegStr SHCTX "Software\Classes\${PROGID}\shell\open" "MultiSelectModel" "Player"
  WriteRegStr SHCTX "Software\Classes\${PROGID}\shell\open\command" "" '"$INSTDIR\quillfold.exe" "%1"'
  WriteRegNone SHCTX "Software\Classes\.nes\OpenWithProgids" "${PROGID}"
  WriteRegStr SHCTX "${APP_KEY}" "FriendlyAppName" "${PRODUCT}"
  WriteRegStr SHCTX "${APP_KEY}\shell\open" "MultiSelectModel" "Player"
  WriteRegStr SHCTX "${APP_KEY}\shell\open\command" "" '"$INSTDIR\quillfold.exe" "%1"'
  WriteRegStr SHCTX "${APP_KEY}\SupportedTypes" ".nes" ""

  ; The entry under installed programs.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\quillfold.exe",0'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "${SENDTO_VALUE}" "$0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuillfoldMadeKeys" "$MadeKeys"
  ${If} $R1 != ""
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "${MADE_FOLDER_VALUE}" "$R1"
  ${EndIf}
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $1

  ; SHCNE_ASSOCCHANGED: Explorer reads the associations again.
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

; The uninstaller runs from a copy of itself that NSIS makes in the
; temporary folder ($TEMP\~nsuN.tmp\Un.exe: run from there, it can remove the
; program's folder, uninstall.exe included) and would leave there for the
; next restart to remove. The copy instead starts itself once more under
; cmd.exe, which waits for that run to end and then removes the copy's
; folder, and ends at once; the second run waits for the first to have ended
; (the mutex the first holds) and uninstalls. A folder name that cmd.exe
; would read as more than a name keeps NSIS's way.
!macro HasCmdSpecials TEXT  ; pushes 1 when TEXT holds & ^ % | < or >
  Push 0
  !insertmacro _HasCmdSpecial "${TEXT}" "&"
  !insertmacro _HasCmdSpecial "${TEXT}" "^"
  !insertmacro _HasCmdSpecial "${TEXT}" "%"
  !insertmacro _HasCmdSpecial "${TEXT}" "|"
  !insertmacro _HasCmdSpecial "${TEXT}" "<"
  !insertmacro _HasCmdSpecial "${TEXT}" ">"
!macroend
!macro _HasCmdSpecial TEXT CHAR
  ${UnStrLoc} $R9 "${TEXT}" "${CHAR}" ">"
  ${If} $R9 != ""
    Pop $R9
    Push 1
  ${EndIf}
!macroend

Function un.RunFromCopy
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/FirstRun=" $R1
  ${IfNot} ${Errors}
    ; The second run: once the first has ended.
    System::Call 'kernel32::CreateMutex(p 0, i 0, t "QuillfoldUninstall$R1") p .R2'
    System::Call 'kernel32::WaitForSingleObject(p R2, i -1)'
    System::Call 'kernel32::CloseHandle(p R2)'
    Return
  ${EndIf}
  ${GetFileName} "$EXEDIR" $R2
  StrCpy $R2 $R2 4
  ${GetParent} "$EXEDIR" $R3
  ${If} $R2 != "~nsu"
  ${OrIf} $R3 != $TEMP
    Return  ; run in place (_?= given): no copy to remove
  ${EndIf}
  !insertmacro HasCmdSpecials "$EXEDIR$INSTDIR"
  Pop $R2
  ${If} $R2 == 1
    Return
  ${EndIf}
  System::Call 'kernel32::GetCurrentProcessId() i .R4'
  System::Call 'kernel32::CreateMutex(p 0, i 1, t "QuillfoldUninstall$R4") p .R5'
  StrCpy $R6 ""
  ${If} ${Silent}
    StrCpy $R6 "/S "
  ${EndIf}
  ; _?= comes last, as NSIS wants it, and takes the rest up to the "&".
  ; cmd.exe and the second run start in the temporary folder (the working
  ; folder is $OUTDIR): a folder a program works in cannot be removed.
  SetOutPath "$TEMP"
  ClearErrors
  ExecShell "" "$SYSDIR\cmd.exe" '/d /c start "" /wait "$EXEPATH" $R6/FirstRun=$R4 _?=$INSTDIR& rd /s /q "$EXEDIR"' SW_HIDE
  ${If} ${Errors}
    System::Call 'kernel32::CloseHandle(p R5)'
    Return  ; uninstalls here, as NSIS would
  ${EndIf}
  Quit
FunctionEnd

Function un.onInit
  Call un.RunFromCopy
  !insertmacro Use64BitView
  ; Installed for all users when the machine-wide entry names this folder.
  StrCpy $AllUsers 0
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    StrCpy $AllUsers 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
FunctionEnd

; Removes PARENT_KEY_N when this install made it and it is empty now.
!macro ForgetKey N
  ${UnStrLoc} $R0 $MadeKeys "${N}" ">"
  ${If} $R0 != ""
    DeleteRegKey /ifempty SHCTX "${PARENT_KEY_${N}}"
  ${EndIf}
!macroend

Section "Uninstall"
  ReadRegStr $MadeKeys SHCTX "${UNINSTALL_KEY}" "QuillfoldMadeKeys"
  ReadRegStr $R1 SHCTX "${UNINSTALL_KEY}" "${MADE_FOLDER_VALUE}"
  Delete "$INSTDIR\quillfold.exe"
  Delete "$INSTDIR\quillfold-cli.exe"
  Delete "$INSTDIR\apack.exe"
  Delete "$INSTDIR\readme.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files the user put there stay.
  RMDir "$INSTDIR"
  ${If} $R1 != ""
    RMDir "$R1"
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "${SENDTO_VALUE}"
  ${If} $0 != ""
    Delete "$0"
  ${EndIf}

  DeleteRegKey SHCTX "Software\Classes\${PROGID}"
  DeleteRegValue SHCTX "Software\Classes\.nes\OpenWithProgids" "${PROGID}"
  DeleteRegKey SHCTX "${APP_KEY}"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  !insertmacro ForgetKey 1
  !insertmacro ForgetKey 2
  !insertmacro ForgetKey 3
  !insertmacro ForgetKey 4
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd
