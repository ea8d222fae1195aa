// DumperDlg.cpp: construction and destruction of the main dialog, its controls' binding, its
// message map, and the start and end of its life: OnCreate, OnInitDialog, OnDestroy.
#include "dialog/DumperDlg.h"

#include <cstring>

#include "dialog/DumpFiles.h"
#include "dialog/logic/MeterGeometry.h"

namespace {

constexpr DWORD kSinkContext = 1;

// The two start-up failures: the text with the HRESULT's 32 bits as eight lower-case hexadecimal
// digits, in a message box.
void ShowStartupFailure(const char* pszWhat, HRESULT hr) {
  char szText[200];
  wsprintfA(szText, "%s: %08lx", pszWhat, static_cast<unsigned long>(hr));
  AfxMessageBox(szText, MB_OK, 0);
}

}  // namespace

CDumperDlg::CDumperDlg(CWnd* pParent)
    : CDialog(IDD, pParent),
      m_bBinary(FALSE),
      m_hIcon(nullptr),
      m_pClient(nullptr),
      m_bMetersDirty(FALSE),
      m_nLabelHeight(0),
      m_channelMap(10),
      m_nLogChars(0),
      m_nLogLines(0),
      m_bLogBurst(FALSE),
      m_dwLastMeterTick(0),
      m_hFolderBrowser(nullptr),
      m_sessionRecord(*this) {
  m_szOutputDir[0] = '\0';
  m_bBinary = FALSE;

  g_nDumpFiles = 100;
  g_pDumpFiles = new DumpFileSlot[g_nDumpFiles];
  std::memset(g_pDumpFiles, 0, sizeof(DumpFileSlot) * g_nDumpFiles);

  m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
  m_pClient = nullptr;
  m_bMetersDirty = FALSE;
}

CDumperDlg::~CDumperDlg() {
  CloseAllDumpFiles();
  delete[] g_pDumpFiles;
  g_pDumpFiles = nullptr;
  g_nDumpFiles = 0;
}

void CDumperDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_OUTPUT_DIR, m_editOutputDir);
  DDX_Control(pDX, IDC_CONNECTED_TO, m_staticConnectedTo);
  DDX_Control(pDX, IDC_SERVER, m_comboServer);
  DDX_Control(pDX, IDC_AUTO_CONNECT, m_checkAutoConnect);
  DDX_Control(pDX, IDC_METER_AREA, m_staticMeterArea);
  DDX_Control(pDX, IDC_LOG, m_richLog);
  DDX_Control(pDX, IDC_FORMAT_TEXT, m_radioText);
  DDX_Control(pDX, IDC_FORMAT_BINARY, m_radioBinary);
}

// clang-format off
BEGIN_MESSAGE_MAP(CDumperDlg, CDialog)
  ON_WM_PAINT()
  ON_WM_QUERYDRAGICON()
  ON_WM_CREATE()
  ON_WM_DESTROY()
  ON_BN_CLICKED(IDC_CONNECT, OnConnectButton)
  ON_WM_TIMER()
  ON_BN_CLICKED(IDC_DISCONNECT, OnDisconnectButton)
  ON_BN_CLICKED(IDC_AUTO_CONNECT, OnAutoConnectCheck)
  ON_BN_CLICKED(IDC_FORMAT_BINARY, OnBinaryRadio)
  ON_BN_CLICKED(IDC_FORMAT_TEXT, OnTextRadio)
  ON_WM_SYSCOMMAND()
  ON_BN_CLICKED(IDC_SET_DIR, OnSetButton)
  ON_MESSAGE(WM_LOG_BURST_DONE, OnLogBurstDone)
END_MESSAGE_MAP()
// clang-format on

int CDumperDlg::OnCreate(LPCREATESTRUCT lpCreateStruct) {
  if (CDialog::OnCreate(lpCreateStruct) == -1) return -1;

  CoInitialize(nullptr);
  HRESULT hr = CoCreateInstance(CLSID_DataClient, nullptr, CLSCTX_INPROC_SERVER, IID_IDataClient,
                                reinterpret_cast<void**>(&m_pClient));
  if (FAILED(hr)) {
    ShowStartupFailure("Failed to create Client object", hr);
    return -1;
  }
  hr = m_pClient->Initialize();
  if (FAILED(hr)) {
    // OnDestroy, which runs as the window is abandoned, releases the component.
    ShowStartupFailure("Client Initialization failed", hr);
    return -1;
  }
  m_pClient->SetAutoConnect(0);

  m_fontLabel.CreatePointFont(80, "Tahoma", nullptr);
  CDC* pDC = GetDC();
  CFont* pOldFont = pDC->SelectObject(&m_fontLabel);
  const CSize sizeText = pDC->GetTextExtent("Ag", 2);
  m_nLabelHeight = dumper::LabelHeightFromTextHeight(sizeText.cy);
  pDC->SelectObject(pOldFont);
  ReleaseDC(pDC);

  SetTimer(kMeterTimerId, kMeterTimerMs, nullptr);
  m_dwLastMeterTick = GetTickCount();
  SetTimer(kDumpFlushTimerId, kDumpFlushIntervalMs, &FlushDumpFilesOnTimer);
  return 0;
}

BOOL CDumperDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  InitLog();

  // A current directory longer than the buffer leaves the box empty.
  if (GetCurrentDirectoryA(sizeof m_szOutputDir, m_szOutputDir) >= sizeof m_szOutputDir) {
    m_szOutputDir[0] = '\0';
  }
  m_editOutputDir.SetWindowText(m_szOutputDir);
  (m_bBinary ? m_radioBinary : m_radioText).SetCheck(BST_CHECKED);
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);
  m_staticMeterArea.ShowWindow(SW_HIDE);

  // The session sink first: every session report then reaches the record before the reports of
  // IDataClientSink that follow it.
  m_sessionRecord.Attach(m_pClient);
  m_pClient->AddSink(static_cast<IDataClientSink*>(this), kSinkContext);
  return TRUE;
}

void CDumperDlg::OnDestroy() {
  KillTimer(kMeterTimerId);
  KillTimer(kDumpFlushTimerId);
  m_sessionRecord.Detach();
  if (m_pClient) {
    m_pClient->RemoveSink(static_cast<IDataClientSink*>(this));
    m_pClient->Uninitialize();
    m_pClient->Release();
    m_pClient = nullptr;
  }
  ClearChannels();
  CoUninitialize();
  CDialog::OnDestroy();
}

void CDumperDlg::OnSysCommand(UINT nID, LPARAM lParam) { CDialog::OnSysCommand(nID, lParam); }

HCURSOR CDumperDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }
