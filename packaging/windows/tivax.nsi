; The Windows installer of Tivax. A per-user install that needs no
; administrator: %LOCALAPPDATA%\Programs\Tivax, a Start-menu shortcut and an
; entry in the list of installed apps under HKCU. Installing again upgrades in
; place. A running tivax.exe is never ended: the installer and the uninstaller
; wait for it to be closed, and in silent mode (/S) end with status 32.
;
; CMake (packaging/windows/CMakeLists.txt) builds it and defines:
;   TIVAX_VERSION     the project's version, major.minor.patch
;   TIVAX_PUBLISHER   the publisher shown in the list of installed apps
;   TIVAX_OUTFILE     the installer to write
;   TIVAX_FILES       an .nsh with the macros TIVAX_INSTALL_FILES and
;                     TIVAX_REMOVE_FILES: the files beside tivax.exe
;   TIVAX_PAGE        the page folder, installed as htmlui
;   TIVAX_ICON        tivax.ico
;   TIVAX_WEBVIEW2_BOOTSTRAPPER (optional) Microsoft's WebView2 bootstrapper,
;                     packed in and run when no WebView2 Runtime is installed

; A 64-bit installer where the NSIS build has 64-bit stubs (Debian's has).
!if /FileExists "${NSISDIR}/Stubs/lzma-amd64-unicode"
  Target amd64-unicode
!else
  Unicode true
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tivax"
; The Evergreen WebView2 Runtime's client key, machine-wide or per user.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
; ERROR_SHARING_VIOLATION: the files are in use by a running tivax.exe.
!define EXIT_PROGRAM_RUNNING 32

; PROCESSENTRY32W: its size and where szExeFile starts, for this target.
!if ${NSIS_PTR_SIZE} > 4
  !define PROCESSENTRY_SIZE 568
  !define PROCESSENTRY_NAME 44
!else
  !define PROCESSENTRY_SIZE 556
  !define PROCESSENTRY_NAME 36
!endif

Name "Tivax"
OutFile "${TIVAX_OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tivax"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true
BrandingText "Tivax ${TIVAX_VERSION}"

VIProductVersion "${TIVAX_VERSION}.0"
VIAddVersionKey "ProductName" "Tivax"
VIAddVersionKey "ProductVersion" "${TIVAX_VERSION}"
VIAddVersionKey "FileVersion" "${TIVAX_VERSION}"
VIAddVersionKey "CompanyName" "${TIVAX_PUBLISHER}"
VIAddVersionKey "FileDescription" "Tivax installer"
VIAddVersionKey "LegalCopyright" "${TIVAX_PUBLISHER}"

!define MUI_ICON "${TIVAX_ICON}"
!define MUI_UNICON "${TIVAX_ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\tivax.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_TEXT_TOP "Your settings and web data are kept unless you tick the box."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!include "${TIVAX_FILES}"

; Sets $0 to 1 while a process named tivax.exe (any letter case) runs, else 0.
!macro TIVAX_PROGRAM_CHECKS un
Function ${un}FindRunningProgram
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $0 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1' ; TH32CS_SNAPPROCESS
  ${If} $1 P<> -1
    System::Alloc ${PROCESSENTRY_SIZE}
    Pop $2
    System::Call '*$2(i ${PROCESSENTRY_SIZE})'
    System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
    ${While} $3 <> 0
      IntPtrOp $4 $2 + ${PROCESSENTRY_NAME}
      System::Call '*$4(&w260 .r4)'
      ${If} $4 == "tivax.exe"
        StrCpy $0 1
        StrCpy $3 0
      ${Else}
        System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
      ${EndIf}
    ${EndWhile}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Returns once no tivax.exe runs. Until then it asks the user to close it;
; a user who cancels, and silent mode, end the run with EXIT_PROGRAM_RUNNING.
Function ${un}WaitForProgramToClose
  Push $0
  retry:
    Call ${un}FindRunningProgram
    StrCmp $0 0 closed
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Tivax is running. Close its window, then click Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel ${EXIT_PROGRAM_RUNNING}
    Quit
  closed:
  Pop $0
FunctionEnd
!macroend
!insertmacro TIVAX_PROGRAM_CHECKS ""
!insertmacro TIVAX_PROGRAM_CHECKS "un."

; Sets $0 to the installed Evergreen WebView2 Runtime's version, or "": the
; client key's pv, machine-wide (64-bit Windows: under WOW6432Node) or per user.
Function FindWebView2Runtime
!if ${NSIS_PTR_SIZE} <= 4
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
!endif
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  SetRegView default
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
FunctionEnd

Function EnsureWebView2Runtime
  Call FindWebView2Runtime
  ${If} $0 != ""
    DetailPrint "WebView2 Runtime $0 is installed"
    Return
  ${EndIf}
!ifdef TIVAX_WEBVIEW2_BOOTSTRAPPER
  DetailPrint "Installing the WebView2 Runtime"
  InitPluginsDir
  File "/oname=$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" "${TIVAX_WEBVIEW2_BOOTSTRAPPER}"
  ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install' $0
  ${If} $0 != 0
    DetailPrint "The WebView2 Runtime's installer ended with status $0"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The Microsoft Edge WebView2 Runtime could not be installed (status $0). Tivax needs it: get it from ${WEBVIEW2_DOWNLOAD}" /SD IDOK
  ${EndIf}
!else
  DetailPrint "The WebView2 Runtime is not installed; get it from ${WEBVIEW2_DOWNLOAD}"
  MessageBox MB_YESNO|MB_ICONINFORMATION "Tivax needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. Get it from ${WEBVIEW2_DOWNLOAD}$\r$\n$\r$\nOpen that page now?" /SD IDNO IDNO +2
  ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
!endif
FunctionEnd

Function .onInit
  Call WaitForProgramToClose
FunctionEnd

Section "Tivax"
  SectionIn RO
  ; It may have been started while the wizard was open.
  Call WaitForProgramToClose
  SetOutPath "$INSTDIR"
  !insertmacro TIVAX_INSTALL_FILES
  ; A new page replaces the old one whole: no file of an older page stays.
  RMDir /r "$INSTDIR\htmlui"
  SetOutPath "$INSTDIR\htmlui"
  File /r "${TIVAX_PAGE}/*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Tivax.lnk" "$INSTDIR\tivax.exe" "" "$INSTDIR\tivax.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tivax"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${TIVAX_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${TIVAX_PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tivax.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call EnsureWebView2Runtime
SectionEnd

Function un.onInit
  Call un.WaitForProgramToClose
FunctionEnd

Section "un.Tivax"
  SectionIn RO
  Call un.WaitForProgramToClose
  !insertmacro TIVAX_REMOVE_FILES
  RMDir /r "$INSTDIR\htmlui"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: whatever else the user keeps there stays.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tivax.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Off unless ticked, and so never in silent mode.
Section /o "un.Also remove my Tivax settings and web data"
  ${If} $APPDATA != ""
    RMDir /r "$APPDATA\Tivax"
    RMDir /r "$APPDATA\WBV_Tivax"
  ${EndIf}
SectionEnd
