@echo off
rem Removes the registration of the client component DataClient.dll beside this file.
rem   unregister.cmd          the registration for every user (run it as an administrator)
rem   unregister.cmd /user    the registration for the current user only
setlocal
set DLL=%~dp0DataClient.dll
if /i "%~1"=="/user" (
  regsvr32 /s /u /n /i:user "%DLL%"
) else (
  regsvr32 /s /u "%DLL%"
)
if errorlevel 1 (
  echo Unregistration of "%DLL%" failed.
  exit /b 1
)
echo DataClient.dll unregistered.
