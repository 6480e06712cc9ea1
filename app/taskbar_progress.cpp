#include "app/taskbar_progress.h"

#ifdef Q_OS_WIN
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <windows.h>

#include <shobjidl.h>

namespace {

// The shell's taskbar, made on first use, once; null where there is none.
// It is kept for the program's life and never released, since COM may be
// gone by the time static objects are destroyed.
ITaskbarList3* taskbar()
{
    static ITaskbarList3* const list = []() -> ITaskbarList3* {
        // Qt's Windows platform has COM started on this thread already; if
        // not, it stays started for the program's life from here.
        const HRESULT started = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (started == S_FALSE)
            CoUninitialize();
        else if (FAILED(started) && started != RPC_E_CHANGED_MODE)
            return nullptr;
        ITaskbarList3* made = nullptr;
        if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                    reinterpret_cast<void**>(&made))))
            return nullptr;
        if (FAILED(made->HrInit())) {
            made->Release();
            return nullptr;
        }
        return made;
    }();
    return list;
}

}  // namespace

TaskbarProgress::TaskbarProgress(const QWidget* window)
{
    // On another platform (offscreen, say) a window's id is no HWND; a
    // window not yet made has none, and asking would make one.
    if (QGuiApplication::platformName() == QLatin1String("windows") && window->windowHandle())
        window_ = window->windowHandle()->winId();
}

TaskbarProgress::~TaskbarProgress()
{
    if (showing_)
        taskbar()->SetProgressState(reinterpret_cast<HWND>(window_), TBPF_NOPROGRESS);
}

void TaskbarProgress::show(std::uint64_t done, std::uint64_t total)
{
    if (window_ == 0 || (showing_ && done == done_))
        return;
    ITaskbarList3* list = taskbar();
    if (!list) {
        window_ = 0;
        return;
    }
    const auto hwnd = reinterpret_cast<HWND>(window_);
    if (!showing_)
        list->SetProgressState(hwnd, TBPF_NORMAL);
    showing_ = true;
    done_ = done;
    list->SetProgressValue(hwnd, done, total);
}

#else

TaskbarProgress::TaskbarProgress(const QWidget*) {}
TaskbarProgress::~TaskbarProgress() = default;
void TaskbarProgress::show(std::uint64_t, std::uint64_t) {}

#endif
