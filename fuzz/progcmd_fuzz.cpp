// The program command reader over arbitrary file contents.
#include "config/config.h"
#include "strings/strings.h"
#include "input_file.h"

#include <string>

static void releaseList(void)
{
    if (progCmd == NULL) return;
    for (int i = 0; i < progCmdCount; ++i) HeapFree(GetProcessHeap(), 0, progCmd[i]);
    HeapFree(GetProcessHeap(), 0, progCmd);
    progCmd = NULL;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzPath path = fuzzFilePath("progcmd");
    HANDLE file = fileHolding(path, data, size);

    initProgCmd();
    readProgramCommands(file);
    CloseHandle(file);
    DeleteFileW(path.c_str());

    // The list keeps a free slot behind its entries, counts their bytes, and
    // holds each as non-empty text that converts back to bytes of the input,
    // in file order.
    if (progCmdCount >= progCmdCapacity || progCmd[progCmdCount] != NULL) __builtin_trap();
    long long bytes = 0;
    size_t searchFrom = 0;
    std::string input((const char*)data, size);
    for (int i = 0; i < progCmdCount; ++i) {
        size_t chars = 0;
        while (progCmd[i][chars] != 0) ++chars;
        if (chars == 0) __builtin_trap();
        bytes += 2 * ((long long)chars + 1);
        int needed = WideCharToMultiByte(CP_ACP, 0, progCmd[i], -1, NULL, 0, NULL, NULL);
        if (needed < 2) __builtin_trap();
        std::string back((size_t)needed, '\0');
        WideCharToMultiByte(CP_ACP, 0, progCmd[i], -1, &back[0], needed, NULL, NULL);
        back.resize((size_t)needed - 1);
        size_t at = input.find(back, searchFrom);
        if (at == std::string::npos) __builtin_trap();
        searchFrom = at + back.size();
    }
    if (bytes != progCmdBytes) __builtin_trap();
    releaseList();
    return 0;
}
