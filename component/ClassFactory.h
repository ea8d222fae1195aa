// ClassFactory.h: the class factory of CLSID_DataClient.
#pragma once

#include <objbase.h>

// The one factory of the module. It lives as long as the DLL; its references count as module
// references so that DllCanUnloadNow answers S_FALSE while anyone holds it.
IClassFactory& DataClientFactory();
