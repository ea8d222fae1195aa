// Collections.h: the class layer's containers.
//
//   CArray<TYPE, ARG_TYPE>  a growing array in index order; removal closes the gap
//   CMapPtrToPtr            a map from void* keys to void* values, one value per key
//
// Neither owns what its pointers point to, and neither is copyable.
#pragma once

#include <windows.h>

#include <cassert>
#include <unordered_map>
#include <vector>

template <class TYPE, class ARG_TYPE>
class CArray {
 public:
  CArray() = default;
  CArray(const CArray&) = delete;
  CArray& operator=(const CArray&) = delete;

  INT_PTR GetSize() const { return static_cast<INT_PTR>(m_data.size()); }
  INT_PTR GetCount() const { return GetSize(); }
  BOOL IsEmpty() const { return m_data.empty(); }
  INT_PTR GetUpperBound() const { return GetSize() - 1; }

  // New elements are value-initialised (null pointers, zero numbers); nGrowBy is accepted for
  // the familiar signature, the vector chooses its own growth.
  void SetSize(INT_PTR nNewSize, INT_PTR nGrowBy = -1) {
    (void)nGrowBy;
    m_data.resize(nNewSize > 0 ? static_cast<size_t>(nNewSize) : 0);
    if (nNewSize <= 0) std::vector<TYPE>().swap(m_data);
  }

  const TYPE& GetAt(INT_PTR nIndex) const { return m_data[Checked(nIndex)]; }
  TYPE& ElementAt(INT_PTR nIndex) { return m_data[Checked(nIndex)]; }
  void SetAt(INT_PTR nIndex, ARG_TYPE newElement) { m_data[Checked(nIndex)] = newElement; }
  const TYPE& operator[](INT_PTR nIndex) const { return GetAt(nIndex); }
  TYPE& operator[](INT_PTR nIndex) { return ElementAt(nIndex); }
  TYPE* GetData() { return m_data.data(); }
  const TYPE* GetData() const { return m_data.data(); }

  // Appends at the end and returns the new element's index.
  INT_PTR Add(ARG_TYPE newElement) {
    m_data.push_back(newElement);
    return GetUpperBound();
  }
  void InsertAt(INT_PTR nIndex, ARG_TYPE newElement, INT_PTR nCount = 1) {
    assert(nIndex >= 0 && nIndex <= GetSize() && nCount >= 0);
    m_data.insert(m_data.begin() + nIndex, static_cast<size_t>(nCount), newElement);
  }
  // Removes nCount elements from nIndex on; the later elements move forward in order.
  void RemoveAt(INT_PTR nIndex, INT_PTR nCount = 1) {
    assert(nIndex >= 0 && nCount >= 0 && nIndex + nCount <= GetSize());
    m_data.erase(m_data.begin() + nIndex, m_data.begin() + nIndex + nCount);
  }
  // Empties the array and releases its storage.
  void RemoveAll() { std::vector<TYPE>().swap(m_data); }

 private:
  size_t Checked(INT_PTR nIndex) const {
    assert(nIndex >= 0 && nIndex < GetSize());
    return static_cast<size_t>(nIndex);
  }

  std::vector<TYPE> m_data;
};

class CMapPtrToPtr {
 public:
  // nBlockSize is the allocation granularity of the classic map; the hash table here allocates
  // by itself, so the value is only kept.
  explicit CMapPtrToPtr(INT_PTR nBlockSize = 10) : m_nBlockSize(nBlockSize) {}
  CMapPtrToPtr(const CMapPtrToPtr&) = delete;
  CMapPtrToPtr& operator=(const CMapPtrToPtr&) = delete;

  INT_PTR GetCount() const { return static_cast<INT_PTR>(m_map.size()); }
  BOOL IsEmpty() const { return m_map.empty(); }
  INT_PTR GetBlockSize() const { return m_nBlockSize; }

  // TRUE and the value when the key is present; rValue is left alone otherwise.
  BOOL Lookup(void* key, void*& rValue) const {
    const auto it = m_map.find(key);
    if (it == m_map.end()) return FALSE;
    rValue = it->second;
    return TRUE;
  }
  // Enters the key, replacing the value it had.
  void SetAt(void* key, void* newValue) { m_map[key] = newValue; }
  // The value of the key, entered as null when the key was absent.
  void*& operator[](void* key) { return m_map[key]; }
  // TRUE when the key was present.
  BOOL RemoveKey(void* key) { return m_map.erase(key) != 0; }
  void RemoveAll() { std::unordered_map<void*, void*>().swap(m_map); }

 private:
  std::unordered_map<void*, void*> m_map;
  INT_PTR m_nBlockSize;
};
