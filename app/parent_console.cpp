#include "app/parent_console.h"

#ifdef _WIN32
#include <QString>

#include <windows.h>

#include <iostream>
#include <streambuf>
#include <string>

namespace {

// Writes the UTF-8 that the program puts on std::cerr to the console as
// UTF-16, so Chinese text shows whatever the console's code page is. Text is
// passed on whole lines (and at flushes), so no character is split.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

protected:
    int overflow(int c) override
    {
        if (c != traits_type::eof()) {
            pending_.push_back(static_cast<char>(c));
            if (c == '\n')
                write_pending();
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize length) override
    {
        pending_.append(text, static_cast<std::size_t>(length));
        if (pending_.find('\n') != std::string::npos)
            write_pending();
        return length;
    }
    int sync() override
    {
        write_pending();
        return 0;
    }

private:
    void write_pending()
    {
        const QString text = QString::fromUtf8(pending_.data(), static_cast<qsizetype>(pending_.size()));
        DWORD written = 0;
        WriteConsoleW(console_, text.utf16(), static_cast<DWORD>(text.size()), &written, nullptr);
        pending_.clear();
    }

    HANDLE console_;
    std::string pending_;
};

}  // namespace

void attach_parent_console()
{
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE)
        return;  // redirected: the C runtime's standard error goes there already
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;  // started from Explorer: there is no console to reach
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return;
    static ConsoleBuffer buffer(console);
    std::cerr.rdbuf(&buffer);
}

#else

void attach_parent_console() {}

#endif
