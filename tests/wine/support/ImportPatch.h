// ImportPatch.h: a system function that this program imports, replaced in the program's own import
// table while the object lives, so that a test can make one call of the dialog's fail as the
// system would (a full message queue, a disk that refuses a cut). Only calls made through this
// program's table are affected: the dialog's and the tests', not those a system DLL makes itself.
#pragma once

#include <windows.h>

#include <vector>

class ImportPatch {
 public:
  // pszDll as the import table names it, compared without regard to case ("user32.dll").
  ImportPatch(const char* pszDll, const char* pszFunction, const void* pReplacement);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  // False when the program imports no such function (nothing was replaced).
  bool IsApplied() const { return !m_slots.empty(); }
  // The function that was replaced, for the replacement to call through.
  template <class Fn>
  Fn Original() const {
    return reinterpret_cast<Fn>(m_pOriginal);
  }

 private:
  std::vector<void**> m_slots;  // the table's entries that now hold the replacement
  void* m_pOriginal = nullptr;
};
