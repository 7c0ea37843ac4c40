; The installer of Orvel VPN for all users of the computer. scripts/package-windows compiles
; it with makensis:
;   makensis -DVERSION=1.0.58 -DPAYLOAD=DIR -DFILES=FILE.nsh -DICON=FILE.ico -DOUTFILE=SETUP.exe
;            [-DSIGN=COMMAND] installer/orvelvpn.nsi
; PAYLOAD is the package's folder OrvelVPN/; FILES lists its files, one ORVELVPN_FILE line
; each, in a fixed order; ICON is the program's icon; SIGN, when given, signs a file in place
; (the uninstaller and the setup itself).
; It installs into %ProgramFiles%\OrvelVPN with administrator rights, with the same layout as
; the zip package, and installs the tunnel service (orvelvpn-tunnel.exe), the one part of the
; program that runs with rights. The window itself runs as the user.
; /S installs (and the uninstaller uninstalls) silently; /DESKTOP adds the desktop shortcut
; to a silent install. Exit codes: 0 done; 2 nothing or not everything done (the program
; runs, the service or a file could not be changed: the reason is in the details); 740 not
; run as an administrator.

!ifndef VERSION | PAYLOAD | FILES | ICON | OUTFILE
  !error "VERSION, PAYLOAD, FILES, ICON and OUTFILE must be defined (see the head of this file)"
!endif

; The default 32-bit stub does nothing on a 64-bit-only system, and the program is 64-bit.
Target amd64-unicode
; bzip2: 5 s of compression for 11.6 MB; LZMA would save 2.3 MB for 30 s more on every
; packaging, which the tests repeat.
SetCompressor /SOLID bzip2
; No file times in the installer: the same payload gives the same bytes.
SetDateSave off
RequestExecutionLevel admin
ManifestDPIAware true
; A file that cannot be replaced (a program of another session still holds it) stops the
; install with an error instead of being skipped silently.
AllowSkipFiles off

!define APP_NAME "Orvel VPN"
!define APP_EXE "OrvelVPN.exe"
!define TUNNEL_EXE "orvelvpn-tunnel.exe"
!define PUBLISHER "Orvel VPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvelVPN"
!define SHORTCUT "${APP_NAME}.lnk"
; What the running program holds (src/platform/system.hpp, RUNNING_MARKER_NAME).
!define RUNNING_MARKER "Local\OrvelVPN-running"
; Exit codes (see the head of this file).
!define EXIT_NOT_DONE 2
!define EXIT_NOT_ADMIN 740

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\OrvelVPN"
; An install over an earlier one goes where that one is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!ifdef SIGN
  !uninstfinalize '${SIGN} "%1"' = 0
  !finalize '${SIGN} "%1"' = 0
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION launch_app
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "Orvel VPN будет удалён из этой папки вместе со службой туннеля. Ваш доступ и настройки в папке %APPDATA%\OrvelVPN останутся; их можно удалить вручную."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileDescription" "Установка ${APP_NAME}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "© 2026 ${PUBLISHER}"

; Both sides run with an administrator's rights: without UAC a standard user's token stays
; what it is, and the files, the key and the service would all be refused one by one.
!macro CHECK_ADMIN un
  Function ${un}check_admin
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "Admin"
      MessageBox MB_OK|MB_ICONSTOP "Для установки и удаления Orvel VPN нужны права администратора." /SD IDOK
      SetErrorLevel ${EXIT_NOT_ADMIN}
      Quit
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro CHECK_ADMIN ""
!insertmacro CHECK_ADMIN "un."

; Files in use cannot be replaced or deleted, so the program must not run. The program runs
; as the user and the setup as an administrator, so no window message would reach it; the
; named object of the session is seen from both sides. Access denied means it exists too. A
; silent run ends with exit code 2 instead of asking.
!macro CHECK_NOT_RUNNING un
  Function ${un}check_not_running
    ${Do}
      System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MARKER}") p.r0 ?e'
      Pop $1
      ${If} $0 P<> 0
        System::Call 'kernel32::CloseHandle(p r0)'
      ${ElseIf} $1 <> 5
        Return
      ${EndIf}
      ${If} ${Silent}
        SetErrorLevel ${EXIT_NOT_DONE}
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Orvel VPN сейчас запущен. Закройте программу (кнопка «Выход») и нажмите «Повтор»." IDRETRY retry
      SetErrorLevel ${EXIT_NOT_DONE}
      Quit
      retry:
    ${Loop}
  FunctionEnd
!macroend
!insertmacro CHECK_NOT_RUNNING ""
!insertmacro CHECK_NOT_RUNNING "un."

; Runs the installed tunnel service's exe with one argument; $0 gets its exit code ("error"
; when it could not start) and $1 what it wrote.
!macro TUNNEL argument
  nsExec::ExecToStack '"$INSTDIR\${TUNNEL_EXE}" ${argument}'
  Pop $0
  Pop $1
  DetailPrint "${TUNNEL_EXE} ${argument}: $0 $1"
!macroend

; The service reports itself stopped a moment before its process has gone, and the exe stays
; locked till then: waits up to 10 s until it can be opened for writing.
!macro WAIT_TUNNEL_RELEASED
  StrCpy $3 0
  ${Do}
    ClearErrors
    FileOpen $4 "$INSTDIR\${TUNNEL_EXE}" a
    ${IfNot} ${Errors}
      FileClose $4
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
    ${If} $3 >= 50
      ${Break}
    ${EndIf}
    Sleep 200
  ${Loop}
!macroend

; Ends the run with exit code 2, saying why in a box (not in a silent run) and the details.
!macro FAIL message
  DetailPrint "${message}"
  MessageBox MB_OK|MB_ICONSTOP "${message}" /SD IDOK
  SetErrorLevel ${EXIT_NOT_DONE}
  Abort
!macroend

!macro ORVELVPN_FILE dir file
  SetOutPath "$INSTDIR${dir}"
  File "${PAYLOAD}${dir}\${file}"
!macroend

; Set while the earlier install's service is removed and this one's not yet installed.
Var service_removed

Section "Orvel VPN" SEC_APP
  SectionIn RO
  ; Checked again: the program may have been started while the pages were shown.
  Call check_not_running
  ; The running service holds its exe, and sing-box.exe while a tunnel runs: it goes first.
  ${If} ${FileExists} "$INSTDIR\${TUNNEL_EXE}"
    !insertmacro TUNNEL "--uninstall"
    ${If} $0 != 0
      !insertmacro FAIL "Не удалось остановить службу туннеля Orvel VPN: $1"
    ${EndIf}
    StrCpy $service_removed 1
    !insertmacro WAIT_TUNNEL_RELEASED
  ${EndIf}
  !include "${FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  ; Run in place (_?=, always last): the uninstaller then does the work itself and its exit
  ; code is the outcome, instead of a copy in %TEMP% taking over while the caller sees 0.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; Registered from here and started; the uninstall entry is already there, so a failure
  ; here can be undone.
  StrCpy $service_removed 0
  !insertmacro TUNNEL "--install"
  ${If} $0 != 0
    !insertmacro FAIL "Не удалось установить службу туннеля Orvel VPN: $1"
  ${EndIf}
SectionEnd

; A file that could not be replaced ends the install half done: the service that was
; removed for it runs again from whatever exe the folder holds now.
Function .onInstFailed
  ${If} $service_removed == 1
  ${AndIf} ${FileExists} "$INSTDIR\${TUNNEL_EXE}"
    !insertmacro TUNNEL "--install"
  ${EndIf}
FunctionEnd

Section /o "Ярлык на рабочем столе" SEC_DESKTOP
  CreateShortcut "$DESKTOP\${SHORTCUT}" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
SectionEnd

Function .onInit
  ; The shortcuts are every user's, like the program.
  SetShellVarContext all
  Call check_admin
  Call check_not_running
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DESKTOP" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SEC_DESKTOP}
  ${EndIf}
FunctionEnd

; Not from this elevated process, which would make the window elevated too: the running
; Explorer starts it, with the user's own rights.
Function launch_app
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${APP_EXE}"'
FunctionEnd

Function un.onInit
  ; The second run of an uninstall that ran in place: that run could not delete its own exe
  ; (it keeps it open); this copy waits for it to end, then removes the exe and the folder.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/LEFTOVER=" $1
  ${IfNot} ${Errors}
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p.r2'
    ${If} $2 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i 30000)'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete /REBOOTOK "$EXEPATH"
    Quit
  ${EndIf}
  SetShellVarContext all
  Call un.check_admin
  Call un.check_not_running
FunctionEnd

; The user's access, settings and logs live in the data folder, which stays. The service
; goes first, then the files; the uninstall entry goes last, only once the files are gone,
; so a run that could not remove them can be repeated.
Section "Uninstall"
  ${If} ${FileExists} "$INSTDIR\${TUNNEL_EXE}"
    !insertmacro TUNNEL "--uninstall"
    ${If} $0 != 0
      !insertmacro FAIL "Не удалось удалить службу туннеля Orvel VPN: $1"
    ${EndIf}
    !insertmacro WAIT_TUNNEL_RELEASED
  ${EndIf}
  ; The inbound rule that sing-box's TUN adds for itself; none there is no error.
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=all program="$INSTDIR\sing-box.exe"'
  Pop $0
  ; What the service kept in its own folder: the configuration (with the tunnels' keys) and
  ; the elevated updates' log. The folder goes when nothing else is left in it.
  Delete "$APPDATA\OrvelVPN\sing-box.json"
  Delete "$APPDATA\OrvelVPN\OrvelVPN-update.log"
  RMDir "$APPDATA\OrvelVPN"

  ; Run in place (the registered quiet uninstall), this exe stays open while it runs: all
  ; else goes now, the exe and the folder after it has ended.
  StrCpy $2 "$INSTDIR\uninstall.exe"
  ${If} $EXEPATH == $2
    StrCpy $2 "in place"
  ${Else}
    Delete "$INSTDIR\uninstall.exe"
  ${EndIf}
  StrCpy $1 ""
  ; The whole folder only when it is the program's own, as the installer names it; a folder
  ; of another name (a /D= install into a shared place) loses only what was installed.
  ${GetFileName} "$INSTDIR" $0
  ${If} $0 == "OrvelVPN"
    RMDir /r "$INSTDIR"
    ; Whatever is left but this exe: a file that something still holds.
    FindFirst $3 $4 "$INSTDIR\*.*"
    ${DoWhile} $4 != ""
      ${If} $4 != "."
      ${AndIf} $4 != ".."
      ${AndIf} $4 != "uninstall.exe"
        StrCpy $1 "left"
      ${EndIf}
      FindNext $3 $4
    ${Loop}
    FindClose $3
  ${Else}
    !macroundef ORVELVPN_FILE
    !macro ORVELVPN_FILE dir file
      Delete "$INSTDIR${dir}\${file}"
      ${If} ${FileExists} "$INSTDIR${dir}\${file}"
        StrCpy $1 "left"
      ${EndIf}
      RMDir "$INSTDIR${dir}"
    !macroend
    !include "${FILES}"
    Delete "$INSTDIR\sing-box.exe"
    ${If} ${FileExists} "$INSTDIR\sing-box.exe"
      StrCpy $1 "left"
    ${EndIf}
    RMDir "$INSTDIR"
  ${EndIf}
  ${If} $1 == "left"
    ; The uninstaller back in its place, for another try once whatever holds the files ends.
    ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
      CopyFiles /SILENT "$EXEPATH" "$INSTDIR\uninstall.exe"
    ${EndIf}
    !insertmacro FAIL "Не все файлы Orvel VPN удалось удалить из $INSTDIR: их держит запущенная программа. Закройте её и удалите Orvel VPN ещё раз."
  ${EndIf}
  ${If} $2 == "in place"
    InitPluginsDir
    CopyFiles /SILENT "$EXEPATH" "$PLUGINSDIR\leftover.exe"
    System::Call 'kernel32::GetCurrentProcessId() i.r0'
    Exec '"$PLUGINSDIR\leftover.exe" /S /LEFTOVER=$0 _?=$INSTDIR'
  ${EndIf}
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
