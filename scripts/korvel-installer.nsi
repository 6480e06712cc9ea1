; Korvel's setup program for 64-bit Windows: installs the folder the zip is
; made from for the current user, without administrator rights, with a Start
; menu shortcut and, when ticked, a desktop shortcut, and registers an
; uninstaller that removes exactly what was installed. Its pages are in
; Simplified Chinese, like the program.
;
; scripts/windows-package compiles it (makensis -INPUTCHARSET UTF8) with:
;   VERSION   the project's version, x.y.z
;   FILES     an include of SetOutPath and File lines, one per staged file
;   REMOVE    an include of Delete and RMDir lines for the same files
;   LICENSE   the licence texts in one file (UTF-8 with a BOM, CRLF)
;   ICON      korvel.ico
;   SIZE_KB   the staged folder's size, for Windows' list of programs
;   OUTFILE   the setup program to write
;
; Options: /S installs silently, /DESKTOP ticks the desktop shortcut (for
; silent installs); /D=FOLDER (last) installs elsewhere.

Unicode true
; A 64-bit installer: it installs a 64-bit program, and Wine runs it
; without a 32-bit Wine.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvel"

Name "Korvel"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Korvel"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Korvel ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\korvel.exe"

; SimpChinese's text for this page names the button "我同意(I)", while
; the button reads "我接受(I)"; the other pages' texts name their buttons
; as they read.
!define MUI_LICENSEPAGE_TEXT_BOTTOM "如果你接受许可证的条款，请点击 [我接受(I)] 继续安装。你必须接受许可证才能安装 $(^NameDA)。"
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; No copyright line, as in korvel.exe's own version resource.
!pragma warning disable 9100
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "Korvel"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "Korvel"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "Korvel 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"

Section "Korvel（必需）" SecProgram
  SectionIn RO
  SetShellVarContext current

  ; An installed Korvel is first removed by its own uninstaller, which
  ; deletes exactly the files of that version: files this version no longer
  ; ships go too, and whatever else is in the folder stays. Run in place
  ; (_?=) so that ExecWait waits for it; it cannot delete itself that way.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\Uninstall.exe"
    DetailPrint "卸载旧版本：$0"
    ExecWait '"$0\Uninstall.exe" /S _?=$0'
    Delete "$0\Uninstall.exe"
    RMDir "$0"
  ${EndIf}

  !include "${FILES}"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; A shortcut starts in the folder SetOutPath set last: the user's own, so
  ; that Korvel starts where the user works, not among its DLLs. No File
  ; line follows. The finish page's run starts there too.
  SetOutPath "$PROFILE"
  CreateShortcut "$SMPROGRAMS\Korvel.lnk" "$INSTDIR\korvel.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Korvel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Korvel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\korvel.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Off unless ticked: a program should not put itself on the desktop unasked.
Section /o "桌面快捷方式" SecDesktop
  SetShellVarContext current
  SetOutPath "$PROFILE"
  CreateShortcut "$DESKTOP\Korvel.lnk" "$INSTDIR\korvel.exe"
  ; So that the uninstaller removes a desktop Korvel.lnk only if it is ours.
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "DesktopShortcut" 1
SectionEnd

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DESKTOP" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecDesktop} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

; NSIS runs the uninstaller from a copy of itself in the temporary folder
; (~nsu*.tmp), so that Uninstall.exe can be deleted. The copy cannot delete
; itself, and having it deleted at the next start takes administrator
; rights, so it would stay: a hidden cmd deletes it and then its folder once
; this process has ended, trying each second for two minutes. Only a copy
; in a folder of that name in the temporary folder, and rd keeps a folder
; that is not empty. No "@(" in the loop: Wine's cmd does not take it.
Var own_copy_removal
Function un.RemoveOwnCopy
  ${GetParent} "$EXEDIR" $0
  ${GetFileName} "$EXEDIR" $1
  StrCpy $2 $1 4
  StrCpy $3 $1 "" -4
  ${If} $0 == $TEMP
  ${AndIf} $2 == "~nsu"
  ${AndIf} $3 == ".tmp"
  ${AndIf} $own_copy_removal == ""
    StrCpy $own_copy_removal 1
    SetOutPath "$TEMP"
    ExecShell "" "$SYSDIR\cmd.exe" '/d /q /c for /l %i in (1,1,120) do (del /f /q "$EXEPATH" 2>nul & rd "$EXEDIR" 2>nul & if exist "$EXEDIR" ping -n 2 127.0.0.1 > nul )' SW_HIDE
  ${EndIf}
FunctionEnd

; After the last page in a window; a silent uninstall has none.
Function un.onGUIEnd
  Call un.RemoveOwnCopy
FunctionEnd

Function un.onUninstSuccess
  ${If} ${Silent}
    Call un.RemoveOwnCopy
  ${EndIf}
FunctionEnd

Function un.onUninstFailed
  ${If} ${Silent}
    Call un.RemoveOwnCopy
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "DesktopShortcut"
  ${If} $0 == 1
    Delete "$DESKTOP\Korvel.lnk"
  ${EndIf}
  Delete "$SMPROGRAMS\Korvel.lnk"

  !include "${REMOVE}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
