// The socket hand-off as an instance sees it: the variables, the pipes and
// their records, and connections accepted on the handed-off sockets.
#include "harness.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

using namespace e2e;

namespace {

class HandoffTest : public VekTest {
protected:
    // The number in the last stdout line that starts with `prefix`, or "" if none does.
    static std::string numberAfter(Process& p, const std::string& prefix) {
        std::string found;
        for (const auto& l : p.outLines())
            if (l.rfind(prefix, 0) == 0) found = l.substr(prefix.size());
        return found;
    }
    // The same for the n-th such line (from 0).
    static std::string nthNumberAfter(Process& p, const std::string& prefix, int n) {
        for (const auto& l : p.outLines())
            if (l.rfind(prefix, 0) == 0 && n-- == 0) return l.substr(prefix.size());
        return "";
    }
    static int countLines(Process& p, const std::string& line) {
        int n = 0;
        for (const auto& l : p.outLines()) n += l == line;
        return n;
    }
    static std::string listenSocket(Process& vek, int port) {
        return numberAfter(vek, "Listen completed on Port " + std::to_string(port) + " with socket ");
    }
    static bool hasDescriptor(const std::string& fds, const std::string& fd) {
        std::stringstream ss(fds);
        std::string item;
        while (std::getline(ss, item, ','))
            if (item == fd) return true;
        return false;
    }

    // ",n" for every descriptor of this process that an exec passes on.
    static std::string inheritedFromTestRun() {
        std::vector<int> fds;
        for (int fd = 3; fd < 1024; ++fd) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.push_back(fd);
        }
        std::string text;
        for (int fd : fds) text += "," + std::to_string(fd);
        return text;
    }

    // One record read to its end, of the listening socket that vek opened.
    void expectRecord(Report& r, const std::string& row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(r[row + ".bytes"], "628");
        EXPECT_EQ(r[row + ".eof"], "1");
        EXPECT_EQ(r[row + ".family"], "2");
        EXPECT_EQ(r[row + ".type"], "1");
        EXPECT_EQ(r[row + ".protocol"], "6");
        EXPECT_EQ(r[row + ".adopted"], "1");
    }
};

} // namespace

TEST_F(HandoffTest, BothPortsGiveEachInstanceOneRecordPerPipe) {
    int http = freePort(), https = freePort();
    writeSettings("/config/http/port=" + std::to_string(http) + "\n/config/https/port=" + std::to_string(https) +
                  "\n/config/vek/immediateStart=1\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=report-$ISFIRSTRUN.txt"}));
    Process& vek = startVek();
    auto first = readReport("report-true.txt");
    ASSERT_TRUE(first) << vek.out() << vek.err();
    std::string httpSocket = listenSocket(vek, http), httpsSocket = listenSocket(vek, https);
    ASSERT_FALSE(httpSocket.empty()) << vek.out();
    ASSERT_FALSE(httpsSocket.empty()) << vek.out();

    // The replacement of an instance that ended gets fresh pipes of its own.
    EXPECT_EQ(httpGet(https, "/exit/2").body, "bye 0\n");
    auto later = readReport("report-false.txt");
    ASSERT_TRUE(later) << vek.out() << vek.err();

    int launch = 0;
    for (Report* r : {&*first, &*later}) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        std::string httpPipe = nthNumberAfter(vek, "Setting environment with HTTP_HANDLE to read pipe: ", launch);
        std::string sslPipe = nthNumberAfter(vek, "Setting environment with SSL_HANDLE to read pipe: ", launch);
        ++launch;
        EXPECT_EQ((*r)["env.HTTP_HANDLE"], httpPipe);
        EXPECT_EQ((*r)["env.SSL_HANDLE"], sslPipe);
        EXPECT_EQ((*r)["env.ORIG_HTTP_HANDLE"], httpSocket);
        EXPECT_EQ((*r)["env.ORIG_SSL_HANDLE"], httpsSocket);
        expectRecord(*r, "http");
        expectRecord(*r, "https");
        if (!isWine()) {
            // The pipes and the listening sockets were inherited at the numbers
            // vek names, and each record names vek's listening socket.
            for (const std::string& fd : {httpPipe, sslPipe, httpSocket, httpsSocket})
                EXPECT_TRUE(hasDescriptor((*r)["fds"], fd)) << fd << " not in " << (*r)["fds"];
            EXPECT_EQ((*r)["http.reserved"], httpSocket);
            EXPECT_EQ((*r)["https.reserved"], httpsSocket);
        }
    }
    EXPECT_EQ(countLines(vek, "Wrote 628 bytes to pipe"), 4);

    // Both handed-off sockets accept for the instance.
    std::string pid = (*later)["pid"];
    EXPECT_EQ(httpGet(http, "/").body, "instance 0 pid " + pid + "\n");
    EXPECT_EQ(httpGet(https, "/").body, "instance 0 pid " + pid + "\n");
}

TEST_F(HandoffTest, OnlyConfiguredRowsGetAPipe) {
    struct Case {
        std::string name;
        bool http, https;
    } cases[] = {
        {"https-only", false, true},
        {"http-only", true, false},
        {"no-port", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int httpPort = freePort(), httpsPort = freePort();
        std::string settings = "/config/vek/immediateStart=1\n";
        if (c.http) settings += "/config/http/port=" + std::to_string(httpPort) + "\n";
        if (c.https) settings += "/config/https/port=" + std::to_string(httpsPort) + "\n";
        writeSettings(settings);
        std::string reportName = c.name + ".txt";
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=" + reportName}));
        Process& vek = startVek();
        auto report = readReport(reportName);
        ASSERT_TRUE(report) << vek.out() << vek.err();
        // Without a listener the instance exits at once with 0; with one it
        // serves until asked to stop. Either way vek then stops with 0.
        if (c.http || c.https) {
            EXPECT_EQ(httpGet(c.http ? httpPort : httpsPort, "/exit/0").body, "bye 0\n");
        }
        ASSERT_EQ(vek.waitExit(), expectedStatus(0)) << vek.out();

        Report& r = *report;
        EXPECT_EQ(countLines(vek, "Wrote 628 bytes to pipe"), (int)c.http + (int)c.https);
        struct Row {
            bool on;
            std::string key, var, line;
        } rows[] = {
            {c.http, "http", "HTTP_HANDLE", "Setting environment with HTTP_HANDLE to read pipe: "},
            {c.https, "https", "SSL_HANDLE", "Setting environment with SSL_HANDLE to read pipe: "},
        };
        for (const auto& row : rows) {
            if (row.on) {
                EXPECT_EQ(r["env." + row.var], numberAfter(vek, row.line));
                expectRecord(r, row.key);
            } else {
                EXPECT_EQ(r["env." + row.var], "unset");
                EXPECT_EQ(r[row.key + ".bytes"], "-1");
                EXPECT_EQ(r[row.key + ".adopted"], "0");
                EXPECT_EQ(numberAfter(vek, row.line), "");
            }
        }
        if (!c.http && !c.https && !isWine()) {
            // Nothing but the standard descriptors, and what the test run
            // itself passed down to vek, reached the child.
            EXPECT_EQ(r["fds"], "0,1,2" + inheritedFromTestRun()) << "no pipe without a port";
        }
        EXPECT_EQ(countLines(vek, "Sending over socket information."), 1);
    }
}

TEST_F(HandoffTest, ConnectionQueuedBeforeTheInstanceIsAnsweredByIt) {
    int http = freePort();
    writeSettings("/config/http/port=" + std::to_string(http) + "\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=report.txt"}));
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine(homeArg() + " started")) << vek.out();
    EXPECT_EQ(vek.out().find("Preparing pipes"), std::string::npos) << "no instance before a connection";

    // The request is sent at once and waits in the listening socket's queue
    // while vek notices it and starts the instance.
    Client client;
    ASSERT_EQ(client.connect(http), ConnectResult::Connected);
    std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
    ASSERT_TRUE(vek.waitOutLine("Detected connection")) << vek.out();
    auto report = readReport("report.txt");
    ASSERT_TRUE(report) << vek.out() << vek.err();

    // Read the answer (bounded: the socket times out rather than blocking for ever).
    timeval tv{scaled(10000) / 1000, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char chunk[1024];
    for (ssize_t n; (n = recv(client.fd(), chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, (size_t)n);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    std::string body = "instance 0 pid " + (*report)["pid"] + "\n";
    ASSERT_GE(answer.size(), body.size()) << answer;
    EXPECT_EQ(answer.substr(answer.size() - body.size()), body);
    // The instance that answered is the one vek launched for that connection.
    ASSERT_TRUE(vek.waitFor("id 0 for pid " + (*report)["pid"] + " handle ", Stream::Out)) << vek.out();
    EXPECT_EQ(countLines(vek, "Detected connection"), 1);
}

TEST_F(HandoffTest, OnlyTheNamedSocketsAreInheritedAndAnInstancesChildrenGetNothingOfVeks) {
    VEK_SKIP_ON_WINE("a Windows process's handles cannot be read from Linux");
    // With its output on the console, and redirected to the log files, which
    // reach it as its standard handles only.
    for (const char* output : {"", "/config/vek/loggingLevel=500\n"}) {
    SCOPED_TRACE(output);
    std::filesystem::remove(home() + "/report.txt");
    int http = freePort(), https = freePort();
    writeSettings("/config/http/port=" + std::to_string(http) + "\n/config/https/port=" + std::to_string(https) +
                  "\n/config/vek/immediateStart=1\n" + output);
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=report.txt", "--spawn", "--serve"}));
    Process& vek = startVek();
    auto r = readReport("report.txt");
    ASSERT_TRUE(r) << vek.out() << vek.err();
    auto sorted = [](std::vector<std::string> fds) {
        std::sort(fds.begin(), fds.end(), [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
        std::string text;
        for (const auto& fd : fds) text += (text.empty() ? "" : ",") + fd;
        return text;
    };
    std::vector<std::string> fromTestRun;
    std::stringstream inherited(inheritedFromTestRun());
    for (std::string fd; std::getline(inherited, fd, ',');)
        if (!fd.empty()) fromTestRun.push_back(fd);

    // The instance holds the two pipes and the two sockets that vek names, and
    // not the original sockets that vek keeps beside them.
    std::vector<std::string> expected = {"0", "1", "2",
                                         numberAfter(vek, "Setting environment with HTTP_HANDLE to read pipe: "),
                                         numberAfter(vek, "Setting environment with SSL_HANDLE to read pipe: "),
                                         listenSocket(vek, http), listenSocket(vek, https)};
    expected.insert(expected.end(), fromTestRun.begin(), fromTestRun.end());
    EXPECT_EQ((*r)["fds"], sorted(expected));

    // The child it started holds nothing of that: only what its parent's
    // parents passed on at 0, 1 and 2 and above.
    std::string child = (*r)["child"];
    ASSERT_FALSE(child.empty());
    std::vector<std::string> stdio = {"0", "1", "2"};
    stdio.insert(stdio.end(), fromTestRun.begin(), fromTestRun.end());
    // Read once it has settled: a child that is still starting (a sanitizer's
    // runtime reading its maps) holds a descriptor of its own for a moment.
    std::vector<std::string> childFds;
    for (int attempt = 0; attempt < 40; ++attempt) {
        childFds.clear();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + child + "/fd", ec))
            childFds.push_back(e.path().filename().string());
        ASSERT_FALSE(ec) << ec.message();
        if (sorted(childFds) == sorted(stdio)) break;
        pause(50);
    }
    EXPECT_EQ(sorted(childFds), sorted(stdio));
    EXPECT_EQ(httpGet(http, "/").status, 200);
    killAll();
    }
}

TEST_F(HandoffTest, AnInstanceThatEndsBeforeItsHandOffIsAnExitNotAFailure) {
    for (int code : {3, 0}) {
        SCOPED_TRACE("exit code " + std::to_string(code));
        int http = freePort();
        writeSettings("/config/http/port=" + std::to_string(http) + "\n/config/vek/immediateStart=1\n");
        writeProgArgs(plainChildCommand({"--id=$INSTANCE_ID", "--exit-first", "--exit=" + std::to_string(code)}));
        Process& vek = startVek();
        if (code == 0) {
            ASSERT_EQ(vek.waitExit(), 0) << vek.out();
            EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
            EXPECT_EQ(countLines(vek, "Instance 0 exited"), 1);
            continue;
        }
        // Natively the instance often ends before vek hands it the socket;
        // that shows as the duplicate's error, and vek goes on. The loop runs
        // until that race has been met often enough to count, and as many
        // cycles as the bound allows. (Wine duplicates for a process that has
        // ended, and a Wine launch takes tens of milliseconds.)
        constexpr int kFloor = 200;
        const int most = isWine() ? 300 : 10000;
        int cycles = vek.waitCycles(Stream::Out, "Instance 0 exited", most);
        recordCycles("launches of an instance that exits before its hand-off", cycles, most);
        std::string out = vek.out();
        VEK_SKIP_IF_WINE_REFUSED_A_PROCESS(vek);
        ASSERT_TRUE(vek.running()) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
        EXPECT_GE(cycles, isWine() ? std::min(most, kFloor) : kFloor);
        EXPECT_EQ(vek.countLines(Stream::Either, "Error wsa"), 0);
        if (!isWine()) {
            EXPECT_GT(vek.countLines(Stream::Out, "Dup error 10022"), 0) << "the race was never met";
        }
        EXPECT_FALSE(exitLog().has_value());
        killAll();
    }
}
