@echo off
rem Registers the client component DataClient.dll that lies beside this file.
rem   register.cmd          for every user of this machine (run it as an administrator)
rem   register.cmd /user    for the current user only (not under Wine, which ignores it)
setlocal
set DLL=%~dp0DataClient.dll
if /i "%~1"=="/user" (
  rem Wine looks up machine-wide COM registrations only: a per-user one would seem to work,
  rem then Dumper.exe would fail with 80040154.
  reg query "HKLM\Software\Wine" >nul 2>&1 && goto user_under_wine
  regsvr32 /s /n /i:user "%DLL%"
) else (
  regsvr32 /s "%DLL%"
)
if errorlevel 1 (
  echo Registration of "%DLL%" failed.
  exit /b 1
)
echo DataClient.dll registered.
exit /b 0

:user_under_wine
echo Nothing registered: Wine ignores per-user COM registrations, so Dumper.exe would not find
echo DataClient.dll (it would say "Failed to create Client object: 80040154").
echo Under Wine run register.cmd without /user: it needs no administrator rights there.
exit /b 1
