; Orvel VPN installer for 64-bit Windows (NSIS 3, Modern UI 2).
;
; Built by packaging/windows/build-installer.sh, which passes:
;   -DVERSION=x.y.z        the product version (CMakeLists.txt's ORVEL_VERSION)
;   -DBIN_DIR=dir          orvel-service.exe, orvel-vpn.exe and orvelctl.exe
;   -DOUT_FILE=path        the installer to write
;   -DICON=file.ico        the product's icon
;   -DENGINES_DIR=dir      optional: OrvelRouting.exe and OrvelBypass.exe
;
; What it does, per machine:
;   - programs into "$PROGRAMFILES64\Orvel VPN" (64-bit registry view throughout);
;   - the service "OrvelVPN" (LocalSystem, automatic start, restarted by the SCM when it fails);
;   - the data folder %ProgramData%\OrvelVPN with its config, assets, logs and private folders,
;     its owner and its access rights (see PrepareDataFolder and SecureDataFolder);
;   - a Start-menu shortcut, the desktop program started at sign-in with --minimized (optional);
;   - the Add/Remove Programs entry and uninstall.exe.
; An upgrade stops the service and the desktop program first and keeps the data folder's contents:
; it only removes links planted in it, the desktop program's log of earlier versions (each account
; keeps its own now, under %LOCALAPPDATA%\OrvelVPN\logs), and sets owner and rights again. It
; leaves the VPN as it was: the service is told before its stop that an upgrade follows, and
; connects a tunnel that ran then again when it starts (the service remembers it, in its private
; folder); the desktop program, when it ran, is started again for the person at this desktop, not
; elevated and minimised to the tray (RelaunchDesktop).
; Every step is written to %ProgramData%\OrvelVPN\logs\install.log (also in silent mode).
;
; Command line: /S silent; /NOAUTOSTART leaves out the sign-in entry; /D=path another folder.
; Uninstaller: /S silent (keeps the data folder); /PURGE also removes the data folder and the
; uninstalling account's own folder of the desktop program (%LOCALAPPDATA%\OrvelVPN, its log).

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined (use packaging/windows/build-installer.sh)"
!endif
!ifndef BIN_DIR
  !error "BIN_DIR is not defined (use packaging/windows/build-installer.sh)"
!endif
!ifndef OUT_FILE
  !error "OUT_FILE is not defined (use packaging/windows/build-installer.sh)"
!endif

!define PRODUCT "Orvel VPN"
!define PUBLISHER "Orvel VPN"
!define SERVICE "OrvelVPN"
!define SERVICE_EXE "orvel-service.exe"
!define DESKTOP_EXE "orvel-vpn.exe"
!define CLI_EXE "orvelctl.exe"
; The desktop program's single-instance identifier (cmd/orvel-vpn), which names its window.
!define APP_ID "example.orvelvpn.desktop"
!define DATA_FOLDER "OrvelVPN"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvelVPN"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "OrvelVPN"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The shortcut through which an upgrade starts the desktop program again (RelaunchDesktop).
!define RELAUNCH_LNK "orvel-vpn-minimized.lnk"
; The service's user-defined control that announces a stop for an upgrade (cmd/orvel-service).
!define UPGRADE_NOTICE_CONTROL 128
; The WebView2 runtime's client key in Edge Update (machine-wide: 32-bit view; per user: HKCU).
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
; Access rights of the data folder (SDDL; SetFolderRights): SYSTEM and Administrators full
; control everywhere; interactive users read; Users modify in config\ and assets\; private\ for
; SYSTEM and Administrators only. "P": not inherited from ProgramData. 0x1200a9: read and execute;
; 0x1301bf: modify.
!define SDDL_DATA "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;IU)"
!define SDDL_SHARED "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)"
!define SDDL_LOGS "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;IU)"
!define SDDL_PRIVATE "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

Var DataDir     ; %ProgramData%\OrvelVPN
Var LogHandle   ; install.log, open while a section runs
Var OldVersion  ; DisplayVersion of an existing install, empty on a first install
Var Problem     ; what went wrong in the step that failed
Var DesktopWasRunning  ; 1 when CloseDesktop found the desktop program running

; --- Pages ---
!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

; Calls the installer's or the uninstaller's copy of a shared function.
!macro CALL name
  !ifdef __UNINSTALL__
    Call un.${name}
  !else
    Call ${name}
  !endif
!macroend
; Writes a line to the details list and install.log.
!macro LOG text
  Push `${text}`
  !insertmacro CALL LogLine
!macroend
; Deletes a program file, waiting for it while it is still in use.
!macro REMOVE_PROGRAM path
  Push `${path}`
  !insertmacro CALL RemoveProgramFile
!macroend
; Runs a command line, logs it with its exit code and output; the exit code (or "error",
; "timeout") is left in $R9.
!macro RUN cmdline
  Push `${cmdline}`
  !insertmacro CALL RunLogged
  Pop $R9
!macroend

; Functions that both the installer and the uninstaller use (NSIS keeps the two apart).
!macro SHARED_FUNCTIONS un
  ; Opens install.log, never through a link: the data folder, logs\ and install.log are first
  ; freed of links (a standard user may have planted them while the folders were theirs to
  ; change); when one cannot be removed, there is no log file, only the details list.
  Function ${un}OpenLog
    Push $0
    StrCpy $LogHandle ""
    StrCpy $0 0
    ${If} ${FileExists} "$DataDir\*.*"
      Push "$DataDir"
      !insertmacro CALL UnlinkName
      Pop $0
    ${EndIf}
    ${If} $0 = 0
      CreateDirectory "$DataDir\logs"
      Push "$DataDir\logs"
      !insertmacro CALL UnlinkName
      Pop $0
    ${EndIf}
    ${If} $0 = 0
      CreateDirectory "$DataDir\logs"
      Push "$DataDir\logs\install.log"
      !insertmacro CALL UnlinkName
      Pop $0
    ${EndIf}
    ${If} $0 = 0
      ClearErrors
      FileOpen $LogHandle "$DataDir\logs\install.log" a
      ${If} ${Errors}
        StrCpy $LogHandle ""
      ${Else}
        FileSeek $LogHandle 0 END
      ${EndIf}
    ${EndIf}
    Pop $0
  FunctionEnd

  Function ${un}CloseLog
    ${If} $LogHandle != ""
      FileClose $LogHandle
      StrCpy $LogHandle ""
    ${EndIf}
  FunctionEnd

  ; Stack: text.
  Function ${un}LogLine
    Exch $0
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    Push $6
    Push $7
    DetailPrint "$0"
    ${If} $LogHandle != ""
      ${GetTime} "" "LS" $1 $2 $3 $4 $5 $6 $7
      FileWrite $LogHandle "$3-$2-$1T$5:$6:$7Z $0$\r$\n"
    ${EndIf}
    Pop $7
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd

  ; Stack: command line. Leaves the exit code on the stack.
  Function ${un}RunLogged
    Exch $0
    Push $1
    Push $2
    Push $3
    nsExec::ExecToStack /TIMEOUT=120000 `$0`
    Pop $1
    Pop $2
    ; Without the output's line ends at its end.
    ${Do}
      StrCpy $3 $2 1 -1
      ${If} $3 != "$\r"
      ${AndIf} $3 != "$\n"
        ${Break}
      ${EndIf}
      StrCpy $2 $2 -1
    ${Loop}
    !insertmacro LOG "run: $0 -> $1"
    ; The output (often several lines) goes to install.log only.
    ${If} $2 != ""
    ${AndIf} $LogHandle != ""
      FileWrite $LogHandle "  $2$\r$\n"
    ${EndIf}
    StrCpy $0 $1
    Pop $3
    Pop $2
    Pop $1
    Exch $0
  FunctionEnd

  ; Stack: haystack, needle (pushed in that order). Leaves 1 when the needle occurs, else 0.
  Function ${un}Contains
    Exch $1  ; needle
    Exch
    Exch $0  ; haystack
    Push $2
    Push $3
    Push $4
    StrLen $2 $1
    StrCpy $3 0
    ${Do}
      StrCpy $4 $0 $2 $3
      ${If} $4 == $1
        StrCpy $0 1
        ${Break}
      ${EndIf}
      ${If} $4 == ""
        StrCpy $0 0
        ${Break}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
    Pop $4
    Pop $3
    Pop $2
    Exch $0
    Exch
    Pop $1
  FunctionEnd

  ; Stops the service "OrvelVPN" when it is registered and waits up to 60 s for it to stop (the
  ; service disconnects the tunnel and ends its children on the way out).
  Function ${un}StopService
    Push $0
    Push $1
    Push $2
    Push $3
    nsExec::ExecToStack `"$SYSDIR\sc.exe" query ${SERVICE}`
    Pop $0
    Pop $1
    ${If} $0 != 0
      !insertmacro LOG "service ${SERVICE}: not registered"
    ${Else}
      Push $1
      Push "STOPPED"
      !insertmacro CALL Contains
      Pop $3
      ${If} $3 == 1
        !insertmacro LOG "service ${SERVICE}: already stopped"
      ${Else}
        !insertmacro RUN `"$SYSDIR\sc.exe" stop ${SERVICE}`
        ${For} $2 1 120
          Sleep 500
          nsExec::ExecToStack `"$SYSDIR\sc.exe" query ${SERVICE}`
          Pop $0
          Pop $1
          ${If} $0 != 0
            StrCpy $3 1  ; gone
            ${Break}
          ${EndIf}
          Push $1
          Push "STOPPED"
          !insertmacro CALL Contains
          Pop $3
          ${If} $3 == 1
            ${Break}
          ${EndIf}
        ${Next}
        ${If} $3 == 1
          !insertmacro LOG "service ${SERVICE}: stopped"
        ${Else}
          !insertmacro LOG "service ${SERVICE}: did not report stopped within 60 s"
        ${EndIf}
      ${EndIf}
    ${EndIf}
    Pop $3
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd

  ; Ends the desktop program in every session. The instance on this desktop is asked first with
  ; the program's own quit message (it ends in order: tray icon removed, web view closed) and
  ; given up to 5 s; then a close request (taskkill without /F, a WM_CLOSE to its windows, which
  ; the window takes as "hide"); whatever still runs 3 s later (other users' sessions) is ended,
  ; as its program file is about to be replaced or removed. The tunnel stays with the service,
  ; which is stopped separately.
  Function ${un}CloseDesktop
    Push $0
    Push $1
    Push $2
    System::Call 'user32::RegisterWindowMessageW(w "OrvelVPN.Quit:${APP_ID}") i .r0'
    FindWindow $1 "OrvelVPN.Window:${APP_ID}"
    ${If} $1 != 0
      StrCpy $DesktopWasRunning 1
      System::Call 'user32::PostMessageW(p r1, i r0, p 0, p 0)'
      ${For} $2 1 20
        Sleep 250
        FindWindow $1 "OrvelVPN.Window:${APP_ID}"
        ${If} $1 == 0
          ${Break}
        ${EndIf}
      ${Next}
    ${EndIf}
    Pop $2
    Pop $1
    Pop $0
    !insertmacro RUN `"$SYSDIR\taskkill.exe" /IM ${DESKTOP_EXE}`
    ; 128: no such process.
    ${If} $R9 != 128
      StrCpy $DesktopWasRunning 1
      Sleep 3000
      !insertmacro RUN `"$SYSDIR\taskkill.exe" /F /IM ${DESKTOP_EXE}`
    ${EndIf}
  FunctionEnd

  ; Stack: path of a program file. Waits up to 15 s until the file can be deleted (a program that
  ; was just ended may hold it a moment longer), then deletes it.
  Function ${un}RemoveProgramFile
    Exch $0
    Push $1
    ${If} ${FileExists} "$0"
      ${For} $1 1 30
        ClearErrors
        Delete "$0"
        ${IfNot} ${Errors}
          ${Break}
        ${EndIf}
        Sleep 500
      ${Next}
      ${If} ${FileExists} "$0"
        !insertmacro LOG "warning: $0 is still in use"
      ${EndIf}
    ${EndIf}
    Pop $1
    Pop $0
  FunctionEnd

  ; Links in the data folder. Until the installer has set its owner and rights, a standard user may
  ; have made any folder in it (or the folder itself) a junction, a mount point or a symbolic link
  ; to another place, for example the program folder: setting rights or deleting through such a
  ; name would act on its target. A reparse point is therefore removed, never followed:
  ; RemoveDirectory removes a junction or a directory link itself, DeleteFile a file link.

  ; Stack: path. Leaves 1 when the name is a reparse point (a junction, mount point or symbolic
  ; link), else 0 (also when it does not exist).
  Function ${un}IsLink
    Exch $0
    Push $1
    System::Call 'kernel32::GetFileAttributesW(w r0) i.r1'
    ${If} $1 = -1
      StrCpy $0 0
    ${Else}
      IntOp $1 $1 & 0x400  ; FILE_ATTRIBUTE_REPARSE_POINT
      ${If} $1 <> 0
        StrCpy $0 1
      ${Else}
        StrCpy $0 0
      ${EndIf}
    ${EndIf}
    Pop $1
    Exch $0
  FunctionEnd

  ; Stack: path. Removes the name when it is a link (not what it points to). Leaves 0 when the
  ; name is no link (any more), 1 when a link is still there.
  Function ${un}UnlinkName
    Exch $0
    Push $1
    Push $2
    Push $0
    !insertmacro CALL IsLink
    Pop $1
    ${If} $1 = 1
      ; Only a link that opens as a link is removed: a system that follows it even when asked not
      ; to (FILE_FLAG_OPEN_REPARSE_POINT) might also remove its target.
      Push $3
      StrCpy $2 0
      ; FILE_READ_ATTRIBUTES; FILE_SHARE_*; OPEN_EXISTING; backup semantics, open reparse point
      System::Call 'kernel32::CreateFileW(w r0, i 0x80, i 7, p 0, i 3, i 0x02200000, p 0) p.r3'
      ${If} $3 P<> -1
        System::Alloc 52
        Pop $1
        System::Call 'kernel32::GetFileInformationByHandle(p r3, p r1) i.r2'
        ${If} $2 <> 0
          System::Call '*$1(i .r2)'
          IntOp $2 $2 & 0x400
        ${EndIf}
        System::Free $1
        System::Call 'kernel32::CloseHandle(p r3)'
      ${EndIf}
      Pop $3
      ${If} $2 = 0
        StrCpy $1 1
        !insertmacro LOG "error: $0 is a junction or symbolic link to another place that does not open as a link here; not removed"
      ${Else}
        System::Call 'kernel32::RemoveDirectoryW(w r0) i.r1 ?e'
        Pop $2
        ${If} $1 = 0
          System::Call 'kernel32::DeleteFileW(w r0) i.r1 ?e'
          Pop $2
        ${EndIf}
        Push $0
        !insertmacro CALL IsLink
        Pop $1
        ${If} $1 = 1
          !insertmacro LOG "error: $0 is a junction or symbolic link to another place and could not be removed (error $2)"
        ${Else}
          !insertmacro LOG "removed $0: a junction or symbolic link to another place stood there"
        ${EndIf}
      ${EndIf}
    ${EndIf}
    StrCpy $0 $1
    Pop $2
    Pop $1
    Exch $0
  FunctionEnd

  ; Stack: folder. Removes every link below the folder (without entering them) and leaves the
  ; number of links that could not be removed.
  Function ${un}UnlinkTree
    Exch $0  ; folder
    Push $1  ; search handle
    Push $2  ; entry
    Push $3  ; links left
    Push $4
    StrCpy $3 0
    ClearErrors
    FindFirst $1 $2 "$0\*.*"
    ${IfNot} ${Errors}
      ${Do}
        ${If} $2 != "."
        ${AndIf} $2 != ".."
          Push "$0\$2"
          !insertmacro CALL IsLink
          Pop $4
          ${If} $4 = 1
            Push "$0\$2"
            !insertmacro CALL UnlinkName
            Pop $4
            IntOp $3 $3 + $4
          ${ElseIf} ${FileExists} "$0\$2\*.*"
            Push "$0\$2"
            !insertmacro CALL UnlinkTree
            Pop $4
            IntOp $3 $3 + $4
          ${EndIf}
        ${EndIf}
        ClearErrors
        FindNext $1 $2
      ${LoopUntil} ${Errors}
      FindClose $1
    ${EndIf}
    StrCpy $0 $3
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Exch $0
  FunctionEnd

  ; Frees the whole data folder of links: the folder itself, its folders and files, and everything
  ; below them. Leaves the number of links that could not be removed.
  Function ${un}UnlinkDataFolder
    Push $0
    Push $1
    Push "$DataDir"
    !insertmacro CALL UnlinkName
    Pop $0
    ${If} $0 = 0
    ${AndIf} ${FileExists} "$DataDir\*.*"
      Push "$DataDir"
      !insertmacro CALL UnlinkTree
      Pop $1
      IntOp $0 $0 + $1
    ${EndIf}
    Pop $1
    Exch $0
  FunctionEnd

  ; The service, Program Files and HKLM need an administrator (UAC asks for one; this catches a
  ; standard account where UAC is off).
  Function ${un}RequireAdmin
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "Admin"
      MessageBox MB_OK|MB_ICONSTOP "Orvel VPN is installed and removed by an administrator." /SD IDOK
      SetErrorLevel 740  ; ERROR_ELEVATION_REQUIRED
      Quit
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

; Ends the install with a message (logged; silent installs show no box, exit code 2).
!macro FAIL text
  !insertmacro LOG "error: ${text}"
  Call CloseLog
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  Abort
!macroend

; Registers the service "OrvelVPN", or updates the registration of an earlier install, through
; the SCM: own process, LocalSystem, the quoted program path (the path has a space).
;
; Start type: automatic. The service starts idle (the tunnel connects only when the desktop
; program asks), so running it from boot costs little, and it is then already there when the
; desktop program starts at sign-in, for every user and without elevation. Not "delayed
; automatic": that start comes about two minutes after boot, after the sign-in start of the
; desktop program, which would then open without a service. Not "manual": every sign-in would
; depend on the desktop program starting it.
Function RegisterService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $1 `"$INSTDIR\${SERVICE_EXE}"`
  ; SC_MANAGER_ALL_ACCESS
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0xF003F) p.r2 ?e'
  Pop $0
  ${If} $2 P= 0
    !insertmacro FAIL "Cannot open the Service Control Manager (error $0)."
  ${EndIf}
  ; SERVICE_ALL_ACCESS
  System::Call 'advapi32::OpenServiceW(p r2, w "${SERVICE}", i 0xF01FF) p.r3 ?e'
  Pop $0
  ${If} $3 P<> 0
    ; SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL; account unchanged.
    System::Call 'advapi32::ChangeServiceConfigW(p r3, i 0x10, i 2, i 1, w r1, p 0, p 0, p 0, p 0, p 0, w "${PRODUCT}") i.r4 ?e'
    Pop $0
    ${If} $4 = 0
      System::Call 'advapi32::CloseServiceHandle(p r3)'
      System::Call 'advapi32::CloseServiceHandle(p r2)'
      !insertmacro FAIL "Cannot update the service ${SERVICE} (error $0)."
    ${EndIf}
    !insertmacro LOG "service ${SERVICE}: registration updated ($1, automatic start)"
  ${Else}
    System::Call 'advapi32::CreateServiceW(p r2, w "${SERVICE}", w "${PRODUCT}", i 0xF01FF, i 0x10, i 2, i 1, w r1, p 0, p 0, p 0, p 0, p 0) p.r3 ?e'
    Pop $0
    ${If} $3 P= 0
      System::Call 'advapi32::CloseServiceHandle(p r2)'
      !insertmacro FAIL "Cannot register the service ${SERVICE} (error $0)."
    ${EndIf}
    !insertmacro LOG "service ${SERVICE}: registered ($1, automatic start)"
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p r3)'
  System::Call 'advapi32::CloseServiceHandle(p r2)'

  !insertmacro RUN `"$SYSDIR\sc.exe" description ${SERVICE} "Builds and runs the tunnel of Orvel VPN for the Orvel VPN desktop program."`
  ; Recovery: restart after 5 s, 10 s, then 60 s; the count starts over after a day without a
  ; failure. The flag applies it also when the service stops itself with an error (for example a
  ; data folder it cannot open), not only when its process dies.
  !insertmacro RUN `"$SYSDIR\sc.exe" failure ${SERVICE} reset= 86400 actions= restart/5000/restart/10000/restart/60000`
  !insertmacro RUN `"$SYSDIR\sc.exe" failureflag ${SERVICE} 1`
  ; Who may do what with the service: the system's defaults for a new service, except that
  ; interactive users (IU) may also start it (RP). The desktop program starts the service through
  ; the SCM when it cannot find it, for example after "Quit" in the tray stopped it; stopping,
  ; reconfiguring and deleting stay with administrators and the system.
  !insertmacro RUN `"$SYSDIR\sc.exe" sdset ${SERVICE} D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)`
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The data folder, its owner and its access rights (well-known SIDs, so that the names' language
; does not matter: SY SYSTEM, BA Administrators, BU Users, IU INTERACTIVE).
;
; The service (LocalSystem) reads what the desktop program, run by an ordinary user, writes: the
; settings and the remote configuration in config\ and the rule sets in assets\, as untrusted
; input. Everything else in the folder is written by the service (or this installer) alone.
;   OrvelVPN\   SYSTEM, Administrators: full; INTERACTIVE: read. Not inherited from ProgramData,
;               whose defaults let any user create files here. service.json (the control port
;               and the control channel's token) inherits this: readable by those who may drive
;               the service, written by the service alone.
;   config\     and Users: modify. The settings and the remote configuration are per machine (one
;   assets\     service, one tunnel) and every user's desktop program replaces these files.
;   logs\       SYSTEM, Administrators: full; INTERACTIVE: read. The service's logs and its
;               children's, and install.log; the desktop programs log per account elsewhere.
;   private\    SYSTEM, Administrators only (the engine's cache).
; The owner of the folder and of everything below it becomes Administrators before any right is
; set: a user who made C:\ProgramData\OrvelVPN before the installation would otherwise keep the
; owner's right to change its rights.

; Before anything is written into the data folder: the folder and its folders exist and are no
; links (a link that cannot be removed ends the installation, before the programs are touched).
Function PrepareDataFolder
  Push $0
  Call UnlinkDataFolder
  Pop $0
  ${If} $0 <> 0
    Pop $0
    !insertmacro FAIL "$DataDir holds a junction or symbolic link to another place that could not be removed (see $DataDir\logs\install.log). Remove it and run the installer again."
  ${EndIf}
  CreateDirectory "$DataDir"
  CreateDirectory "$DataDir\config"
  CreateDirectory "$DataDir\assets"
  CreateDirectory "$DataDir\logs"
  CreateDirectory "$DataDir\private"
  Pop $0
FunctionEnd

; Stack: SDDL, path (pushed in that order). Sets the folder's access rights (not inherited from
; above) through a handle that does not follow a link, after checking that the handle is a folder
; and no reparse point; the system passes the inheritable rights on to what the folder holds.
; Leaves "" or what went wrong.
Function SetFolderRights
  Exch $1  ; path
  Exch
  Exch $0  ; SDDL
  Push $2  ; handle
  Push $3  ; security descriptor
  Push $4
  Push $5
  Push $6
  ; READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES; FILE_SHARE_*; OPEN_EXISTING;
  ; FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT
  System::Call 'kernel32::CreateFileW(w r1, i 0x60080, i 7, p 0, i 3, i 0x02200000, p 0) p.r2 ?e'
  Pop $5
  ${If} $2 P= -1
    StrCpy $0 "cannot open $1 (error $5)"
  ${Else}
    ; BY_HANDLE_FILE_INFORMATION: 52 bytes, the attributes first.
    System::Alloc 52
    Pop $6
    System::Call 'kernel32::GetFileInformationByHandle(p r2, p r6) i.r4 ?e'
    Pop $5
    System::Call '*$6(i .r3)'
    System::Free $6
    IntOp $6 $3 & 0x410  ; FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
    ${If} $4 = 0
      StrCpy $0 "cannot read the attributes of $1 (error $5)"
    ${ElseIf} $6 <> 0x10
      StrCpy $0 "$1 is no plain folder (attributes $3)"
    ${Else}
      System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r0, i 1, *p .r3, p 0) i.r4 ?e'
      Pop $5
      ${If} $4 = 0
        StrCpy $0 "bad access rights $0 (error $5)"
      ${Else}
        System::Call 'advapi32::GetSecurityDescriptorDacl(p r3, *i .r5, *p .r6, *i .r4) i.r4'
        ; SE_FILE_OBJECT; DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
        System::Call 'advapi32::SetSecurityInfo(p r2, i 1, i -2147483644, p 0, p 0, p r6, p 0) i.r5'
        System::Call 'kernel32::LocalFree(p r3)'
        ${If} $5 = 0
          StrCpy $0 ""
        ${Else}
          StrCpy $0 "cannot set the access rights of $1 (error $5)"
        ${EndIf}
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

!macro SET_RIGHTS path sddl
  Push `${sddl}`
  Push `${path}`
  Call SetFolderRights
  Pop $Problem
  ${If} $Problem != ""
    Pop $0
    !insertmacro FAIL "Cannot set the access rights of the data folder: $Problem."
  ${EndIf}
  !insertmacro LOG "access rights: ${path}: ${sddl}"
!macroend

; Each run sets owner and rights again, so an upgrade mends an older installation's folder.
Function SecureDataFolder
  Push $0
  ; Links planted since PrepareDataFolder (the old rights still let users change config\).
  Call UnlinkDataFolder
  Pop $0
  ${If} $0 <> 0
    Pop $0
    !insertmacro FAIL "$DataDir holds a junction or symbolic link to another place that could not be removed. Remove it and run the installer again."
  ${EndIf}
  ; Owner first: Administrators, for the folder and everything below it (/L: a link itself, never
  ; its target).
  !insertmacro RUN `"$SYSDIR\icacls.exe" "$DataDir" /setowner *S-1-5-32-544 /T /L /Q`
  ${If} $R9 != 0
    Pop $0
    !insertmacro FAIL "Cannot make Administrators the owner of $DataDir and its contents (icacls: $R9)."
  ${EndIf}
  !insertmacro SET_RIGHTS "$DataDir" "${SDDL_DATA}"
  ; Whatever rights a user gave files and folders below: gone; they inherit from above.
  !insertmacro RUN `"$SYSDIR\icacls.exe" "$DataDir\*" /reset /T /L /Q`
  ${If} $R9 != 0
    Pop $0
    !insertmacro FAIL "Cannot reset the access rights below $DataDir (icacls: $R9)."
  ${EndIf}
  !insertmacro SET_RIGHTS "$DataDir\config" "${SDDL_SHARED}"
  !insertmacro SET_RIGHTS "$DataDir\assets" "${SDDL_SHARED}"
  !insertmacro SET_RIGHTS "$DataDir\logs" "${SDDL_LOGS}"
  !insertmacro SET_RIGHTS "$DataDir\private" "${SDDL_PRIVATE}"
  ; The desktop program's log of earlier versions (each account has its own now).
  Delete "$DataDir\logs\ui.log"
  Delete "$DataDir\logs\ui-*.log"
  Delete "$DataDir\logs\ui-*.log.gz"
  !insertmacro LOG "data folder: owner Administrators; earlier desktop logs removed from $DataDir\logs"
  Pop $0
FunctionEnd

; The desktop program's window is a WebView2 web view; without the runtime it cannot open.
; Names the runtime's download page (silent installs only log it).
Function CheckWebView2
  Push $0
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    !insertmacro LOG "WebView2 runtime: not installed (${WEBVIEW2_URL})"
    ; The address is shown, not opened: this process runs as administrator, and a browser started
    ; from it would run with the administrator's rights.
    MessageBox MB_OK|MB_ICONEXCLAMATION "The Orvel VPN window needs the Microsoft Edge WebView2 Runtime, which is not installed.$\r$\n$\r$\nInstall it from:$\r$\n${WEBVIEW2_URL}" /SD IDOK
  ${Else}
    !insertmacro LOG "WebView2 runtime: $0"
  ${EndIf}
  Pop $0
FunctionEnd

; Tells a running service that the stop which follows is for an upgrade: a tunnel that runs at
; that stop is connected again when the new service starts. The notice stops nothing by itself
; (the service accepts it from anyone who may send it user-defined controls); an earlier version
; of the service ignores it.
Function AnnounceUpgrade
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  ; SC_MANAGER_CONNECT
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r0'
  ${If} $0 P<> 0
    ; SERVICE_USER_DEFINED_CONTROL
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 0x100) p.r1'
    ${If} $1 P<> 0
      ; SERVICE_STATUS: seven 32-bit fields.
      System::Call '*(i, i, i, i, i, i, i) p.r2'
      System::Call 'advapi32::ControlService(p r1, i ${UPGRADE_NOTICE_CONTROL}, p r2) i.r3 ?e'
      Pop $4
      System::Free $2
      ${If} $3 <> 0
        !insertmacro LOG "service ${SERVICE}: told that an upgrade follows"
      ${Else}
        ; 1062: not started.
        !insertmacro LOG "service ${SERVICE}: upgrade notice not delivered (error $4)"
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Starts the desktop program again after the upgrade ended it, for the person at this desktop and
; not elevated: explorer.exe, started from this (elevated) installer, hands the shortcut to the
; shell that already runs on this desktop, and the shell opens it with the signed-in user's own
; token. The shortcut carries --minimized, so the program comes back in the notification area.
; The shell's taskbar window (Shell_TrayWnd) on this desktop shows that a shell runs there; without
; one (a silent install by a deployment tool as SYSTEM, in a session of its own) nothing is
; started, as explorer.exe would then become a new shell itself, with this installer's rights: the
; sign-in entry starts the program at the next sign-in. Sessions of other users are not restarted.
Function RelaunchDesktop
  Push $0
  FindWindow $0 "Shell_TrayWnd"
  ${If} $0 = 0
    !insertmacro LOG "desktop program: not started again (no shell on this desktop)"
  ${Else}
    SetOutPath "$INSTDIR"
    CreateShortcut "$INSTDIR\${RELAUNCH_LNK}" "$INSTDIR\${DESKTOP_EXE}" "--minimized" "$INSTDIR\${DESKTOP_EXE}" 0 SW_SHOWMINIMIZED "" "${PRODUCT}"
    Exec `"$WINDIR\explorer.exe" "$INSTDIR\${RELAUNCH_LNK}"`
    !insertmacro LOG "desktop program: started again through the shell, minimised ($INSTDIR\${RELAUNCH_LNK})"
  ${EndIf}
  Pop $0
FunctionEnd

; --- Install ---

Section "Orvel VPN (required)" SecMain
  SectionIn RO
  Call OpenLog
  ${If} $OldVersion == ""
    !insertmacro LOG "install ${PRODUCT} ${VERSION} into $INSTDIR"
  ${Else}
    !insertmacro LOG "upgrade ${PRODUCT} $OldVersion to ${VERSION} in $INSTDIR"
  ${EndIf}
  Call PrepareDataFolder

  ; The programs in use must go before their files are replaced; the data folder stays.
  Call CloseDesktop
  Call AnnounceUpgrade
  Call StopService

  !insertmacro REMOVE_PROGRAM "$INSTDIR\${SERVICE_EXE}"
  !insertmacro REMOVE_PROGRAM "$INSTDIR\${DESKTOP_EXE}"
  !insertmacro REMOVE_PROGRAM "$INSTDIR\${CLI_EXE}"
!ifdef ENGINES_DIR
  !insertmacro REMOVE_PROGRAM "$INSTDIR\OrvelRouting.exe"
  !insertmacro REMOVE_PROGRAM "$INSTDIR\OrvelBypass.exe"
!endif
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  File "${BIN_DIR}/${SERVICE_EXE}"
  File "${BIN_DIR}/${DESKTOP_EXE}"
  File "${BIN_DIR}/${CLI_EXE}"
!ifdef ENGINES_DIR
  File "${ENGINES_DIR}/OrvelRouting.exe"
  File "${ENGINES_DIR}/OrvelBypass.exe"
!endif
  ${If} ${Errors}
    !insertmacro FAIL "Cannot write the program files into $INSTDIR."
  ${EndIf}
!ifdef ENGINES_DIR
  !insertmacro LOG "programs: ${SERVICE_EXE}, ${DESKTOP_EXE}, OrvelRouting.exe, OrvelBypass.exe"
!else
  !insertmacro LOG "programs: ${SERVICE_EXE}, ${DESKTOP_EXE} (this build has no routing engine or bypass proxy: place OrvelRouting.exe and OrvelBypass.exe in $INSTDIR)"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  Call SecureDataFolder
  Call RegisterService

  CreateShortcut "${SHORTCUT}" "$INSTDIR\${DESKTOP_EXE}" "" "$INSTDIR\${DESKTOP_EXE}" 0 SW_SHOWNORMAL "" "${PRODUCT}"
  !insertmacro LOG "shortcut: ${SHORTCUT}"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${DESKTOP_EXE},0"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section "Start Orvel VPN when you sign in" SecAutostart
  WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${DESKTOP_EXE}" --minimized'
  !insertmacro LOG "start at sign-in: on"
SectionEnd

Section "-Finish"
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
    !insertmacro LOG "start at sign-in: off"
  ${EndIf}
  Push $0
  Push $1
  Push $2
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
  Pop $2
  Pop $1
  Pop $0
  !insertmacro RUN `"$SYSDIR\sc.exe" start ${SERVICE}`
  ${If} $DesktopWasRunning == 1
    Call RelaunchDesktop
  ${EndIf}
  Call CheckWebView2
  !insertmacro LOG "done"
  Call CloseLog
SectionEnd

Function .onInit
  Call RequireAdmin
  SetShellVarContext all
  SetRegView 64
  StrCpy $DataDir "$APPDATA\${DATA_FOLDER}"
  StrCpy $LogHandle ""
  StrCpy $DesktopWasRunning 0
  ReadRegStr $OldVersion HKLM "${UNINST_KEY}" "DisplayVersion"
  ; An upgrade goes where the earlier version is, unless /D= says otherwise.
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $INSTDIR == "$PROGRAMFILES64\${PRODUCT}"
    StrCpy $INSTDIR $0
  ${EndIf}
  ; Start at sign-in: on, except when an earlier install had it off, or with /NOAUTOSTART.
  ReadRegStr $1 HKLM "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $OldVersion != ""
  ${AndIf} $1 == ""
    !insertmacro UnselectSection ${SecAutostart}
  ${EndIf}
  ${GetParameters} $2
  ClearErrors
  ${GetOptions} $2 "/NOAUTOSTART" $3
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecAutostart}
  ${EndIf}
FunctionEnd

; --- Uninstall ---

Section "Uninstall"
  Call un.OpenLog
  !insertmacro LOG "uninstall ${PRODUCT} from $INSTDIR"
  Call un.CloseDesktop
  Call un.StopService
  !insertmacro RUN `"$SYSDIR\sc.exe" delete ${SERVICE}`

  !insertmacro REMOVE_PROGRAM "$INSTDIR\${SERVICE_EXE}"
  !insertmacro REMOVE_PROGRAM "$INSTDIR\${DESKTOP_EXE}"
  !insertmacro REMOVE_PROGRAM "$INSTDIR\${CLI_EXE}"
  !insertmacro REMOVE_PROGRAM "$INSTDIR\OrvelRouting.exe"
  !insertmacro REMOVE_PROGRAM "$INSTDIR\OrvelBypass.exe"
  Delete "$INSTDIR\${RELAUNCH_LNK}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKLM "${UNINST_KEY}"
  !insertmacro LOG "programs, shortcut, sign-in entry and uninstall entry removed"

  ; The data folder holds the user's settings: kept unless /PURGE is given or the user agrees.
  Push $0
  Push $1
  StrCpy $0 0
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/PURGE" $1
  ${IfNot} ${Errors}
    StrCpy $0 1
  ${ElseIf} ${FileExists} "$DataDir\*.*"
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove the settings, logs and rule sets of Orvel VPN in $DataDir?" /SD IDNO IDNO purge_done
    StrCpy $0 1
    purge_done:
  ${EndIf}
  ${If} $0 == 1
    Call un.PurgeUserFolder
  ${EndIf}
  ; RMDir /r would delete what a link in the folder points to: links are removed first, and the
  ; folder is kept when one cannot be.
  StrCpy $1 ""
  ${If} $0 == 1
    Call un.UnlinkDataFolder
    Pop $1
    ${If} $1 <> 0
      StrCpy $0 0
      StrCpy $1 " (it holds a junction or symbolic link that could not be removed)"
    ${Else}
      StrCpy $1 ""
    ${EndIf}
  ${EndIf}
  ${If} $0 == 1
    !insertmacro LOG "removing the data folder $DataDir"
    Call un.CloseLog
    RMDir /r "$DataDir"
  ${Else}
    !insertmacro LOG "data folder kept: $DataDir$1"
    Call un.CloseLog
  ${EndIf}
  Pop $1
  Pop $0
SectionEnd

; The desktop program's own folder of the account that runs the uninstaller,
; %LOCALAPPDATA%\OrvelVPN (its log). That account could have placed links in it: they are
; removed first (never followed), and the folder is kept when one cannot be.
Function un.PurgeUserFolder
  Push $0
  Push $1
  SetShellVarContext current
  StrCpy $0 "$LOCALAPPDATA\${DATA_FOLDER}"
  SetShellVarContext all
  Push $0
  Call un.UnlinkName
  Pop $1
  ${If} $1 = 0
  ${AndIf} ${FileExists} "$0\*.*"
    Push $0
    Call un.UnlinkTree
    Pop $1
  ${EndIf}
  ${If} $1 <> 0
    !insertmacro LOG "user folder kept: $0 (it holds a junction or symbolic link that could not be removed)"
  ${ElseIf} ${FileExists} "$0\*.*"
    RMDir /r "$0"
    !insertmacro LOG "removed the user folder $0"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

Function un.onInit
  Call un.RequireAdmin
  SetShellVarContext all
  SetRegView 64
  StrCpy $DataDir "$APPDATA\${DATA_FOLDER}"
  StrCpy $LogHandle ""
FunctionEnd
