// Whom a process runs as and whom a file belongs to, in the Windows terms of
// tokens and SIDs: OpenProcessToken, GetTokenInformation (TokenUser and
// TokenOwner), GetSecurityInfo (the owner of an open file), EqualSid,
// GetLengthSid, CopySid and LocalFree for what GetSecurityInfo hands out.
//
// A Linux user is the SID S-1-22-1-<uid>: the "Unix user" authority 22, as
// Samba names Unix accounts. A token is the process's credentials as they were
// when it was opened, as a Windows token stands for the process's security
// context: TokenUser is the effective uid, and TokenOwner, whom the objects the
// process creates belong to, the file-system uid, which is what owns a file it
// creates. The owner of a file is its st_uid. Groups, DACLs and SACLs are not
// provided (ERROR_NOT_SUPPORTED).
#include "platform/layer.h"

#include <errno.h>
#include <sys/stat.h>

namespace {

constexpr BYTE sidRevision = 1;
constexpr BYTE unixAuthority = 22;
constexpr DWORD unixUserKind = 1;

// A SID of two sub-authorities, laid out as Windows lays out every SID: the
// revision, the count, the six bytes of the authority (big-endian), then the
// sub-authorities.
struct UnixSid {
    BYTE revision;
    BYTE subAuthorityCount;
    BYTE authority[6];
    DWORD subAuthority[2];
};
static_assert(sizeof(UnixSid) == 16, "the SID of a Unix user");

UnixSid sidOfUser(uid_t uid) {
    UnixSid sid = {};
    sid.revision = sidRevision;
    sid.subAuthorityCount = 2;
    sid.authority[5] = unixAuthority;
    sid.subAuthority[0] = unixUserKind;
    sid.subAuthority[1] = (DWORD)uid;
    return sid;
}

// The count of a SID's sub-authorities, or -1 when it is none: a SID has
// revision 1 and at most 15 sub-authorities.
int subAuthoritiesOf(PSID pSid) {
    if (!pSid) return -1;
    const BYTE* bytes = static_cast<const BYTE*>(pSid);
    if (bytes[0] != sidRevision || bytes[1] > 15) return -1;
    return bytes[1];
}

struct TokenRecord {
    uid_t user;
    uid_t owner;
};

std::shared_ptr<TokenRecord> tokenOf(HANDLE h) {
    layer::Descriptor row;
    if (!h || !layer::findDescriptor(layer::keyOf(h), &row) || row.kind != layer::Kind::Token) return nullptr;
    return std::static_pointer_cast<TokenRecord>(row.object);
}

// What GetSecurityInfo hands out: a block freed with LocalFree, the owner's
// SID inside it.
struct OwnerDescriptor {
    UnixSid owner;
};

} // namespace

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    if (layer::failpoint("OpenProcessToken")) return FALSE;
    if (!TokenHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *TokenHandle = NULL;
    // Only the query: nothing here changes a token.
    if (DesiredAccess & ~(DWORD)TOKEN_QUERY) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto record = std::make_shared<TokenRecord>();
    if (!layer::processUids(ProcessHandle, &record->user, &record->owner)) return FALSE;
    HANDLE token = layer::addObjectHandle(layer::rowOf(layer::Kind::Token, record));
    if (token == NULL) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    *TokenHandle = token;
    return TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
    std::shared_ptr<TokenRecord> token = tokenOf(TokenHandle);
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!ReturnLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The record first, its SID right behind it, as Windows fills the buffer.
    size_t head;
    uid_t uid;
    switch (TokenInformationClass) {
    case TokenUser:
        head = sizeof(TOKEN_USER);
        uid = token->user;
        break;
    case TokenOwner:
        head = sizeof(TOKEN_OWNER);
        uid = token->owner;
        break;
    default: SetLastError(ERROR_NOT_SUPPORTED); return FALSE;
    }
    DWORD needed = (DWORD)(head + sizeof(UnixSid));
    *ReturnLength = needed;
    if (!TokenInformation || TokenInformationLength < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    BYTE* buffer = static_cast<BYTE*>(TokenInformation);
    UnixSid sid = sidOfUser(uid);
    memcpy(buffer + head, &sid, sizeof sid);
    PSID at = buffer + head;
    if (TokenInformationClass == TokenUser) {
        TOKEN_USER user = {};
        user.User.Sid = at;
        memcpy(buffer, &user, sizeof user);
    } else {
        TOKEN_OWNER owner = {};
        owner.Owner = at;
        memcpy(buffer, &owner, sizeof owner);
    }
    return TRUE;
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                      PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                      PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
    if (layer::failpoint("GetSecurityInfo")) return GetLastError();
    if (ObjectType != SE_FILE_OBJECT || SecurityInfo != OWNER_SECURITY_INFORMATION || ppsidGroup || ppDacl ||
        ppSacl)
        return ERROR_NOT_SUPPORTED;
    // The descriptor the owner points into must be handed back to be freed.
    if (!ppSecurityDescriptor) return ERROR_INVALID_PARAMETER;
    *ppSecurityDescriptor = NULL;
    int fd = layer::fdOf(handle);
    struct stat st;
    if (handle == INVALID_HANDLE_VALUE || fd < 0 || fstat(fd, &st) != 0) return ERROR_INVALID_HANDLE;
    auto* descriptor = static_cast<OwnerDescriptor*>(malloc(sizeof(OwnerDescriptor)));
    if (!descriptor) return ERROR_NOT_ENOUGH_MEMORY;
    descriptor->owner = sidOfUser(st.st_uid);
    *ppSecurityDescriptor = descriptor;
    if (ppsidOwner) *ppsidOwner = &descriptor->owner;
    return ERROR_SUCCESS;
}

BOOL EqualSid(PSID pSid1, PSID pSid2) {
    int count = subAuthoritiesOf(pSid1);
    if (count < 0 || subAuthoritiesOf(pSid2) < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return memcmp(pSid1, pSid2, GetLengthSid(pSid1)) == 0;
}

DWORD GetLengthSid(PSID pSid) {
    int count = subAuthoritiesOf(pSid);
    return count < 0 ? 0 : (DWORD)(8 + 4 * count);
}

BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
    DWORD length = GetLengthSid(pSourceSid);
    if (length == 0 || !pDestinationSid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (nDestinationSidLength < length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(pDestinationSid, pSourceSid, length);
    return TRUE;
}

HLOCAL LocalFree(HLOCAL hMem) {
    free(hMem);
    return NULL;
}
