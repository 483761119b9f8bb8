#include "harness.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace e2e {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

int countLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

int cycleBoundMs() {
    const char* seconds = getenv("VEK_CYCLE_SECONDS");
    int n = seconds ? atoi(seconds) : 0;
    return (n > 0 ? n : 30) * 1000;
}

bool waitUntil(const std::function<bool()>& holds, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(timeoutMs < 0 ? defaultTimeoutMs() : timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holds();
}

void recordCycles(const std::string& what, int reached, int most) {
    std::cout << "[ cycles   ] " << reached << " of at most " << most << ": " << what << std::endl;
    ::testing::Test::RecordProperty("cycles", reached);
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(scaled(ms))); }

std::vector<std::string> linesBefore(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.compare(0, prefix.size(), prefix) == 0) break;
        out.push_back(l);
    }
    return out;
}

std::string maskTime(const std::string& text) {
    std::string out = text;
    auto digit = [&](size_t i) { return i < out.size() && out[i] >= '0' && out[i] <= '9'; };
    for (size_t i = 0; i < out.size(); ++i) {
        if (i != 0 && out[i - 1] != '\n') continue;
        if (!(digit(i) && digit(i + 1) && i + 2 < out.size() && out[i + 2] == ':' && digit(i + 3) &&
              digit(i + 4) && i + 5 < out.size() && out[i + 5] == ':' && digit(i + 6) && digit(i + 7)))
            continue;
        int h = (out[i] - '0') * 10 + (out[i + 1] - '0');
        int m = (out[i + 3] - '0') * 10 + (out[i + 4] - '0');
        int s = (out[i + 6] - '0') * 10 + (out[i + 7] - '0');
        if (h > 23 || m > 59 || s > 59) continue;
        out.replace(i, 8, "HH:MM:SS");
    }
    return out;
}

std::string exitLogLine(const std::string& message, int code) {
    return "HH:MM:SS " + message + ".  ExitStatus: " + std::to_string(code);
}

std::string hostPath(const std::string& path) {
    if (!isWine()) return path;
    std::string p = path;
    for (char& c : p)
        if (c == '/') c = '\\';
    if (!path.empty() && path[0] == '/') p = "Z:" + p;
    return p;
}
} // namespace e2e
