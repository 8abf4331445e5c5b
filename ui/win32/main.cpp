// Start-up: settings and firmware image first (inside the main window's construction), then
// the settings and ports dialogs, then the window and its message loop.
#include <exception>

#include "BenchFormUnit.h"
#include "MainFormUnit.h"
#include "SettingsFormUnit.h"
#include "common/ThreadUnit.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
  try {
    SetMainThread();
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES | ICC_PROGRESS_CLASS |
                                              ICC_UPDOWN_CLASS | ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);

    TMainForm mainForm;
    MainForm = &mainForm;
    if (!mainForm.Create()) return 0;  // a failed image preparation has been shown already
    InstallWin32SyncWakeHook(mainForm.Handle());
    TSettingsForm settingsForm;
    SettingsForm = &settingsForm;
    settingsForm.Create(mainForm.Handle());
    TBenchForm benchForm;
    BenchForm = &benchForm;
    benchForm.Create(mainForm.Handle());

    mainForm.Show(showCommand);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchOne(msg);
    SetSyncWakeHook(nullptr);
    return 0;
  } catch (const std::exception& e) {
    MessageBoxW(nullptr, Widen(e.what()).c_str(), L"seedflash", MB_OK | MB_ICONERROR);
  } catch (...) {
    MessageBoxW(nullptr, L"", L"seedflash", MB_OK | MB_ICONERROR);
  }
  return 0;
}
