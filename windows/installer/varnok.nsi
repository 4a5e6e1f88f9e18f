; The players' installer, built by scripts/installer-windows:
;   makensis -INPUTCHARSET UTF8 -DVERSION=<x.y.z> -DPACKAGE=<folder from scripts/package-windows> -DICON=<.ico>
;            -DOUTFILE=<VarnokSetup-x.y.z.exe> [-DSIGN=<command that signs the file named last>] varnok.nsi
; It installs per machine into Program Files\Varnok, where only administrators may write: the launcher runs as
; the player, and varnok-system.exe beside it does the few steps that need administrator rights. /S installs (and
; the uninstaller's /S removes) without a window; /S /LAUNCH starts the launcher at the end as the finish page
; does, as the player.
; A 64-bit installer for a 64-bit launcher: it sees Program Files and the registry as the launcher does.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!define PRODUCT "MTA Varnok"
!define PUBLISHER "Varnok"
!define LAUNCHER "varnok-launcher.exe"
!define SYSTEM_PROGRAM "varnok-system.exe"
; The launcher's top-level window class: a running launcher is found by it and asked to close.
!define LAUNCHER_WINDOW_CLASS "VarnokLauncherWindow"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Varnok"
; The launcher's own machine-wide values and folder (under ProgramData, where its self-update stages the new
; executable); the game client's keys are the game's and stay.
!define LAUNCHER_KEY "Software\Varnok"
!define LAUNCHER_MACHINE_DATA "Varnok"

!ifdef SIGN
  ; The uninstaller is signed before it is packed into the installer, the installer once it is written.
  !uninstfinalize '${SIGN} "%1"' = 0
  !finalize '${SIGN} "%1"' = 0
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Varnok"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Запустить лаунчер"
!define MUI_FINISHPAGE_RUN_FUNCTION StartLauncherAsPlayer

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"

; Ends a running launcher before its files are replaced or removed: asks its window to close (the launcher
; quits as through its close button) and waits until Windows lets its executable be written, which it does not
; while the program runs; if it still runs, asks the player to close it (a silent run ends it).
!macro CLOSE_LAUNCHER prefix
Function ${prefix}LauncherRuns
  StrCpy $R0 0
  ${If} ${FileExists} "$INSTDIR\${LAUNCHER}"
    ClearErrors
    FileOpen $R1 "$INSTDIR\${LAUNCHER}" a
    ${If} ${Errors}
      StrCpy $R0 1
    ${Else}
      FileClose $R1
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ${prefix}WaitForLauncherToEnd
  ${For} $R2 1 50
    Call ${prefix}LauncherRuns
    ${If} $R0 == 0
      Return
    ${EndIf}
    Sleep 200
  ${Next}
FunctionEnd

Function ${prefix}CloseLauncher
  FindWindow $0 "${LAUNCHER_WINDOW_CLASS}"
  ${If} $0 != 0
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  ${EndIf}
  Call ${prefix}WaitForLauncherToEnd
  ${DoWhile} $R0 == 1
    ${If} ${Silent}
      nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${LAUNCHER}'
      Pop $1
      Call ${prefix}WaitForLauncherToEnd
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Лаунчер ${PRODUCT} запущен. Закройте его и нажмите «Повтор»." IDRETRY +2
    Abort
    Call ${prefix}LauncherRuns
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_LAUNCHER ""
!insertmacro CLOSE_LAUNCHER "un."

; Starts the installed launcher as the player. The installer runs elevated, and a program it starts itself
; would get its administrator token. Explorer started with a program's path hands it to the desktop's running
; Explorer, which starts it with the player's own rights, as a double click would; its arguments can't go
; that way, and the launcher needs none.
Function StartLauncherAsPlayer
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${LAUNCHER}"'
FunctionEnd

Function .onInstSuccess
  ${If} ${Silent}
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/LAUNCH" $R1
    ${IfNot} ${Errors}
      Call StartLauncherAsPlayer
    ${EndIf}
  ${EndIf}
FunctionEnd

Function .onInit
  ; Always Program Files: a folder only administrators can write, whatever /D says.
  StrCpy $INSTDIR "$PROGRAMFILES64\Varnok"
  SetShellVarContext all
FunctionEnd

Section "Лаунчер" SectionLauncher
  SectionIn RO
  Call CloseLauncher
  SetOutPath "$INSTDIR"
  File "${PACKAGE}\${LAUNCHER}"
  File "${PACKAGE}\${SYSTEM_PROGRAM}"
  File "${PACKAGE}\varnok-ops.exe"
  File "${PACKAGE}\WebView2Loader.dll"
  SetOutPath "$INSTDIR\licenses"
  File "${PACKAGE}\licenses\*.txt"
  SetOutPath "$INSTDIR"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${LAUNCHER},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Ярлык на рабочем столе" SectionDesktop
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER}"
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionLauncher} "Лаунчер ${PRODUCT}, его программа для шагов с правами администратора и ярлык в меню «Пуск»."
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionDesktop} "Ярлык лаунчера на рабочем столе."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "un.Лаунчер" SectionUnLauncher
  SectionIn RO
  Call un.CloseLauncher
  Delete "$INSTDIR\${LAUNCHER}"
  ; What a self-update left: the replaced launcher put aside, or a copy it did not get to put in place.
  Delete "$INSTDIR\varnok-launcher.old.exe"
  Delete "$INSTDIR\${LAUNCHER}.varnok-part"
  Delete "$INSTDIR\${SYSTEM_PROGRAM}"
  Delete "$INSTDIR\varnok-ops.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${LAUNCHER_KEY}"
  ; In the all-users context $APPDATA is the ProgramData folder.
  RMDir /r "$APPDATA\${LAUNCHER_MACHINE_DATA}"
SectionEnd

; The player's own data: settings, the log and the page's storage. Kept unless the player ticks this.
Section /o "un.Настройки и журнал" SectionUnPlayerData
  SetShellVarContext current
  RMDir /r "$APPDATA\Varnok"
  RMDir /r "$APPDATA\VarnokWebView"
  SetShellVarContext all
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionUnLauncher} "Файлы лаунчера, ярлыки и запись в списке программ. Папка игры остаётся."
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionUnPlayerData} "Настройки и журнал лаунчера в папке «%APPDATA%\Varnok»."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
