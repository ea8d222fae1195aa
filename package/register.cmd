@echo off
rem Registers the client component DataClient.dll that lies beside this file.
rem   register.cmd          for every user of this machine (run it as an administrator)
rem   register.cmd /user    for the current user only
setlocal
set DLL=%~dp0DataClient.dll
if /i "%~1"=="/user" (
  regsvr32 /s /n /i:user "%DLL%"
) else (
  regsvr32 /s "%DLL%"
)
if errorlevel 1 (
  echo Registration of "%DLL%" failed.
  exit /b 1
)
echo DataClient.dll registered.
