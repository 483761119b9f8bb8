#include "platform/layer.h"
#include "platform/posix_sockets.h"
#include "tests/layer/loopback.h"
#include "tests/layer/scratch_dir.h"
#include "tests/harness/ports.h"

#include <gtest/gtest.h>

#include <endian.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>
#include <vector>

namespace {

std::u16string widen(const std::string& text) { return layer::fromAcp(text.data(), text.size()); }

// The whole table of a class, read the way the documentation asks: size, then
// fill, again while the table grew in between (other tests open and close
// sockets beside this one).
std::vector<MIB_TCPROW_OWNER_PID> tcpTable(TCP_TABLE_CLASS tableClass, BOOL order = FALSE) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        DWORD size = 0;
        EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER,
                  GetExtendedTcpTable(NULL, &size, order, AF_INET, tableClass, 0));
        std::vector<char> buffer(size + 64 * sizeof(MIB_TCPROW_OWNER_PID));
        size = (DWORD)buffer.size();
        DWORD result = GetExtendedTcpTable(buffer.data(), &size, order, AF_INET, tableClass, 0);
        if (result == ERROR_INSUFFICIENT_BUFFER) continue;
        EXPECT_EQ((DWORD)NO_ERROR, result);
        auto table = reinterpret_cast<PMIB_TCPTABLE_OWNER_PID>(buffer.data());
        const MIB_TCPROW_OWNER_PID* rows = table->table;
        return std::vector<MIB_TCPROW_OWNER_PID>(rows, rows + table->dwNumEntries);
    }
    ADD_FAILURE() << "the table kept growing";
    return {};
}

// The rows whose local port (host order) is port.
std::vector<MIB_TCPROW_OWNER_PID> onLocalPort(const std::vector<MIB_TCPROW_OWNER_PID>& rows, uint16_t port) {
    std::vector<MIB_TCPROW_OWNER_PID> found;
    for (const auto& r : rows)
        if (be16toh((uint16_t)r.dwLocalPort) == port) found.push_back(r);
    return found;
}

// A `sleep 120` the layer starts, ended (by its handle) when the test is done.
struct Sleeper {
    PROCESS_INFORMATION pi;
    explicit Sleeper(BOOL inherit) {
        STARTUPINFOW si;
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        memset(&pi, 0, sizeof pi);
        std::u16string command = u"sleep 120";
        EXPECT_TRUE(CreateProcessW(NULL, &command[0], NULL, NULL, inherit, 0, NULL, NULL, &si, &pi))
            << GetLastError();
    }
    // Ends it and waits (bounded) until it has gone.
    void end() {
        if (!pi.hProcess) return;
        TerminateProcess(pi.hProcess, 1);
        EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 10000));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        pi.hProcess = pi.hThread = NULL;
    }
    ~Sleeper() { end(); }
};

class TcpTable : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    }
    void TearDown() override {
        for (SOCKET s : opened) closesocket(s);
        for (int fd : plain) close(fd);
        WSACleanup();
    }

    // A listening socket on 127.0.0.1 at a port the system chooses (inside
    // the range the test run allows).
    SOCKET listenOnLoopback(uint16_t* port) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(INVALID_SOCKET, s);
        opened.push_back(s);
        SOCKADDR_IN in;
        memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = inet_addr("127.0.0.1");
        in.sin_port = htons((uint16_t)e2e::portToBind());
        EXPECT_EQ(0, bind(s, (SOCKADDR*)&in, sizeof in)) << WSAGetLastError();
        EXPECT_EQ(0, listen(s, SOMAXCONN)) << WSAGetLastError();
        *port = 0;
        uint32_t address;
        EXPECT_EQ(0, px::localAddress((int)s, &address, port));
        return s;
    }

    std::vector<SOCKET> opened;
    std::vector<int> plain;
};

} // namespace

TEST_F(TcpTable, ListenerAndConnectionsAreSortedIntoTheirClassesWithThisProcessAsOwner) {
    uint16_t port;
    listenOnLoopback(&port);
    int client = loopback::connectTo(port);
    ASSERT_GE(client, 0);
    plain.push_back(client);
    const DWORD self = GetCurrentProcessId();

    auto listening = onLocalPort(tcpTable(TCP_TABLE_OWNER_PID_LISTENER), port);
    ASSERT_EQ(1u, listening.size());
    EXPECT_EQ((DWORD)MIB_TCP_STATE_LISTEN, listening[0].dwState);
    EXPECT_EQ((DWORD)inet_addr("127.0.0.1"), listening[0].dwLocalAddr); // network order
    EXPECT_EQ((DWORD)htons(port), listening[0].dwLocalPort);            // network order, low 16 bits
    EXPECT_EQ(self, listening[0].dwOwningPid);

    // The server's end of the connection waits in the queue, which no
    // descriptor holds yet. (It may take a moment to come out of SYN-RECEIVED:
    // the client's last ACK can still be on its way through loopback. Each
    // look reads every process's descriptors, which takes seconds on a
    // machine full of tests.)
    std::vector<MIB_TCPROW_OWNER_PID> connected;
    for (long long deadline = layer::nowMillis() + 60000; layer::nowMillis() < deadline; usleep(10000)) {
        connected = onLocalPort(tcpTable(TCP_TABLE_OWNER_PID_CONNECTIONS), port);
        if (connected.size() == 1 && connected[0].dwState == MIB_TCP_STATE_ESTAB) break;
    }
    ASSERT_EQ(1u, connected.size());
    EXPECT_EQ((DWORD)MIB_TCP_STATE_ESTAB, connected[0].dwState);
    EXPECT_EQ(0u, connected[0].dwOwningPid);
    int accepted = loopback::acceptOn((int)opened[0]);
    ASSERT_GE(accepted, 0);
    plain.push_back(accepted);
    connected = onLocalPort(tcpTable(TCP_TABLE_OWNER_PID_CONNECTIONS), port);
    ASSERT_EQ(1u, connected.size());
    EXPECT_EQ(self, connected[0].dwOwningPid);

    // ALL has both, and the client's end among the remote ports.
    auto all = tcpTable(TCP_TABLE_OWNER_PID_ALL);
    EXPECT_EQ(2u, onLocalPort(all, port).size());
    int remote = 0;
    for (const auto& r : all)
        if (be16toh((uint16_t)r.dwRemotePort) == port && r.dwOwningPid == self) ++remote;
    EXPECT_EQ(1, remote);
}

TEST_F(TcpTable, OrderedTableRunsByAddressThenPort) {
    // Enough listeners that the kernel's own (hash) order is surely not sorted.
    for (int i = 0; i < 8; ++i) {
        uint16_t port;
        listenOnLoopback(&port);
    }
    auto rows = tcpTable(TCP_TABLE_OWNER_PID_LISTENER, TRUE);
    ASSERT_GE(rows.size(), 8u);
    auto key = [](const MIB_TCPROW_OWNER_PID& r) {
        return std::make_tuple(be32toh(r.dwLocalAddr), be16toh((uint16_t)r.dwLocalPort),
                               be32toh(r.dwRemoteAddr), be16toh((uint16_t)r.dwRemotePort));
    };
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LE(key(rows[i - 1]), key(rows[i])) << "row " << i;
}

TEST_F(TcpTable, TooSmallABufferIsLeftAloneAndTheSizeNeededIsSaid) {
    uint16_t port;
    listenOnLoopback(&port);
    // Room for the count alone: never enough, since the size asked for is at
    // least that of the whole record.
    std::vector<char> buffer(sizeof(DWORD), 'x');
    DWORD size = (DWORD)buffer.size();
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER,
              GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0));
    EXPECT_EQ(std::string(sizeof(DWORD), 'x'), std::string(buffer.begin(), buffer.end()));
    EXPECT_GE(size, sizeof(MIB_TCPTABLE_OWNER_PID));
    EXPECT_EQ(0u, (size - offsetof(MIB_TCPTABLE_OWNER_PID, table)) % sizeof(MIB_TCPROW_OWNER_PID));
    // A NULL table asks for the size the same way.
    DWORD asked = 0;
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER,
              GetExtendedTcpTable(NULL, &asked, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0));
    EXPECT_GE(asked, sizeof(MIB_TCPTABLE_OWNER_PID));
    EXPECT_FALSE(onLocalPort(tcpTable(TCP_TABLE_OWNER_PID_LISTENER), port).empty());
}

TEST_F(TcpTable, CallsOutsideWhatIsProvidedFailWithTheirError) {
    struct Case {
        const char* name;
        ULONG family;
        int tableClass;
        ULONG reserved;
        bool sizeGiven;
        DWORD error;
    } cases[] = {
        {"IPv6", AF_INET6, TCP_TABLE_OWNER_PID_LISTENER, 0, true, ERROR_NOT_SUPPORTED},
        {"basic class", AF_INET, TCP_TABLE_BASIC_LISTENER, 0, true, ERROR_NOT_SUPPORTED},
        {"module class", AF_INET, TCP_TABLE_OWNER_MODULE_ALL, 0, true, ERROR_NOT_SUPPORTED},
        {"no such class", AF_INET, TCP_TABLE_OWNER_MODULE_ALL + 1, 0, true, ERROR_INVALID_PARAMETER},
        {"no such family", 99, TCP_TABLE_OWNER_PID_LISTENER, 0, true, ERROR_INVALID_PARAMETER},
        {"reserved not 0", AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 1, true, ERROR_INVALID_PARAMETER},
        {"no size", AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0, false, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        DWORD size = 0;
        EXPECT_EQ(c.error, GetExtendedTcpTable(NULL, c.sizeGiven ? &size : NULL, FALSE, c.family,
                                               (TCP_TABLE_CLASS)c.tableClass, c.reserved))
            << c.name;
    }
}

// A socket several processes hold is owned by the one that started first;
// once only a child holds it, by that child.
TEST_F(TcpTable, OwnerIsTheEarliestHolderAndThenTheChildThatInheritedIt) {
    uint16_t port;
    SOCKET s = listenOnLoopback(&port); // a layer socket is inheritable
    Sleeper child(TRUE);
    ASSERT_NE((HANDLE)NULL, child.pi.hProcess);
    auto owner = [&] {
        auto rows = onLocalPort(tcpTable(TCP_TABLE_OWNER_PID_LISTENER), port);
        return rows.size() == 1 ? rows[0].dwOwningPid : (DWORD)-1;
    };
    EXPECT_EQ(GetCurrentProcessId(), owner());
    closesocket(s);
    opened.clear();
    EXPECT_EQ(child.pi.dwProcessId, owner());
    child.end();
    EXPECT_EQ((DWORD)-1, owner()); // the listener went with its last holder
}

// ---- OpenProcess and what it answers --------------------------------------------------

namespace {

std::string linkOf(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

std::u16string imageOf(HANDLE h, DWORD* error = nullptr) {
    WCHAR buf[PATH_MAX];
    DWORD size = PATH_MAX;
    if (!QueryFullProcessImageNameW(h, 0, buf, &size)) {
        if (error) *error = GetLastError();
        return u"";
    }
    return std::u16string(buf, size);
}

} // namespace

TEST(OpenProcess, NamesTheImageAndDirectoryOfAChildItDidNotStart) {
    layertest::ScratchDir dir("openprocess");
    ASSERT_FALSE(dir.path.empty());
    // Started with fork, so that the layer keeps no record of it; killed by
    // its pid on every way out of the test.
    struct Forked {
        pid_t pid = -1;
        ~Forked() {
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } forked;
    pid_t child = forked.pid = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(dir.path.c_str()) == 0) execlp("sleep", "sleep", "30", (char*)nullptr);
        _exit(127);
    }
    std::string exe;
    for (int i = 0; i < 500 && (exe = linkOf("/proc/" + std::to_string(child) + "/exe")).find("sleep") == std::string::npos; ++i)
        usleep(10000); // until the exec has happened
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)child);
    ASSERT_NE((HANDLE)NULL, h) << GetLastError();
    EXPECT_EQ(widen(exe), imageOf(h));

    std::u16string wanted = widen(dir.path);
    WCHAR small[4] = {u'x', 0, 0, 0};
    EXPECT_EQ((DWORD)wanted.size() + 1, GetProcessCurrentDirectoryW(h, 4, small));
    EXPECT_EQ(u'x', small[0]); // too small a buffer is left alone
    WCHAR buf[PATH_MAX];
    DWORD length = GetProcessCurrentDirectoryW(h, PATH_MAX, buf);
    EXPECT_EQ(wanted, std::u16string(buf, length));

    // Too small for the image: refused, the size left as it was.
    DWORD size = 3;
    EXPECT_FALSE(QueryFullProcessImageNameW(h, 0, buf, &size));
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(3u, size);
    // The native form is the same path.
    size = PATH_MAX;
    EXPECT_TRUE(QueryFullProcessImageNameW(h, PROCESS_NAME_NATIVE, buf, &size));
    EXPECT_EQ(widen(exe), std::u16string(buf, size));
    // Nothing waits on a handle for queries.
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(h, 0));

    // Reaped, its pid free for another: the handle answers no more.
    kill(child, SIGKILL);
    int status;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    forked.pid = -1;
    DWORD error = 0;
    EXPECT_EQ(u"", imageOf(h, &error));
    EXPECT_NE(0u, error);
    EXPECT_EQ(0u, GetProcessCurrentDirectoryW(h, PATH_MAX, buf));
    EXPECT_TRUE(CloseHandle(h));
}

TEST(OpenProcess, AnswersForItselfAndForTheLayersOwnChildren) {
    EXPECT_EQ(widen(linkOf("/proc/self/exe")), imageOf(GetCurrentProcess()));
    WCHAR buf[PATH_MAX];
    DWORD length = GetProcessCurrentDirectoryW(GetCurrentProcess(), PATH_MAX, buf);
    EXPECT_EQ(widen(linkOf("/proc/self/cwd")), std::u16string(buf, length));

    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, TRUE, GetCurrentProcessId());
    ASSERT_NE((HANDLE)NULL, self);
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(self, &flags));
    EXPECT_EQ((DWORD)HANDLE_FLAG_INHERIT, flags);
    EXPECT_EQ(imageOf(GetCurrentProcess()), imageOf(self));
    CloseHandle(self);

    // posix_spawn returns once the child runs the program.
    Sleeper child(FALSE);
    ASSERT_NE((HANDLE)NULL, child.pi.hProcess);
    std::u16string image = imageOf(child.pi.hProcess);
    EXPECT_EQ(widen(linkOf("/proc/" + std::to_string(child.pi.dwProcessId) + "/exe")), image);
    EXPECT_NE(std::u16string::npos, image.find(u"sleep"));
    EXPECT_EQ(image, imageOf(child.pi.hThread));
}

TEST(OpenProcess, RefusesWhatItCannotOpenOrAnswer) {
    struct Case {
        const char* name;
        DWORD access;
        DWORD pid;
        DWORD error;
    } cases[] = {
        {"the System Idle Process", PROCESS_QUERY_LIMITED_INFORMATION, 0, ERROR_INVALID_PARAMETER},
        {"no such process", PROCESS_QUERY_LIMITED_INFORMATION, (DWORD)INT_MAX, ERROR_INVALID_PARAMETER},
        {"a right it does not offer", 0x0001 /* PROCESS_TERMINATE */, GetCurrentProcessId(), ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ((HANDLE)NULL, OpenProcess(c.access, FALSE, c.pid)) << c.name;
        EXPECT_EQ(c.error, GetLastError()) << c.name;
    }

    // Opened without a query right: the queries are refused.
    HANDLE bare = OpenProcess(0, FALSE, GetCurrentProcessId());
    ASSERT_NE((HANDLE)NULL, bare);
    DWORD error = 0;
    EXPECT_EQ(u"", imageOf(bare, &error));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, error);
    CloseHandle(bare);

    // A handle that is no process, and one that is closed.
    HANDLE job = CreateJobObjectW(NULL, NULL);
    EXPECT_EQ(u"", imageOf(job, &error));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, error);
    CloseHandle(job);
    HANDLE closed = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    CloseHandle(closed);
    EXPECT_EQ(u"", imageOf(closed, &error));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, error);
    WCHAR buf[8];
    DWORD size = 8;
    EXPECT_FALSE(QueryFullProcessImageNameW(GetCurrentProcess(), 2, buf, &size));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
}
