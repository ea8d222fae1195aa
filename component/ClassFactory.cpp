// ClassFactory.cpp: IClassFactory for the client component.
#include "component/ClassFactory.h"

#include <new>

#include "client/DataClient.h"
#include "component/DataClientObject.h"
#include "component/Module.h"

namespace {

class CDataClientFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // A static object: references keep the module loaded but never free the factory.
  ULONG STDMETHODCALLTYPE AddRef() override {
    ModuleAddRef();
    return ULONG(InterlockedIncrement(&m_cRef));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG cRef = InterlockedDecrement(&m_cRef);
    ModuleRelease();
    return ULONG(cRef);
  }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pOuter != nullptr) return CLASS_E_NOAGGREGATION;
    CDataClient* pObject = new (std::nothrow) CDataClient();
    if (pObject == nullptr) return E_OUTOFMEMORY;
    // The object starts with one reference; QueryInterface adds the caller's, Release drops ours.
    HRESULT hr = pObject->QueryInterface(riid, ppv);
    pObject->Release();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
    if (fLock)
      ModuleAddRef();
    else
      ModuleRelease();
    return S_OK;
  }

 private:
  LONG m_cRef = 0;
};

CDataClientFactory g_factory;

}  // namespace

IClassFactory& DataClientFactory() { return g_factory; }
