#include "classlib/String.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

CString::CString(const char* psz) : m_str(psz ? psz : "") {}

CString::CString(const char* pch, int nLength)
    : m_str(pch && nLength > 0 ? std::string(pch, static_cast<size_t>(nLength)) : std::string()) {}

CString::CString(char ch, int nRepeat)
    : m_str(nRepeat > 0 ? static_cast<size_t>(nRepeat) : 0, ch) {}

CString& CString::operator=(const char* psz) {
  m_str = psz ? psz : "";
  return *this;
}

CString& CString::operator=(char ch) {
  m_str.assign(1, ch);
  return *this;
}

CString& CString::operator+=(const CString& other) {
  m_str += other.m_str;
  return *this;
}

CString& CString::operator+=(const char* psz) {
  if (psz) m_str += psz;
  return *this;
}

CString& CString::operator+=(char ch) {
  m_str += ch;
  return *this;
}

int CString::CompareNoCase(const char* psz) const {
  return lstrcmpiA(m_str.c_str(), psz ? psz : "");
}

void CString::Format(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  va_list measure;
  va_copy(measure, args);
  const int nLength = vsnprintf(nullptr, 0, pszFormat, measure);
  va_end(measure);
  if (nLength < 0) {
    m_str.clear();
  } else {
    std::string text(static_cast<size_t>(nLength), '\0');
    // The size includes the NUL that vsnprintf writes at text[nLength], std::string's own.
    vsnprintf(&text[0], static_cast<size_t>(nLength) + 1, pszFormat, args);
    m_str.swap(text);
  }
  va_end(args);
}

CString CString::Left(int nCount) const {
  nCount = std::clamp(nCount, 0, GetLength());
  return CString(m_str.data(), nCount);
}

CString CString::Mid(int nFirst) const { return Mid(nFirst, GetLength()); }

CString CString::Mid(int nFirst, int nCount) const {
  nFirst = std::clamp(nFirst, 0, GetLength());
  nCount = std::clamp(nCount, 0, GetLength() - nFirst);
  return CString(m_str.data() + nFirst, nCount);
}

CString CString::Right(int nCount) const {
  nCount = std::clamp(nCount, 0, GetLength());
  return CString(m_str.data() + (GetLength() - nCount), nCount);
}

int CString::Find(char ch, int nStart) const {
  if (nStart < 0 || nStart > GetLength()) return -1;
  const size_t pos = m_str.find(ch, static_cast<size_t>(nStart));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int CString::Find(const char* pszSub, int nStart) const {
  if (!pszSub || nStart < 0 || nStart > GetLength()) return -1;
  const size_t pos = m_str.find(pszSub, static_cast<size_t>(nStart));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

LPSTR CString::GetBuffer(int nMinBufLength) {
  if (nMinBufLength > GetLength()) m_str.resize(static_cast<size_t>(nMinBufLength), '\0');
  return &m_str[0];
}

LPSTR CString::GetBufferSetLength(int nNewLength) {
  m_str.resize(nNewLength > 0 ? static_cast<size_t>(nNewLength) : 0, '\0');
  return &m_str[0];
}

void CString::ReleaseBuffer(int nNewLength) {
  const size_t nLength = nNewLength < 0 ? strnlen(m_str.data(), m_str.size())
                                        : std::min(static_cast<size_t>(nNewLength), m_str.size());
  m_str.resize(nLength);
}

CString operator+(const CString& a, const CString& b) {
  CString s(a);
  s += b;
  return s;
}

CString operator+(const CString& a, const char* b) {
  CString s(a);
  s += b;
  return s;
}

CString operator+(const char* a, const CString& b) {
  CString s(a);
  s += b;
  return s;
}

CString operator+(const CString& a, char b) {
  CString s(a);
  s += b;
  return s;
}
