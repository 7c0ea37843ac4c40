; The per-user installer of Orvel VPN. scripts/package-windows compiles it with makensis:
;   makensis -DVERSION=1.0.58 -DPAYLOAD=DIR -DFILES=FILE.nsh -DOUTFILE=SETUP.exe
;            [-DSIGN=COMMAND] installer/orvelvpn.nsi
; PAYLOAD is the package's folder OrvelVPN/; FILES lists its files, one ORVELVPN_FILE line
; each, in a fixed order; SIGN, when given, signs a file in place (the uninstaller and the
; setup itself).
; It installs into %LOCALAPPDATA%\Programs\OrvelVPN without administrator rights, with the
; same layout as the zip package, so the program's self-update works on an installed copy.
; /S installs (and the uninstaller uninstalls) silently; /DESKTOP adds the desktop shortcut
; to a silent install.

!ifndef VERSION | PAYLOAD | FILES | OUTFILE
  !error "VERSION, PAYLOAD, FILES and OUTFILE must be defined (see the head of this file)"
!endif

; The default 32-bit stub does nothing on a 64-bit-only system, and the program is 64-bit.
Target amd64-unicode
; bzip2: 5 s of compression for 11.6 MB; LZMA would save 2.3 MB for 30 s more on every
; packaging, which the tests repeat.
SetCompressor /SOLID bzip2
; No file times in the installer: the same payload gives the same bytes.
SetDateSave off
RequestExecutionLevel user
ManifestDPIAware true

!define APP_NAME "Orvel VPN"
!define APP_EXE "OrvelVPN.exe"
!define PUBLISHER "Orvel VPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvelVPN"
!define SHORTCUT "${APP_NAME}.lnk"
; What the running program holds (src/platform/system.hpp, RUNNING_MARKER_NAME).
!define RUNNING_MARKER "Local\OrvelVPN-running"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\OrvelVPN"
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

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION launch_app
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "Orvel VPN будет удалён из этой папки. Ваш доступ и настройки в папке %APPDATA%\OrvelVPN останутся; их можно удалить вручную."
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
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "${PUBLISHER}"

; Files in use cannot be replaced or deleted, so the program must not run. The program runs
; elevated and the installer does not, so no window message would reach it; the named object
; of the session is seen from both sides. Access denied means it exists too: an elevated
; program's object may be closed to the user. A silent run ends with exit code 2 instead of
; asking.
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
        SetErrorLevel 2
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Orvel VPN сейчас запущен. Закройте программу (кнопка «Выход») и нажмите «Повтор»." IDRETRY retry
      SetErrorLevel 2
      Quit
      retry:
    ${Loop}
  FunctionEnd
!macroend
!insertmacro CHECK_NOT_RUNNING ""
!insertmacro CHECK_NOT_RUNNING "un."

!macro ORVELVPN_FILE dir file
  SetOutPath "$INSTDIR${dir}"
  File "${PAYLOAD}${dir}\${file}"
!macroend

Section "Orvel VPN" SEC_APP
  SectionIn RO
  ; Checked again: the program may have been started while the pages were shown.
  Call check_not_running
  !include "${FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "Ярлык на рабочем столе" SEC_DESKTOP
  CreateShortcut "$DESKTOP\${SHORTCUT}" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
SectionEnd

Function .onInit
  Call check_not_running
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DESKTOP" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SEC_DESKTOP}
  ${EndIf}
FunctionEnd

; Through the shell, which asks for the elevation the program needs; a plain start from the
; unelevated installer would be refused.
Function launch_app
  ExecShell "open" "$INSTDIR\${APP_EXE}"
FunctionEnd

Function un.onInit
  Call un.check_not_running
FunctionEnd

; The user's access, settings and logs live in the data folder, which stays.
Section "Uninstall"
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The whole folder only when it is the program's own, as the installer names it; a folder
  ; of another name (a /D= install into a shared place) loses only what was installed.
  ${GetFileName} "$INSTDIR" $0
  ${If} $0 == "OrvelVPN"
    RMDir /r "$INSTDIR"
  ${Else}
    !macroundef ORVELVPN_FILE
    !macro ORVELVPN_FILE dir file
      Delete "$INSTDIR${dir}\${file}"
      RMDir "$INSTDIR${dir}"
    !macroend
    !include "${FILES}"
    Delete "$INSTDIR\sing-box.exe"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}
SectionEnd
