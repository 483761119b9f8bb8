#include "platform/layer.h"
#include "platform/posix_sockets.h"
#include "loopback.h"
#include "tests/harness/ports.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Every test runs with Windows Sockets started once, and leaves it so.
class Sockets : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, though TearDown still runs.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    }
    // Sockets are closed before the cleanup, because once the last startup is undone the calls
    // fail with WSANOTINITIALISED. Results are ignored, so an INVALID_SOCKET in the list does no
    // harm.
    void TearDown() override {
        for (SOCKET s : opened) closesocket(s);
        WSACleanup();
    }

    // A listening socket on a free loopback port (`wanted`, or one the test
    // run allows).
    SOCKET listener(uint16_t* port, uint16_t wanted = 0) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(INVALID_SOCKET, s);
        // Recorded before the bind, so that a socket whose bind fails is closed too. From here on
        // *port is written only if the bind succeeds.
        opened.push_back(s);
        if (bindTo(s, wanted != 0 ? wanted : (uint16_t)e2e::portToBind()) != 0) return INVALID_SOCKET;
        EXPECT_EQ(0, listen(s, SOMAXCONN)) << WSAGetLastError();
        uint32_t address;
        EXPECT_EQ(0, px::localAddress((int)s, &address, port));
        return s;
    }

    // Takes the port in host order and returns bind's own result, expecting nothing itself, so
    // that a test can provoke a refusal and read WSAGetLastError afterwards.
    int bindTo(SOCKET s, uint16_t port) {
        SOCKADDR_IN in;
        memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = inet_addr("127.0.0.1");
        return bind(s, (SOCKADDR*)&in, sizeof in);
    }

    // Kept in order of opening. A test that closes a listed socket itself must take it out, or
    // TearDown would close that number again after another socket may have received it.
    std::vector<SOCKET> opened;
};

// Waits at most `micros` for s to become readable; 0 only polls. The whole time goes in the
// microseconds field, so 20000 is 20 ms and 5000000 is five seconds. A timeout makes select return
// 0 and the result false.
bool readable(SOCKET s, long micros) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    struct timeval tv = {0, micros};
    int n = select(0, &set, NULL, NULL, &tv);
    EXPECT_NE(SOCKET_ERROR, n) << WSAGetLastError();
    return n == 1 && FD_ISSET(s, &set);
}

} // namespace

TEST(WindowsSockets, StartupGrantsTheDocumentedVersionsAndGuardsEveryCall) {
    // Undo whatever other tests left started, so the calls below see none.
    while (WSACleanup() == 0) {
    }
    // The loop ends on the first cleanup that fails, and this is the error that call left.
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
    EXPECT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
    fd_set set;
    FD_ZERO(&set);
    FD_SET(0, &set);
    // With no timeout given, this call could block for good if the startup check did not come
    // first.
    EXPECT_EQ(SOCKET_ERROR, select(0, &set, NULL, NULL, NULL));
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());

    // The grant is the lower of the request and 2.2, compared by major version first: 3.1 and 2.9
    // both give 2.2, while 1.1 stays 1.1. Requests below 1.0 are refused. MAKEWORD puts the major
    // number in the low byte, so a failure on 2.9 prints as 902.
    struct Row {
        WORD requested;
        int result;
        WORD granted;
    } rows[] = {
        {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)}, {MAKEWORD(3, 1), 0, MAKEWORD(2, 2)},
        {MAKEWORD(2, 9), 0, MAKEWORD(2, 2)}, {MAKEWORD(2, 0), 0, MAKEWORD(2, 0)},
        {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)}, {MAKEWORD(1, 0), 0, MAKEWORD(1, 0)},
        {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, 0},
    };
    for (const Row& row : rows) {
        WSADATA data;
        // Cleared for each row, so that a version left by the row before cannot pass for this
        // one's.
        memset(&data, 0, sizeof data);
        EXPECT_EQ(row.result, WSAStartup(row.requested, &data)) << std::hex << row.requested;
        if (row.result == 0) {
            EXPECT_EQ(row.granted, data.wVersion) << std::hex << row.requested;
            EXPECT_EQ(MAKEWORD(2, 2), data.wHighVersion);
            EXPECT_EQ(0, WSACleanup());
        }
    }
    // Each granted startup was paired with one cleanup, so this extra one fails only if the
    // refused 0.9 request added nothing to the count.
    EXPECT_EQ(SOCKET_ERROR, WSACleanup());
}

// POSIX select with no descriptors simply sleeps for the timeout; the Windows call must fail
// instead, both for sets that are empty and for sets that are NULL.
TEST_F(Sockets, SelectNeedsASocketInSomeSet) {
    fd_set empty;
    FD_ZERO(&empty);
    struct timeval tv = {0, 0};
    EXPECT_EQ(SOCKET_ERROR, select(0, &empty, &empty, NULL, &tv));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, select(0, NULL, NULL, NULL, &tv));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST_F(Sockets, PendingConnectionMakesTheListenerReadableAndOnlyItStaysInTheSet) {
    uint16_t quietPort, busyPort;
    SOCKET quiet = listener(&quietPort);
    SOCKET busy = listener(&busyPort);
    EXPECT_FALSE(readable(busy, 20000));

    int client = loopback::connectTo(busyPort);
    ASSERT_GE(client, 0);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(quiet, &set);
    FD_SET(busy, &set);
    FD_SET(busy, &set); // the Windows rule: once only
    EXPECT_EQ(2u, set.fd_count);
    struct timeval tv = {5, 0};
    // select rewrites the set to the ready sockets: fd_count drops from 2 to 1 and busy, added
    // second, moves to fd_array[0].
    EXPECT_EQ(1, select(0, &set, NULL, NULL, &tv));
    ASSERT_EQ(1u, set.fd_count);
    EXPECT_EQ(busy, set.fd_array[0]);
    EXPECT_FALSE(FD_ISSET(quiet, &set));
    // The connection stays queued for whoever accepts it.
    EXPECT_TRUE(readable(busy, 0));
    int accepted = loopback::acceptOn((int)busy);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(client);
}

TEST_F(Sockets, BindRefusesAHeldPortButTakesOneLeftInTimeWait) {
    uint16_t port;
    SOCKET first = listener(&port);
    SOCKET second = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    opened.push_back(second);
    EXPECT_EQ(SOCKET_ERROR, bindTo(second, port));
    EXPECT_EQ(WSAEADDRINUSE, WSAGetLastError());

    // The server side closes first, so its end of the connection sits in TIME_WAIT.
    int client = loopback::connectTo(port);
    ASSERT_GE(client, 0);
    int accepted = loopback::acceptOn((int)first);
    ASSERT_GE(accepted, 0);
    close(accepted);
    // Gives the server's FIN time to reach the client before the client closes in turn. That order
    // makes the accepted end the active closer, the one that keeps TIME_WAIT.
    Sleep(50);
    close(client);
    EXPECT_EQ(0, closesocket(first));
    // `first` was the first socket opened, hence the front of the list. `second` may stay open:
    // its bind failed, so it does not hold the port.
    opened.erase(opened.begin());
    uint16_t again;
    EXPECT_NE(INVALID_SOCKET, listener(&again, port)) << WSAGetLastError();
    EXPECT_EQ(port, again);
}

TEST_F(Sockets, ListenWantsABoundSocketAndCallsWantASocket) {
    SOCKET unbound = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    opened.push_back(unbound);
    // Linux would bind an unbound socket to a port of its own choice here, so the layer has to
    // detect the case itself.
    EXPECT_EQ(SOCKET_ERROR, listen(unbound, SOMAXCONN));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
    SOCKET pipeEnd = (SOCKET)layer::fdOf(r);
    // A pipe end is an open descriptor but no socket, so the call must check the kind and not
    // merely that the number is in use.
    EXPECT_EQ(SOCKET_ERROR, closesocket(pipeEnd));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, closesocket(INVALID_SOCKET));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(INVALID_SOCKET, socket(AF_INET, 2 /* datagram */, 0));
    CloseHandle(r);
    CloseHandle(w);
}

TEST_F(Sockets, DuplicatedRecordAdoptsTheSameListeningSocket) {
    uint16_t port;
    SOCKET s = listener(&port);
    WSAPROTOCOL_INFOW info;
    // Filled with a non-zero pattern, so that the zero terminator checked below must have been
    // written by the call.
    memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(0, WSADuplicateSocketW(s, GetCurrentProcessId(), &info)) << WSAGetLastError();
    // What a child that is not built on the layer reads.
    const unsigned char* bytes = (const unsigned char*)&info;
    // Assembles a little-endian 32-bit value byte by byte from a fixed offset, independent of the
    // struct's declared fields: bytes 06 00 00 00 read as 6. The offsets checked are those of the
    // family, socket type, protocol and dwProviderReserved, which carries the socket's number.
    auto at = [&](size_t offset) {
        return (uint32_t)bytes[offset] | (uint32_t)bytes[offset + 1] << 8 |
               (uint32_t)bytes[offset + 2] << 16 | (uint32_t)bytes[offset + 3] << 24;
    };
    EXPECT_EQ(2u, at(76));
    EXPECT_EQ(1u, at(88));
    EXPECT_EQ(6u, at(92));
    EXPECT_EQ((uint32_t)s, at(112));
    EXPECT_NE(0, info.szProtocol[0]);
    EXPECT_EQ(0, info.szProtocol[WSAPROTOCOL_LEN]);

    SOCKET adopted = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info,
                                0, 0);
    ASSERT_NE(INVALID_SOCKET, adopted) << WSAGetLastError();
    opened.push_back(adopted);
    // Adoption yields a second descriptor for the same socket, which needs its own close.
    EXPECT_NE(s, adopted);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation((HANDLE)(intptr_t)adopted, &flags));
    EXPECT_EQ((DWORD)HANDLE_FLAG_INHERIT, flags);
    // A connection to the original port is accepted through the adopted socket.
    int client = loopback::connectTo(port);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(readable(adopted, 5000000));
    int accepted = loopback::acceptOn((int)adopted);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(client);

    // The same record is adopted a second time, so the first adoption must not have used it up.
    // Only the flag differs, and it alone turns inheritance off.
    SOCKET private_ = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                 &info, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    ASSERT_NE(INVALID_SOCKET, private_);
    opened.push_back(private_);
    ASSERT_TRUE(GetHandleInformation((HANDLE)(intptr_t)private_, &flags));
    EXPECT_EQ(0u, flags);
}

TEST_F(Sockets, ListeningSocketIsInheritedByAChildAtTheSameNumber) {
    uint16_t port;
    SOCKET s = listener(&port);
    // The shell replaces $$ with its own pid, so it looks in its own descriptor table. `test -S`
    // exits with 0 only if that number is a socket there.
    std::string check = "sh -c \"test -S /proc/$$/fd/" + std::to_string(s) + "\"";
    std::u16string line(check.begin(), check.end());
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessW(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi));
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 10000));
    // Starts at a value other than 0, so that a failed query cannot look like success.
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

namespace {

// A child started with no inheritance and no redirection.
PROCESS_INFORMATION startChild(std::u16string line) {
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    // CreateProcessW takes a writable command line, which is why `line` is a copy passed by value.
    EXPECT_TRUE(CreateProcessW(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi));
    return pi;
}

} // namespace

// Two children that end together raise one SIGCHLD: the wait it wakes reaps
// one of them, and the check before a hand-off still sees the other as ended,
// and a child that runs as a target.
TEST_F(Sockets, DuplicationSeesEveryChildThatEndedBesideTheOneAWaitReaped) {
    uint16_t port;
    SOCKET s = listener(&port);
    PROCESS_INFORMATION running = startChild(u"sleep 30");
    PROCESS_INFORMATION first = startChild(u"/bin/true");
    PROCESS_INFORMATION second = startChild(u"/bin/true");
    // Both have ended (no wait ran meanwhile to reap them) before the one wait.
    struct timespec settle = {0, 300 * 1000 * 1000};
    nanosleep(&settle, nullptr);
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(first.hProcess, 10000));
    WSAPROTOCOL_INFOW info;
    // Nothing has waited on `second`, so the call has to find out by itself that it ended. The
    // running child below shows that the check does not simply refuse every child.
    EXPECT_EQ(SOCKET_ERROR, WSADuplicateSocketW(s, second.dwProcessId, &info));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    EXPECT_EQ(0, WSADuplicateSocketW(s, running.dwProcessId, &info)) << WSAGetLastError();
    DWORD code = 99;
    // The exit status must still be available through the handle, whichever call reaped the
    // process.
    EXPECT_TRUE(GetExitCodeProcess(second.hProcess, &code));
    EXPECT_EQ(0u, code);
    TerminateProcess(running.hProcess, 1);
    WaitForSingleObject(running.hProcess, 10000);
    for (PROCESS_INFORMATION* pi : {&running, &first, &second}) {
        CloseHandle(pi->hProcess);
        CloseHandle(pi->hThread);
    }
}

TEST_F(Sockets, DuplicationAndAdoptionRefuseWhatTheyCannotHandOver) {
    uint16_t port;
    SOCKET s = listener(&port);
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
    WSAPROTOCOL_INFOW info;

    EXPECT_EQ(SOCKET_ERROR, WSADuplicateSocketW((SOCKET)layer::fdOf(r), GetCurrentProcessId(), &info));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, WSADuplicateSocketW(s, GetCurrentProcessId(), NULL));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());

    // A child that has already ended is no target.
    PROCESS_INFORMATION pi = startChild(u"/bin/true");
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 10000));
    // Asked before the handles are closed and again after: an ended child is refused in both
    // states.
    EXPECT_EQ(SOCKET_ERROR, WSADuplicateSocketW(s, pi.dwProcessId, &info));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    DWORD code;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(SOCKET_ERROR, WSADuplicateSocketW(s, pi.dwProcessId, &info)); // reaped: gone
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());

    ASSERT_EQ(0, WSADuplicateSocketW(s, GetCurrentProcessId(), &info));
    struct Row {
        const char* name;
        WSAPROTOCOL_INFOW record;
        int af;
        int error;
    } rows[] = {
        {"a pipe named in the record", info, FROM_PROTOCOL_INFO, WSAENOTSOCK},
        {"a wrong family in the record", info, FROM_PROTOCOL_INFO, WSAEINVAL},
        {"a family that disagrees with the record", info, 23, WSAEINVAL},
        {"a descriptor out of range", info, FROM_PROTOCOL_INFO, WSAENOTSOCK},
    };
    // These edits go by row position, so reordering the table breaks them. Each row has its own
    // copy of a valid record; row 2 keeps it unchanged, because there only the `af` argument is
    // wrong.
    rows[0].record.dwProviderReserved = (DWORD)layer::fdOf(r);
    rows[1].record.iAddressFamily = 23;
    rows[3].record.dwProviderReserved = 1000000;
    for (Row& row : rows) {
        EXPECT_EQ(INVALID_SOCKET,
                  WSASocketW(row.af, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &row.record, 0, 0))
            << row.name;
        EXPECT_EQ(row.error, WSAGetLastError()) << row.name;
    }
    CloseHandle(r);
    CloseHandle(w);
}

TEST(InetAddr, ReadsTheClassicFormsAndRefusesTheRest) {
    // Every part but the last fills one byte and the last fills what remains. For "10.1.2" that is
    // 10 << 24 | 1 << 16 | 2 = 0x0a010002. The limit therefore moves with the number of parts:
    // 65535 fits as the last of three, 65536 does not.
    struct Row {
        const char* text;
        unsigned long hostOrder; // INADDR_NONE: refused
    } rows[] = {
        {"127.0.0.1", 0x7f000001},
        {"0.0.0.0", 0},
        {"10.1.2", 0x0a010002},          // a.b.c: c fills 16 bits
        {"10.65535", 0x0a00ffff},        // a.b: b fills 24 bits
        {"10.16777215", 0x0affffff},
        {"2130706433", 0x7f000001},      // a: all 32 bits
        {"0x7f.1", 0x7f000001},          // hex part
        {"0177.0.0.01", 0x7f000001},     // octal parts
        {"0XFF.0xff.0Xff.0xFF", INADDR_NONE}, // the broadcast address reads as INADDR_NONE
        {"1.2.3.4 ", 0x01020304},        // a blank ends the text
        {"1.2.3.4 trailing words", 0x01020304},
        {" ", 0},
        {" 1.2.3.4", INADDR_NONE},
        {"", INADDR_NONE},
        {"256.1.1.1", INADDR_NONE},
        {"1.2.3.256", INADDR_NONE},
        {"1.2.65536", INADDR_NONE},
        {"1.16777216", INADDR_NONE},
        {"4294967296", INADDR_NONE},
        {"1.2.3.4.5", INADDR_NONE},
        {"1..2.3", INADDR_NONE},
        {"1.2.3.", INADDR_NONE},
        {".1.2.3", INADDR_NONE},
        {"08.1.1.1", INADDR_NONE},
        {"0x", INADDR_NONE},
        {"1.2.3.4x", INADDR_NONE},
        {"1.2.3.-4", INADDR_NONE},
        {"localhost", INADDR_NONE},
    };
    for (const Row& row : rows) {
        // INADDR_NONE is the expected return value itself, not an address to convert, so it skips
        // the byte swap.
        unsigned long expected = row.hostOrder == INADDR_NONE ? INADDR_NONE : htonl(row.hostOrder);
        EXPECT_EQ(expected, inet_addr(row.text)) << '"' << row.text << '"';
    }
    EXPECT_EQ(INADDR_NONE, inet_addr(NULL));
    // The swapped values assume a little-endian host, where 0x1234 in network order reads back as
    // 0x3412.
    EXPECT_EQ(0x3412, htons(0x1234));
    EXPECT_EQ(0x1234, ntohs(htons(0x1234)));
    EXPECT_EQ(0x04030201ul, htonl(0x01020304));
}
