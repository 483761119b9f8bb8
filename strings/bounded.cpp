// Bounded wide-string functions with the contracts and status values of the
// SDK's StringCch* routines. None of them touches the last-error value: the
// callers print whatever an earlier system call left there.
#include "strings/strings.h"

HRESULT boundedLength(const WCHAR* string, size_t largest, size_t* length)
{
    HRESULT status = E_INVALIDARG;
    size_t count = 0;
    if (string != NULL && largest != 0 && largest <= STRSAFE_MAX_CCH) {
        while (count < largest && string[count] != 0) ++count;
        if (count < largest) status = S_OK;
    }
    if (length != NULL) *length = status == S_OK ? count : 0;
    return status;
}

HRESULT boundedCopyN(WCHAR* dst, size_t count, const WCHAR* src, size_t most)
{
    if (dst == NULL || count == 0 || count > STRSAFE_MAX_CCH || most > STRSAFE_MAX_CCH)
        return E_INVALIDARG;
    size_t copied = 0;
    if (src != NULL) {
        while (copied < most && src[copied] != 0) {
            if (copied == count - 1) {
                // No room for this character and the terminator.
                dst[copied] = 0;
                return STRSAFE_E_INSUFFICIENT_BUFFER;
            }
            dst[copied] = src[copied];
            ++copied;
        }
    }
    dst[copied] = 0;
    return S_OK;
}

HRESULT boundedCopy(WCHAR* dst, size_t count, const WCHAR* src)
{
    return boundedCopyN(dst, count, src, STRSAFE_MAX_CCH);
}

HRESULT boundedConcat(WCHAR* dst, size_t count, const WCHAR* src)
{
    if (count > STRSAFE_MAX_CCH) return E_INVALIDARG;
    size_t length = 0;
    HRESULT status = boundedLength(dst, count, &length);
    if (status != S_OK) return status;
    return boundedCopy(dst + length, count - length, src);
}

BOOL sameText(const WCHAR* a, const WCHAR* b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
