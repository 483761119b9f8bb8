// Tokens and file owners: whom a process runs as and whom a file belongs to,
// as SIDs S-1-22-1-<uid>.
#include "platform/layer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "scratch_dir.h"

namespace {

// The SID of a Unix user, byte for byte: revision 1, two sub-authorities,
// authority 22, then 1 and the uid.
std::string sidOf(uid_t uid) {
    std::string sid = {1, 2, 0, 0, 0, 0, 0, 22};
    DWORD sub[2] = {1, (DWORD)uid};
    sid.append(reinterpret_cast<const char*>(sub), sizeof sub);
    return sid;
}

std::string bytesOf(PSID sid) {
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

// TokenUser and TokenOwner of a process handle, "" when they cannot be read.
std::pair<std::string, std::string> accountOf(HANDLE process) {
    HANDLE token = NULL;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {"", ""};
    alignas(TOKEN_USER) BYTE buffer[128];
    DWORD size = 0;
    std::string user, owner;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        user = bytesOf(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    if (GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size))
        owner = bytesOf(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner);
    CloseHandle(token);
    return {user, owner};
}

// The owner of an open file as GetSecurityInfo gives it; "" on failure.
std::string ownerOf(HANDLE file) {
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &descriptor) !=
        ERROR_SUCCESS)
        return "";
    std::string sid = bytesOf(owner);
    EXPECT_EQ((HLOCAL)NULL, LocalFree(descriptor));
    return sid;
}

} // namespace

TEST(Security, ATokenNamesTheUserAndSaysHowLargeItsRecordIs) {
    EXPECT_EQ(std::make_pair(sidOf(geteuid()), sidOf(geteuid())), accountOf(GetCurrentProcess()));

    HANDLE token = NULL;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(TOKEN_USER) BYTE buffer[128];
    DWORD size = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer, 8, &size));
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(sizeof(TOKEN_USER) + 16, size);
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, NULL));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_TRUE(CloseHandle(token));
    // A closed token, and a handle that is no token, answer nothing.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());

    // Only the query is offered.
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | 0x0020, &token));
    EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED, GetLastError());
}

// Another process, opened by its pid: its own account, and nothing once it
// has been reaped.
TEST(Security, ATokenOfAnotherProcessNamesItsAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start a process of another account";
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file-system uid is whom the files it creates belong to.
        if (setresuid(65534, 65534, 65534) != 0) _exit(127);
        if (write(ready[1], "x", 1) != 1) _exit(127);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char x;
    ASSERT_EQ(1, read(ready[0], &x, 1));
    close(ready[0]);
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)child);
    ASSERT_NE((HANDLE)NULL, h) << GetLastError();
    EXPECT_EQ(std::make_pair(sidOf(65534), sidOf(65534)), accountOf(h));

    kill(child, SIGKILL);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    HANDLE token = NULL;
    EXPECT_FALSE(OpenProcessToken(h, TOKEN_QUERY, &token));
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Security, AFilesOwnerIsTheAccountThatOwnsIt) {
    layertest::ScratchDir dir("security");
    ASSERT_FALSE(dir.path.empty());
    std::string path = dir.path + "/file";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    std::u16string wide(path.begin(), path.end());
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    std::string own = ownerOf(file);
    EXPECT_EQ(sidOf(geteuid()), own);
    EXPECT_EQ(accountOf(GetCurrentProcess()).second, own);

    // Whom it belongs to now, through the handle already open.
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
        std::string other = ownerOf(file);
        EXPECT_EQ(sidOf(65534), other);
        EXPECT_FALSE(EqualSid(const_cast<char*>(own.data()), const_cast<char*>(other.data())));
    }
    EXPECT_TRUE(EqualSid(const_cast<char*>(own.data()), const_cast<char*>(sidOf(geteuid()).data())));

    // Only the owner is offered, and what it points into must come back to be freed.
    PSID owner = NULL, group = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    EXPECT_EQ((DWORD)ERROR_NOT_SUPPORTED,
              GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, &group, NULL, NULL, &descriptor));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER,
              GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, NULL));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE,
              GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &descriptor));
}

TEST(Security, ACopyOfASidNeedsRoomForAllOfIt) {
    std::string sid = sidOf(1000);
    BYTE copy[SECURITY_MAX_SID_SIZE] = {};
    EXPECT_FALSE(CopySid(15, copy, sid.data()));
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
    ASSERT_TRUE(CopySid(sizeof copy, copy, sid.data()));
    EXPECT_EQ(sid, bytesOf(copy));
    EXPECT_TRUE(EqualSid(copy, const_cast<char*>(sid.data())));
    copy[12] = 1; // uid 1001
    EXPECT_FALSE(EqualSid(copy, const_cast<char*>(sid.data())));
}
