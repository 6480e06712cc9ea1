// Watches Korvel's window from outside, the way Windows tells whether a
// window answers, and closes it the way Alt+F4 does, on a signal: for the
// scripts that drive the real program under Wine.
//
//   korvel_window_watch TITLE CLOSE_WHEN_FILE_EXISTS
//
// Waits up to a minute for a top-level window of that title to be on
// screen. From then on, every 20 ms, it sends the window a message that
// does nothing (WM_NULL) and waits for the answer, up to 5 s: a window that
// takes no message for 5 s is the one Windows marks as not responding and
// offers to end. Once the file CLOSE_WHEN_FILE_EXISTS exists, it asks the
// window to close as Alt+F4 does (WM_SYSCOMMAND, SC_CLOSE) and watches on
// until the window is gone from the screen. Prints "longest_answer_ms N"
// (the longest wait for an answer, before and after the close) and
// "gone_after_close_ms N" (from the close to the window's going), and
// exits with 0, or with 1 when no window came, 2 when the window did not
// answer for 5 s, 3 when it was still on screen a minute after the close,
// 4 when it went before it was closed.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring widen(const char* text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
    if (size > 1)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
    return wide;
}

bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TITLE CLOSE_WHEN_FILE_EXISTS\n", argv[0]);
        return 64;
    }
    const std::wstring title = widen(argv[1]);
    const std::wstring signal = widen(argv[2]);
    // The window exists, under its title, before it is shown: it is
    // watched from the time it is on screen.
    HWND window = nullptr;
    for (int i = 0; i < 600 && !window; ++i) {
        window = FindWindowW(nullptr, title.c_str());
        if (window && !IsWindowVisible(window))
            window = nullptr;
        if (!window)
            Sleep(100);
    }
    if (!window) {
        std::fprintf(stderr, "no window came\n");
        return 1;
    }
    ULONGLONG longest = 0;
    ULONGLONG closed_at = 0;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (!IsWindow(window) || !IsWindowVisible(window)) {
            if (closed_at == 0) {
                std::printf("longest_answer_ms %llu\n", longest);
                std::fprintf(stderr, "the window went before it was closed\n");
                return 4;
            }
            break;
        }
        if (closed_at == 0 && exists(signal)) {
            PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
            closed_at = now;
        }
        if (closed_at != 0 && now - closed_at > 60000) {
            std::printf("longest_answer_ms %llu\n", longest);
            std::fprintf(stderr, "the window was still on screen a minute after the close\n");
            return 3;
        }
        DWORD_PTR ignored = 0;
        const LRESULT answered = SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored);
        const ULONGLONG waited = GetTickCount64() - now;
        if (!answered && IsWindow(window) && IsWindowVisible(window)) {
            std::printf("longest_answer_ms %llu\n", waited);
            std::fprintf(stderr, "the window did not answer for 5 s\n");
            return 2;
        }
        if (waited > longest)
            longest = waited;
        Sleep(20);
    }
    std::printf("longest_answer_ms %llu\n", longest);
    std::printf("gone_after_close_ms %llu\n", closed_at ? GetTickCount64() - closed_at : 0);
    return 0;
}
