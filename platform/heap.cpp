// The process heap: GetProcessHeap, HeapAlloc, HeapReAlloc and HeapFree over
// malloc.
//
// Each block carries its size in front, so HeapReAlloc knows how much of a
// grown block is new and must be cleared. The header keeps the block aligned
// for any type.
#include "platform/layer.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct alignas(alignof(max_align_t)) BlockHeader {
    size_t size;
};

char processHeap;

bool isProcessHeap(HANDLE heap) { return heap == (HANDLE)&processHeap; }

} // namespace

HANDLE GetProcessHeap(void) { return (HANDLE)&processHeap; }

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (layer::failpoint("HeapAlloc")) return NULL;
    if (!isProcessHeap(hHeap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return NULL;
    }
    if (dwBytes > SIZE_MAX - sizeof(BlockHeader)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    BlockHeader* block = (BlockHeader*)((dwFlags & HEAP_ZERO_MEMORY)
                                            ? calloc(1, sizeof(BlockHeader) + dwBytes)
                                            : malloc(sizeof(BlockHeader) + dwBytes));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    block->size = dwBytes;
    return block + 1;
}

LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
    if (layer::failpoint("HeapReAlloc")) return NULL;
    if (!isProcessHeap(hHeap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return NULL;
    }
    // Unlike realloc, HeapReAlloc has no block to grow from NULL.
    if (!lpMem) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (dwBytes > SIZE_MAX - sizeof(BlockHeader)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    BlockHeader* old = (BlockHeader*)lpMem - 1;
    size_t oldSize = old->size;
    BlockHeader* block = (BlockHeader*)realloc(old, sizeof(BlockHeader) + dwBytes);
    if (!block) {
        // The old block stays valid, as with realloc.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > oldSize)
        memset((char*)(block + 1) + oldSize, 0, dwBytes - oldSize);
    block->size = dwBytes;
    return block + 1;
}

BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
    (void)dwFlags;
    if (!isProcessHeap(hHeap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpMem) free((BlockHeader*)lpMem - 1);
    return TRUE;
}
