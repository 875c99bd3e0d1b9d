; The Windows installer of Tarvik, made by the deploy target with NSIS:
;   makensis -DVERSION=<x.y.z.w> -DSOURCE=<portable folder> -DFILES=<file list .nsh>
;            -DOUTFILE=<setup.exe> [-DSIGN=<signing command, %1 the file>] tarvik-setup.nsi
; Installs for the whole machine into Program Files, with a Start-menu entry
; that starts in the program's data folder (%ProgramData%\Tarvik, where
; Products.csv goes), and an entry in Apps & features. The uninstaller
; removes what the installer put there and leaves the data folder and every
; user's settings (%APPDATA%\Tarvik).
; A 64-bit installer for the 64-bit program: it needs no 32-bit subsystem.
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS Win10
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "${FILES}"

!define PRODUCT "Tarvik"
!define PUBLISHER "Quenbrix"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvik"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" ""

!ifdef SIGN
!finalize '${SIGN}'
!uninstfinalize '${SIGN}'
!endif

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; $APPDATA is the machine's %ProgramData% once the shell folders are the
; machine's, and the 64-bit registry is the one Apps & features lists.
Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Tarvik"
  !insertmacro TARVIK_INSTALL_FILES
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The data folder holds Products.csv and the downloads of a run (Files),
  ; which an administrator's run installs into Program Files: only
  ; administrators may change it, or a standard user could swap a download.
  CreateDirectory "$APPDATA\${PRODUCT}"
  nsExec::ExecToLog 'icacls "$APPDATA\${PRODUCT}" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX'
  Pop $0

  ; The shortcut starts in the folder $OUTPATH names.
  SetOutPath "$APPDATA\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Tarvik32.exe" "" "$INSTDIR\Tarvik32.exe" 0 \
    SW_SHOWNORMAL "" "Upgrade Quenbrix programs"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tarvik32.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; Only the files the installer wrote, never the folder wholesale: it may
  ; have been chosen as a folder that holds other things too.
  !insertmacro TARVIK_REMOVE_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
