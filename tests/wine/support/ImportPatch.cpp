// ImportPatch.cpp: walks this program's import descriptors and swaps the named entry.
#include "tests/wine/support/ImportPatch.h"

#include <cstring>

namespace {

void WriteSlot(void** pSlot, void* pValue) {
  DWORD dwOld = 0;
  if (!VirtualProtect(pSlot, sizeof *pSlot, PAGE_READWRITE, &dwOld)) return;
  *pSlot = pValue;
  VirtualProtect(pSlot, sizeof *pSlot, dwOld, &dwOld);
}

}  // namespace

ImportPatch::ImportPatch(const char* pszDll, const char* pszFunction, const void* pReplacement) {
  auto* pBase = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
  const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
  const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* pDesc =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pBase + imports.VirtualAddress);
       pDesc->Name != 0; ++pDesc) {
    if (lstrcmpiA(reinterpret_cast<const char*>(pBase + pDesc->Name), pszDll) != 0) continue;
    // The names stay in the lookup table; the address table holds what the loader bound.
    const DWORD rvaNames =
        pDesc->OriginalFirstThunk != 0 ? pDesc->OriginalFirstThunk : pDesc->FirstThunk;
    auto* pName = reinterpret_cast<const IMAGE_THUNK_DATA*>(pBase + rvaNames);
    auto* pAddress = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pDesc->FirstThunk);
    for (; pName->u1.AddressOfData != 0; ++pName, ++pAddress) {
      if (IMAGE_SNAP_BY_ORDINAL(pName->u1.Ordinal)) continue;
      const auto* pByName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(pBase + pName->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(pByName->Name), pszFunction) != 0) continue;
      void** pSlot = reinterpret_cast<void**>(&pAddress->u1.Function);
      m_pOriginal = *pSlot;
      WriteSlot(pSlot, const_cast<void*>(pReplacement));
      m_slots.push_back(pSlot);
    }
  }
}

ImportPatch::~ImportPatch() {
  for (void** pSlot : m_slots) WriteSlot(pSlot, m_pOriginal);
}
