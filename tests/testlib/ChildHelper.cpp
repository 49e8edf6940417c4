// testlib_child: the child that the runner's own tests start.
//   testlib_child hang                 writes its process id to stdout and a line to stderr, then never ends
//   testlib_child write <bytes> <code> writes <bytes> bytes to each of stdout and stderr, then exits with <code>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>

namespace
{
bool WriteAll(HANDLE hOut, const std::string& text)
{
    DWORD cbWritten = 0;
    return WriteFile(hOut, text.data(), static_cast<DWORD>(text.size()), &cbWritten, nullptr) &&
           cbWritten == text.size();
}

int Hang()
{
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    if (!WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), pid) || !WriteAll(GetStdHandle(STD_ERROR_HANDLE), "hanging\n"))
        return 3;
    // An event nobody sets: the child ends only when it is terminated.
    HANDLE hNever = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!hNever)
        return 3;
    WaitForSingleObject(hNever, INFINITE);
    return 3;
}

// Alternates between the two streams in small pieces, so a runner that drains only one of them at a
// time fills the other pipe and stalls the child.
int Write(unsigned long cb, DWORD dwExitCode)
{
    constexpr unsigned long kPiece = 1000;
    for (unsigned long cbDone = 0; cbDone < cb; cbDone += kPiece)
    {
        const size_t cbPiece = cb - cbDone < kPiece ? cb - cbDone : kPiece;
        if (!WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), std::string(cbPiece, 'o')) ||
            !WriteAll(GetStdHandle(STD_ERROR_HANDLE), std::string(cbPiece, 'e')))
            return 3;
    }
    return static_cast<int>(dwExitCode);
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 2 && wcscmp(argv[1], L"hang") == 0)
        return Hang();
    if (argc == 4 && wcscmp(argv[1], L"write") == 0)
        return Write(wcstoul(argv[2], nullptr, 10), wcstoul(argv[3], nullptr, 0));
    fwprintf(stderr, L"usage: testlib_child hang | write <bytes> <exit-code>\n");
    return 2;
}
