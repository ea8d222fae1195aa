// String.h: the class layer's string.
//
//   CString  a growing narrow string; may hold NUL bytes; converts to LPCSTR
//
// The content is a std::string, so a CString grows without limit and keeps every byte it is
// given, NUL bytes included. Functions that take a C string (const char*) read up to its NUL.
#pragma once

#include <windows.h>

#include <string>

class CString {
 public:
  CString() = default;
  CString(const char* psz);  // null reads as empty
  CString(const char* pch, int nLength);
  CString(char ch, int nRepeat = 1);
  CString(const CString& other) = default;
  CString(CString&& other) noexcept = default;
  CString& operator=(const CString& other) = default;
  CString& operator=(CString&& other) noexcept = default;
  CString& operator=(const char* psz);
  CString& operator=(char ch);

  int GetLength() const { return static_cast<int>(m_str.size()); }
  BOOL IsEmpty() const { return m_str.empty(); }
  void Empty() { m_str.clear(); }

  char GetAt(int nIndex) const { return m_str[static_cast<size_t>(nIndex)]; }
  char operator[](int nIndex) const { return GetAt(nIndex); }
  void SetAt(int nIndex, char ch) { m_str[static_cast<size_t>(nIndex)] = ch; }

  // The content with a NUL after it; valid until the string is next changed.
  operator LPCSTR() const { return m_str.c_str(); }
  LPCSTR GetString() const { return m_str.c_str(); }

  CString& operator+=(const CString& other);
  CString& operator+=(const char* psz);
  CString& operator+=(char ch);

  // Byte-wise comparison of the whole content: <0, 0 or >0. A C string compares up to its NUL.
  int Compare(const CString& other) const { return m_str.compare(other.m_str); }
  int Compare(const char* psz) const { return m_str.compare(psz ? psz : ""); }
  // Comparison without regard to ASCII case, as lstrcmpi would order the two texts.
  int CompareNoCase(const char* psz) const;

  // printf rules into a string as long as the result needs.
  void Format(const char* pszFormat, ...) __attribute__((format(gnu_printf, 2, 3)));

  CString Left(int nCount) const;
  CString Mid(int nFirst) const;
  CString Mid(int nFirst, int nCount) const;
  CString Right(int nCount) const;
  // Index of the first occurrence at or after nStart, or -1.
  int Find(char ch, int nStart = 0) const;
  int Find(const char* pszSub, int nStart = 0) const;

  // A writable buffer of at least nMinBufLength characters plus a NUL; the content is kept.
  // ReleaseBuffer ends the writing: nNewLength -1 takes the length up to the first NUL.
  LPSTR GetBuffer(int nMinBufLength);
  LPSTR GetBufferSetLength(int nNewLength);
  void ReleaseBuffer(int nNewLength = -1);

  const std::string& str() const { return m_str; }

 private:
  std::string m_str;
};

CString operator+(const CString& a, const CString& b);
CString operator+(const CString& a, const char* b);
CString operator+(const char* a, const CString& b);
CString operator+(const CString& a, char b);

inline bool operator==(const CString& a, const CString& b) { return a.Compare(b) == 0; }
inline bool operator==(const CString& a, const char* b) { return a.Compare(b) == 0; }
inline bool operator==(const char* a, const CString& b) { return b.Compare(a) == 0; }
inline bool operator!=(const CString& a, const CString& b) { return a.Compare(b) != 0; }
inline bool operator!=(const CString& a, const char* b) { return a.Compare(b) != 0; }
inline bool operator!=(const char* a, const CString& b) { return b.Compare(a) != 0; }
inline bool operator<(const CString& a, const CString& b) { return a.Compare(b) < 0; }
inline bool operator>(const CString& a, const CString& b) { return a.Compare(b) > 0; }
