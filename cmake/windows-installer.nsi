; The Windows installer: the programs of one staging folder, a Start-menu entry for the desktop
; app, an uninstaller registered with Windows, kvrctl.exe on the user's PATH if asked, installed
; for the current user (the default) or for every user of the PC.
;
; The installer runs with the rights it was started with and never asks for more: the per-user
; install needs no administrator and shows no elevation prompt. Installing for every user (into
; Program Files) is offered only to an installer started as administrator.
;
; Built by the kvr_windows_package target with:
;   makensis -DVERSION=x.y.z -DSTAGE=<folder with the files> -DFILELIST=<its Delete lines>
;            -DOUTFILE=<setup.exe> -DAPP_MUTEX=<name> [-DAPP] [-DICON=<.ico>] windows-installer.nsi
; Silent use: setup.exe /S [/CurrentUser | /AllUsers] [/AddToPath] [/D=<folder>]
;             uninstall.exe /S (the Start-menu entry and the registry remember the mode)
; Exit status 2: refused (the desktop app is running, or all users asked without the rights).
; Nothing here reaches the network.

; A 64-bit installer for 64-bit programs (and for a wine with no 32-bit part).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef VERSION | STAGE | OUTFILE | FILELIST | APP_MUTEX
  !error "VERSION, STAGE, OUTFILE, FILELIST and APP_MUTEX must be defined"
!endif

!define PRODUCT "kVR IP Scanner"
!define PUBLISHER "kVR IP Scanner developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\kvr-ip-scanner"
!define SETTINGS_KEY "Software\kvr-ip-scanner\Installer"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"

!include MUI2.nsh
!include LogicLib.nsh
!include nsDialogs.nsh
!include x64.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include WinMessages.nsh

!define USER_ENVIRONMENT "Environment"
!define MACHINE_ENVIRONMENT "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

; CurrentUser or AllUsers; whether the installer runs with administrator rights.
Var Mode
Var Elevated
Var ModeAllUsersButton

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!ifdef APP
  !define MUI_FINISHPAGE_RUN "$INSTDIR\kvr-ip-scanner.exe"
!endif

Page custom ModePage ModePageLeave
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "MIT License"

; --- the running app ---------------------------------------------------------------------

; The desktop app holds a named mutex while it runs, in its session and in the global namespace.
; One that exists, even one of another user that we may not open, means the app runs: its files
; are neither replaced nor removed then. Interactive: the user may close it and retry.
!macro CHECK_NOT_RUNNING UN
Function ${UN}CheckNotRunning
  ${Do}
    StrCpy $2 0
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\${APP_MUTEX}") p.r0 ?e'
    Pop $1
    ${If} $0 P<> 0
    ${OrIf} $1 = 5
      StrCpy $2 1
    ${EndIf}
    ${If} $0 P<> 0
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Global\${APP_MUTEX}") p.r0 ?e'
    Pop $1
    ${If} $0 P<> 0
    ${OrIf} $1 = 5
      StrCpy $2 1
    ${EndIf}
    ${If} $0 P<> 0
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
    ${If} $2 = 0
      Return
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel 2
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "${PRODUCT} is running. Close it (on this PC, also in other users' sessions), then click Retry." \
        /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
    retry:
  ${Loop}
FunctionEnd
!macroend
!insertmacro CHECK_NOT_RUNNING ""
!insertmacro CHECK_NOT_RUNNING "un."

; --- install mode ------------------------------------------------------------------------

; Whether this process holds administrator rights (started "as administrator"): never asked for.
!macro READ_ELEVATED
  StrCpy $Elevated 0
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    StrCpy $Elevated 1
  ${EndIf}
!macroend

!macro SET_MODE UN
Function ${UN}SetModeCurrentUser
  StrCpy $Mode CurrentUser
  SetShellVarContext current
FunctionEnd
Function ${UN}SetModeAllUsers
  StrCpy $Mode AllUsers
  SetShellVarContext all
FunctionEnd
!macroend
!insertmacro SET_MODE ""
!insertmacro SET_MODE "un."

; The default folder of the mode: the user's own programs folder, or Program Files; the folder of
; an earlier install of the same mode when there is one.
Function DefaultFolder
  ${If} $Mode == AllUsers
    StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    ReadRegStr $0 HKLM "${SETTINGS_KEY}" "InstallLocation"
  ${Else}
    GetKnownFolderPath $INSTDIR {5CD7AEE2-2219-4A67-B85D-6C9CE15660CB} ; FOLDERID_UserProgramFiles
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs"
    ${EndIf}
    StrCpy $INSTDIR "$INSTDIR\${PRODUCT}"
    ReadRegStr $0 HKCU "${SETTINGS_KEY}" "InstallLocation"
  ${EndIf}
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

Function .onInit
  ; The programs are 64-bit.
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs a 64-bit version of Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  Call CheckNotRunning
  !insertmacro READ_ELEVATED
  ; A folder given with /D stays the choice.
  StrCpy $R9 $INSTDIR
  Call SetModeCurrentUser
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AllUsers" $1
  ${IfNot} ${Errors}
    ${If} $Elevated = 0
      MessageBox MB_OK|MB_ICONSTOP "Installing for all users needs administrator rights: start \
          the installer with $\"Run as administrator$\", or install for yourself alone." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Call SetModeAllUsers
  ${EndIf}
  Call DefaultFolder
  ${If} $R9 != ""
    StrCpy $INSTDIR $R9
  ${EndIf}
  Call PathFromCommandLine
FunctionEnd

; Who the programs are for. All users only for an installer with administrator rights; the
; page says how to get them instead of asking Windows for them.
Function ModePage
  !insertmacro MUI_HEADER_TEXT "Installation for" "Install for yourself, or for every user of this PC."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 10u 100% 12u "For me only (no administrator rights needed)"
  Pop $1
  ${NSD_CreateRadioButton} 0 28u 100% 12u "For all users of this PC (into Program Files)"
  Pop $ModeAllUsersButton
  ${If} $Elevated = 0
    EnableWindow $ModeAllUsersButton 0
    ${NSD_CreateLabel} 12u 44u 95% 24u "To install for all users, close this installer and \
        start it with $\"Run as administrator$\"."
    Pop $0
  ${EndIf}
  ${If} $Mode == AllUsers
    ${NSD_Check} $ModeAllUsersButton
  ${Else}
    ${NSD_Check} $1
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $ModeAllUsersButton $0
  ${If} $0 = ${BST_CHECKED}
  ${AndIf} $Elevated = 1
    ${If} $Mode != AllUsers
      Call SetModeAllUsers
      Call DefaultFolder
    ${EndIf}
  ${ElseIf} $Mode != CurrentUser
    Call SetModeCurrentUser
    Call DefaultFolder
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  Call un.CheckNotRunning
  !insertmacro READ_ELEVATED
  Call un.SetModeCurrentUser
  ${un.GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/AllUsers" $1
  ${IfNot} ${Errors}
    ${If} $Elevated = 0
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} was installed for all users: removing it needs \
          administrator rights. Start the uninstaller with $\"Run as administrator$\"." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Call un.SetModeAllUsers
  ${EndIf}
FunctionEnd

; --- PATH --------------------------------------------------------------------------------

; The PATH of the mode, read into $0 (REG_EXPAND_SZ or REG_SZ). $1 = 1 when it may be rewritten:
; a PATH near the installer's string limit could have been cut when read, and is left alone.
!macro READ_PATH UN
Function ${UN}ReadPath
  ClearErrors
  ${If} $Mode == AllUsers
    ReadRegStr $0 HKLM "${MACHINE_ENVIRONMENT}" "Path"
  ${Else}
    ReadRegStr $0 HKCU "${USER_ENVIRONMENT}" "Path"
  ${EndIf}
  StrCpy $1 1
  StrLen $2 $0
  StrLen $3 $INSTDIR
  IntOp $2 $2 + $3
  IntOp $2 $2 + 2
  ${If} $2 >= ${NSIS_MAX_STRLEN}
    StrCpy $1 0
  ${EndIf}
FunctionEnd

Function ${UN}WritePath
  ${If} $Mode == AllUsers
    ${If} $0 == ""
      DeleteRegValue HKLM "${MACHINE_ENVIRONMENT}" "Path"
    ${Else}
      WriteRegExpandStr HKLM "${MACHINE_ENVIRONMENT}" "Path" $0
    ${EndIf}
  ${Else}
    ${If} $0 == ""
      DeleteRegValue HKCU "${USER_ENVIRONMENT}" "Path"
    ${Else}
      WriteRegExpandStr HKCU "${USER_ENVIRONMENT}" "Path" $0
    ${EndIf}
  ${EndIf}
  ; Explorer and new consoles take the new PATH without a new logon.
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd
!macroend
!insertmacro READ_PATH ""
!insertmacro READ_PATH "un."

Section "Programs" SecPrograms
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; The staging folder holds exactly what is installed.
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr SHCTX "${SETTINGS_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" \
      '"$INSTDIR\uninstall.exe" /$Mode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" \
      '"$INSTDIR\uninstall.exe" /$Mode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
!ifdef APP
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kvr-ip-scanner.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\kvr-ip-scanner.exe"
!endif
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe" \
      "/$Mode"
SectionEnd

; Off unless chosen (or /AddToPath): kvrctl in every new console. The folder is added once, and
; the uninstaller takes out only what was added here.
Section /o "kvrctl on the PATH" SecPath
  Call ReadPath
  ${If} $1 = 0
    DetailPrint "PATH is too long to change safely: add $INSTDIR to it yourself."
    MessageBox MB_OK|MB_ICONEXCLAMATION "Your PATH is too long for the installer to change it \
        safely. Add $INSTDIR to it yourself to run kvrctl from any console." /SD IDOK
    Return
  ${EndIf}
  StrCpy $2 $0
  ${WordAdd} $0 ";" "+$INSTDIR" $0
  ${If} $0 != $2
    Call WritePath
    WriteRegStr SHCTX "${SETTINGS_KEY}" "AddedToPath" "$INSTDIR"
  ${EndIf}
SectionEnd

Function PathFromCommandLine
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AddToPath" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecPath} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

LangString DESC_SecPrograms ${LANG_ENGLISH} "The desktop app, kvrctl and the device simulator."
LangString DESC_SecPath ${LANG_ENGLISH} "Add the program folder to your PATH, so that kvrctl runs in any new console."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPrograms} $(DESC_SecPrograms)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} $(DESC_SecPath)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "Uninstall"
  ; The entries first and the uninstaller itself last, so that its file is gone only when
  ; everything else is.
  ReadRegStr $4 SHCTX "${SETTINGS_KEY}" "AddedToPath"
  ${If} $4 != ""
    StrCpy $R8 $INSTDIR
    StrCpy $INSTDIR $4
    Call un.ReadPath
    StrCpy $INSTDIR $R8
    ${If} $1 = 1
      StrCpy $2 $0
      ${un.WordAdd} $0 ";" "-$4" $0
      ${If} $0 != $2
        Call un.WritePath
      ${EndIf}
    ${Else}
      DetailPrint "PATH is too long to change safely: take $4 out of it yourself."
    ${EndIf}
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  DeleteRegKey SHCTX "${SETTINGS_KEY}"
  DeleteRegKey /ifempty SHCTX "Software\kvr-ip-scanner"
  ; Only what the installer put there: a folder the user chose keeps anything else it holds.
  !include "${FILELIST}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
