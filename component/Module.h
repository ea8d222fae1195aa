// Module.h: the DLL's own handle and the counts behind DllCanUnloadNow.
//
//   ModuleInstance   the DLL's HINSTANCE, set by DllMain
//   ModuleAddRef     one more live object, factory reference, server lock or resolver thread
//   ModuleRelease    one fewer
//   ModuleInUse      true while any count is held
#pragma once

#include <windows.h>

HINSTANCE ModuleInstance();
void ModuleAddRef();
void ModuleRelease();
bool ModuleInUse();
