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
;   TIVAX_PRODUCT_NAME, TIVAX_PROGRAM_FILE_NAME, TIVAX_APP_FOLDER_NAME,
;   TIVAX_WEBVIEW_FOLDER_NAME, TIVAX_SETTINGS_FILE_NAME
;                     the names the program itself uses (cmake/names.cmake)
;   TIVAX_FILES       an .nsh of TIVAX_INSTALL_FILE lines: the program and
;                     the files beside it
;   TIVAX_PAGE_FILES  an .nsh of TIVAX_INSTALL_FOLDER and TIVAX_INSTALL_FILE
;                     lines: the page, installed as htmlui
;   TIVAX_ICON        tivax.ico
;   TIVAX_WEBVIEW2_BOOTSTRAPPER (optional) Microsoft's WebView2 bootstrapper,
;                     packed in and run when no WebView2 Runtime is installed
;   TIVAX_SIGN        (optional) a command that Authenticode-signs, in place,
;                     the file named after it: the uninstaller and the installer

; A 64-bit installer where the NSIS build has 64-bit stubs (Debian's has).
!if /FileExists "${NSISDIR}/Stubs/lzma-amd64-unicode"
  Target amd64-unicode
!else
  Unicode true
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include TextFunc.nsh
!include WordFunc.nsh
!include x64.nsh

!define PRODUCT "${TIVAX_PRODUCT_NAME}"
!define PROGRAM "${TIVAX_PROGRAM_FILE_NAME}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; Every file an install wrote, one path under the install folder a line
; (UTF-16LE): what an upgrade and the uninstaller remove.
!define INSTALLED_LIST "installed-files.txt"
; The Evergreen WebView2 Runtime's client key, machine-wide or per user.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
; The oldest Runtime the window works with (its custom scheme registration).
!define WEBVIEW2_MINIMUM "110.0.1587.40"
; ERROR_SHARING_VIOLATION: the files are in use by a running tivax.exe.
!define EXIT_PROGRAM_RUNNING 32

; PROCESSENTRY32W: its size and where szExeFile starts, for this target
; (th32ProcessID is its third DWORD).
!if ${NSIS_PTR_SIZE} > 4
  !define PROCESSENTRY_SIZE 568
  !define PROCESSENTRY_NAME 44
!else
  !define PROCESSENTRY_SIZE 556
  !define PROCESSENTRY_NAME 36
!endif

!ifdef TIVAX_SIGN
  !uninstfinalize '${TIVAX_SIGN} "%1"' = 0
  !finalize '${TIVAX_SIGN} "%1"' = 0
!endif

Name "${PRODUCT}"
OutFile "${TIVAX_OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true
BrandingText "${PRODUCT} ${TIVAX_VERSION}"

VIProductVersion "${TIVAX_VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${TIVAX_VERSION}"
VIAddVersionKey "FileVersion" "${TIVAX_VERSION}"
VIAddVersionKey "CompanyName" "${TIVAX_PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "${TIVAX_PUBLISHER}"

!define MUI_ICON "${TIVAX_ICON}"
!define MUI_UNICON "${TIVAX_ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE UseOwnFolder
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_TEXT_TOP "Your settings and web data are kept unless you tick the box."
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var InstalledList ; the list being written, while installing

; Installs the file `source` as `path` (under the install folder) and lists it.
!macro TIVAX_INSTALL_FILE path source
  File "/oname=$INSTDIR\${path}" "${source}"
  FileWriteUTF16LE $InstalledList "${path}$\r$\n"
!macroend
!macro TIVAX_INSTALL_FOLDER path
  CreateDirectory "$INSTDIR\${path}"
!macroend

; Sets $0 to a TOKEN_USER buffer (free it with System::Free) for the token of
; the process handle $0, or to 0 when the token cannot be read.
!macro TIVAX_PROGRAM_CHECKS un
Function ${un}TokenUser
  Push $1
  Push $2
  Push $3
  StrCpy $3 0
  System::Call 'advapi32::OpenProcessToken(p r0, i 8, *p .r1) i .r2' ; TOKEN_QUERY
  ${If} $2 <> 0
    System::Alloc 256 ; TOKEN_USER and the SID it points to
    Pop $3
    System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r3, i 256, *i .r2) i .r0' ; TokenUser
    ${If} $0 = 0
      System::Free $3
      StrCpy $3 0
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Sets $0 to 1 while this user runs a process named tivax.exe (any letter
; case; in any of their sessions), else 0. Another user's copy keeps no file
; of this install in use, and their settings are their own. A process is this
; user's when its token's user SID is the installer's own; one that cannot
; be opened is another user's. If the installer cannot read its own SID it
; counts every copy, as a check of all users would.
Function ${un}FindRunningProgram
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
!ifdef TIVAX_TEST_OWN_SID
  ; Tests only: the installer takes this SID for its own.
  System::Call 'advapi32::ConvertStringSidToSidW(w "${TIVAX_TEST_OWN_SID}", *p .r6) i .r0'
  System::Alloc 16
  Pop $5
  System::Call '*$5(p r6)'
!else
  System::Call 'kernel32::GetCurrentProcess() p .r0'
  Call ${un}TokenUser
  StrCpy $5 $0
!endif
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
      ${If} $4 == "${PROGRAM}"
        System::Call '*$2(i, i, i .r4)'
        Push $0
        Push $4
        Call ${un}IsOwnProcess
        Pop $4
        Pop $0
        ${If} $4 = 1
          StrCpy $0 1
        ${EndIf}
      ${EndIf}
      ${If} $0 = 1
        StrCpy $3 0
      ${Else}
        System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
      ${EndIf}
    ${EndWhile}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  ${If} $5 <> 0
    System::Free $5
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Replaces the process id on the stack with 1 when that process is this
; user's (its token's user SID equals the one in the TOKEN_USER buffer $5;
; $5 = 0: every process is), else 0.
Function ${un}IsOwnProcess
  Exch $0
  Push $1
  Push $2
  Push $3
  ${If} $5 = 0
    StrCpy $0 1
  ${Else}
    System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r0) p .r1' ; PROCESS_QUERY_LIMITED_INFORMATION
    StrCpy $0 0
    ${If} $1 P<> 0
      StrCpy $0 $1
      Call ${un}TokenUser
      System::Call 'kernel32::CloseHandle(p r1)'
      ${If} $0 <> 0
        StrCpy $3 $0
        System::Call '*$3(p .r1)'
        System::Call '*$5(p .r2)'
        System::Call 'advapi32::EqualSid(p r1, p r2) i .r0'
        ${If} $0 <> 0
          StrCpy $0 1
        ${EndIf}
        System::Free $3
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Returns once no tivax.exe of this user runs. Until then it asks the user to
; close it; a user who cancels, and silent mode, end the run with
; EXIT_PROGRAM_RUNNING.
Function ${un}WaitForProgramToClose
  Push $0
  retry:
    Call ${un}FindRunningProgram
    StrCmp $0 0 closed
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. Close its window, then click Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel ${EXIT_PROGRAM_RUNNING}
    Quit
  closed:
  Pop $0
FunctionEnd

; Removes the files that the list in the install folder names (only those
; inside the folder), each folder they leave empty, and the list itself.
Function ${un}RemoveListedFiles
  Push $0
  Push $1
  Push $2
  Push $3
  ClearErrors
  FileOpen $0 "$INSTDIR\${INSTALLED_LIST}" r
  ${IfNot} ${Errors}
    StrLen $3 "$INSTDIR\"
    ${Do}
      ClearErrors
      FileReadUTF16LE $0 $1
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      ${TrimNewLines} "$1" $1
      ${If} $1 == ""
        ${Continue}
      ${EndIf}
      ClearErrors
      GetFullPathName $1 "$INSTDIR\$1"
      StrCpy $2 $1 $3
      ${If} ${Errors}
      ${OrIf} $2 != "$INSTDIR\"
        ${Continue}
      ${EndIf}
      Delete "$1"
      ; Its folders, deepest first, while they are empty.
      ${GetParent} "$1" $1
      StrLen $2 $1
      ${DoWhile} $2 >= $3
        RMDir "$1"
        ${GetParent} "$1" $1
        StrLen $2 $1
      ${Loop}
    ${Loop}
    FileClose $0
    Delete "$INSTDIR\${INSTALLED_LIST}"
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro TIVAX_PROGRAM_CHECKS ""
!insertmacro TIVAX_PROGRAM_CHECKS "un."

; A chosen folder that holds other things but no tivax.exe gets \Tivax
; appended, so the program's files never mix with the user's own. An empty
; or new folder, or an earlier install, is taken as it is.
Function UseOwnFolder
  ${IfNot} ${FileExists} "$INSTDIR\${PROGRAM}"
    ${DirState} "$INSTDIR" $0
    ${If} $0 = 1
      StrCpy $INSTDIR "$INSTDIR\${PRODUCT}"
    ${EndIf}
  ${EndIf}
FunctionEnd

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

; Runs the packed-in bootstrapper, or says where to get the Runtime, when no
; Runtime of at least WEBVIEW2_MINIMUM is installed.
Function EnsureWebView2Runtime
  Call FindWebView2Runtime
  ${If} $0 != ""
    ${VersionCompare} "$0" "${WEBVIEW2_MINIMUM}" $1
    ${If} $1 != 2
      DetailPrint "WebView2 Runtime $0 is installed"
      Return
    ${EndIf}
    DetailPrint "WebView2 Runtime $0 is older than ${WEBVIEW2_MINIMUM}"
  ${EndIf}
!ifdef TIVAX_WEBVIEW2_BOOTSTRAPPER
  DetailPrint "Installing the WebView2 Runtime"
  InitPluginsDir
  File "/oname=$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" "${TIVAX_WEBVIEW2_BOOTSTRAPPER}"
  ExecWait '"$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe" /silent /install' $0
  ${If} $0 != 0
    DetailPrint "The WebView2 Runtime's installer ended with status $0"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The Microsoft Edge WebView2 Runtime could not be installed (status $0). ${PRODUCT} needs version ${WEBVIEW2_MINIMUM} or later: get it from ${WEBVIEW2_DOWNLOAD}" /SD IDOK
  ${EndIf}
!else
  DetailPrint "The WebView2 Runtime ${WEBVIEW2_MINIMUM} or later is not installed; get it from ${WEBVIEW2_DOWNLOAD}"
  MessageBox MB_YESNO|MB_ICONINFORMATION "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, version ${WEBVIEW2_MINIMUM} or later, which is not installed on this computer. Get it from ${WEBVIEW2_DOWNLOAD}$\r$\n$\r$\nOpen that page now?" /SD IDNO IDNO +2
  ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
!endif
FunctionEnd

Function .onInit
  Call WaitForProgramToClose
  Call UseOwnFolder
FunctionEnd

Section "${PRODUCT}"
  SectionIn RO
  ; It may have been started while the wizard was open.
  Call WaitForProgramToClose
  ; What the earlier install wrote goes first, so nothing that this version
  ; no longer ships stays; files the user added stay.
  Call RemoveListedFiles
  SetOutPath "$INSTDIR"
  ClearErrors
  FileOpen $InstalledList "$INSTDIR\${INSTALLED_LIST}" w
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "Could not write $INSTDIR\${INSTALLED_LIST}" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  !include "${TIVAX_FILES}"
  !include "${TIVAX_PAGE_FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  FileWriteUTF16LE $InstalledList "uninstall.exe$\r$\n"
  FileClose $InstalledList
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${TIVAX_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${TIVAX_PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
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

Section "un.${PRODUCT}" SectionProgram
  SectionIn RO
  Call un.WaitForProgramToClose
  Call un.RemoveListedFiles
  ; Ours even when the list was lost.
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: whatever else the user keeps there stays.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Off unless ticked, and so never in silent mode.
Section /o "un.Settings and web data" SectionUserData
  ${If} $APPDATA != ""
    RMDir /r "$APPDATA\${TIVAX_APP_FOLDER_NAME}"
    RMDir /r "$APPDATA\${TIVAX_WEBVIEW_FOLDER_NAME}"
  ${EndIf}
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionProgram} "The program, its page, the Start-menu shortcut and the entry in the list of installed apps."
  !insertmacro MUI_DESCRIPTION_TEXT ${SectionUserData} "Also removes your ${PRODUCT} settings ($APPDATA\${TIVAX_APP_FOLDER_NAME}\${TIVAX_SETTINGS_FILE_NAME}) and web data ($APPDATA\${TIVAX_WEBVIEW_FOLDER_NAME}). Leave it off to keep them for a later install."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
