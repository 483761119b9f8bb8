// Real servers from Debian's packages under vek through vek-exec: gunicorn,
// uvicorn, nginx and Node, in on-demand and immediate mode. A steady stream of
// requests, each on a new connection, runs while vek is asked 20 times to
// recycle (SIGHUP to vek); no request may fail, one server must be left, and
// vek's orderly stop must leave none. Each test prints its numbers.
#include "harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace e2e;

namespace {

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

struct ServerKind {
    const char* name;
    std::vector<std::string> needs; // programs that must be installed
    // progArgs.config lines after vek-exec; @SERVERS@ is the fixture directory.
    std::vector<std::string> lines;
    const char* answerPrefix;
    // The graceful stops of uvicorn and nginx close the connections they have
    // accepted but not yet read a request from (both close every connection
    // with no request under way). Such a request gets no answer at all; it is
    // counted apart and bounded, and every other failure still fails the test.
    bool dropsUnreadOnStop;
};

const ServerKind kinds[] = {
    {"gunicorn",
     {"/usr/bin/gunicorn"},
     {"--id", "$INSTANCE_ID", "--ready", "notify", "--listen-fds", "--", "/usr/bin/gunicorn",
      "--workers", "2", "--pythonpath", "@SERVERS@", "app:wsgi"},
     "wsgi ", false},
    {"uvicorn",
     {"/usr/bin/python3"},
     {"--id", "$INSTANCE_ID", "--ready-after", "1", "--", "/usr/bin/python3", "-m", "uvicorn",
      "--fd", "{http}", "--app-dir", "@SERVERS@", "--no-access-log", "app:asgi"},
     "asgi ", true},
    {"nginx",
     {"/usr/sbin/nginx"},
     {"--id", "$INSTANCE_ID", "--ready-after", "1", "--stop-signal", "SIGQUIT", "--env", "NGINX={http};",
      "--", "/usr/sbin/nginx", "-p", "nginx", "-c", "nginx.conf", "-e", "stderr", "-g",
      "\"pid nginx.$INSTANCE_ID.pid;\""},
     "nginx", true},
    {"node",
     {"/usr/bin/node"},
     {"--id", "$INSTANCE_ID", "--ready-after", "1", "--", "/usr/bin/node", "@SERVERS@/server.js", "{http}"},
     "node ", false},
};

const int kRecycles = 20;
const int kClients = 3;

struct Load {
    std::atomic<bool> stop{false};
    std::atomic<long> requests{0}, failures{0}, unanswered{0};
    std::mutex mu;
    std::vector<std::string> firstFailures;
    std::vector<std::thread> threads;
};

void runClient(Load* load, int port, std::string prefix, bool countUnanswered) {
    while (!load->stop) {
        HttpResult r = httpGet(port, "/", 20000);
        ++load->requests;
        if (countUnanswered && r.status == 0 && r.raw.empty()) {
            ++load->unanswered;
        } else if (r.status != 200 || r.body.compare(0, prefix.size(), prefix) != 0) {
            ++load->failures;
            std::lock_guard<std::mutex> g(load->mu);
            if (load->firstFailures.size() < 5)
                load->firstFailures.push_back("status " + std::to_string(r.status) + ": " + r.raw);
        }
    }
}

class RealServerTest : public VekTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
    std::vector<pid_t> childrenOf(pid_t parent) {
        std::vector<pid_t> out;
        for (const auto& p : scanProcesses())
            if (p.ppid == parent && p.state != 'Z') out.push_back(p.pid);
        return out;
    }
    // Processes still running from this home: the instances and their servers
    // (all of them start there).
    int processesFromHome() {
        int n = 0;
        std::string h = std::filesystem::canonical(home()).string();
        for (const auto& p : scanProcesses()) {
            std::error_code ec;
            auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/cwd", ec);
            if (!ec && p.state != 'Z' && cwd.string() == h) ++n;
        }
        return n;
    }
};

TEST_P(RealServerTest, ServesWithoutAFailureThroughTwentyRecyclesAndStopsClean) {
    const ServerKind& kind = kinds[std::get<0>(GetParam())];
    bool immediate = std::get<1>(GetParam());
    for (const auto& n : kind.needs)
        if (!executable(n)) GTEST_SKIP() << n << " is not installed (scripts/install-deps installs it)";
    ASSERT_FALSE(execBinary().empty());

    int port = freePort();
    writeSettings("/config/http/port=" + std::to_string(port) +
                  "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=" +
                  (immediate ? "1" : "0") +
                  "\n/config/vek/recycle/pauseTime=0\n/config/vek/foreground=0\n"
                  "/config/vek/loggingLevel=500\n");
    std::string args = execBinary() + "\n";
    for (std::string l : kind.lines) {
        size_t at = l.find("@SERVERS@");
        if (at != std::string::npos) l.replace(at, 9, serversDir());
        args += l + "\n";
    }
    writeProgArgs(args);
    if (std::string(kind.name) == "nginx") {
        std::ifstream in(serversDir() + "/nginx.conf");
        std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        conf.replace(conf.find("@PORT@"), 6, std::to_string(port));
        writeFile("nginx/nginx.conf", conf);
        writeFile("nginx/logs/.keep", "");
    }

    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    Load load;
    for (int i = 0; i < kClients; ++i) load.threads.emplace_back(runClient, &load, port, kind.answerPrefix,
                                                           kind.dropsUnreadOnStop);
    auto stopLoad = [&] {
        load.stop = true;
        for (auto& t : load.threads) t.join();
        load.threads.clear();
    };
    // The first answer: in on-demand mode the first connection started the instance.
    bool first = false;
    for (int i = 0; i < 600 && !first; ++i) {
        first = load.requests > load.failures;
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!first) stopLoad();
    ASSERT_TRUE(first) << vek.out() << vek.err();

    int recycles = 0;
    for (; recycles < kRecycles; ++recycles) {
        // One live instance before each request, so that exactly one asks.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(vek.pid(), SIGHUP);
        // Each end is told in two lines: "Instance N exited", then why.
        if (!vek.waitLines(Stream::Out, "Instance ", 2 * (recycles + 1), 30000)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<pid_t> instances = childrenOf(vek.pid());
    size_t servers = instances.size() == 1 ? childrenOf(instances[0]).size() : 0;
    stopLoad();

    kill(vek.pid(), SIGTERM);
    int status = vek.waitExit(60000);
    int left = -1;
    for (int i = 0; i < 50 && left != 0; ++i) {
        left = processesFromHome();
        if (left) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    printf("%s %s: requests %ld, failures %ld, recycles %d, servers left %zu, processes left after the stop %d",
           kind.name, immediate ? "immediate" : "on-demand", load.requests.load(), load.failures.load(),
           recycles, servers, left);
    if (kind.dropsUnreadOnStop) printf(", closed unanswered by the stopping server %ld", load.unanswered.load());
    printf("\n");
    fflush(stdout);

    EXPECT_EQ(recycles, kRecycles) << vek.out();
    EXPECT_EQ(load.failures, 0) << (load.firstFailures.empty() ? "" : load.firstFailures[0]);
    EXPECT_LE(load.unanswered, 2L * kRecycles);
    EXPECT_GT(load.requests, 100);
    EXPECT_EQ(instances.size(), 1u);
    EXPECT_EQ(servers, 1u);
    EXPECT_EQ(status, 0) << vek.out();
    EXPECT_EQ(left, 0);
    if (HasFailure()) {
        for (const char* f : {"logs/0/stderr.log", "logs/1/stderr.log"})
            printf("--- %s\n%s\n", f, readFile(f).value_or("").c_str());
    }
}

// The JVM example of examples/java: the socket on standard input, where
// System.inheritedChannel() finds it.
class JavaExampleTest : public RealServerTest {};

TEST_F(JavaExampleTest, ServesThroughTheInheritedChannelAndStops) {
    std::string java = "/usr/bin/java";
    if (!executable(java)) GTEST_SKIP() << "no JDK installed";
    // The example home as shipped, with a free port and the vek-exec of this build.
    std::string example = serversDir() + "/../../examples/java";
    auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string settings = slurp(example + "/home/.tarv/private/vek/vek.properties");
    std::string args = slurp(example + "/home/.tarv/private/vek/progArgs.config");
    ASSERT_EQ(args.compare(0, 9, "vek-exec\n"), 0) << args;
    int port = freePort();
    size_t at = settings.find("/config/http/port=");
    ASSERT_NE(at, std::string::npos);
    settings.replace(at, settings.find('\n', at) - at, "/config/http/port=" + std::to_string(port));
    writeSettings(settings);
    writeProgArgs(execBinary() + args.substr(8));
    std::filesystem::copy_file(example + "/Hello.java", root() + "/Hello.java");
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid"));
    HttpResult first = httpGet(port, "/", 60000);
    EXPECT_EQ(first.status, 200) << vek.out() << vek.err();
    EXPECT_EQ(first.body.compare(0, 5, "java "), 0) << first.body;
    EXPECT_EQ(httpGet(port, "/").body, first.body) << "the same JVM serves on";
    kill(vek.pid(), SIGTERM);
    EXPECT_EQ(vek.waitExit(60000), 0) << vek.out();
    int left = -1;
    for (int i = 0; i < 50 && left != 0; ++i) {
        left = processesFromHome();
        if (left) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(left, 0);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
    return std::string(kinds[std::get<0>(info.param)].name) + (std::get<1>(info.param) ? "Immediate" : "OnDemand");
}

INSTANTIATE_TEST_SUITE_P(Debian, RealServerTest,
                         ::testing::Combine(::testing::Range(0, (int)(sizeof kinds / sizeof kinds[0])),
                                            ::testing::Bool()),
                         caseName);

}  // namespace
