// 8-bit text to wide text through the ANSI code page.
#include "strings/strings.h"

#include "core/fatal.h"

int getTCHARSize(const char* text)
{
    if (text == NULL || text[0] == 0) {
        printOut(TEXT("Invalid parameters passed into getTCHARSize function\n"));
        fatalExit(EXIT_BAD_PATH, MSG_TCHAR_SIZE_ARGS);
    }
    int size = MultiByteToWideChar(CP_ACP, 0, text, (int)strlen(text) + 1, NULL, 0);
    if (size < 1) {
        // The text could not be converted, so it goes out as the bytes it is.
        printOut(TEXT("Unable to determine required size to convert "));
        printOut8("%s", text);
        printOut(TEXT(". Exiting \n"));
        fatalExit(EXIT_BAD_PATH, MSG_CONVERT);
    }
    return size;
}

void toTCHAR(WCHAR* dst, int dstChars, const char* text)
{
    int converted = 0;
    if (dst != NULL && dstChars > 0 && text != NULL)
        converted = MultiByteToWideChar(CP_ACP, 0, text, (int)strlen(text) + 1, dst, dstChars);
    else
        SetLastError(ERROR_INVALID_PARAMETER);
    if (converted == 0) {
        printOut(TEXT("Error converting from char to tchar. Error = %d"), (int)GetLastError());
        fatalExit(EXIT_BAD_PATH, MSG_CONVERT);
    }
}
