// Failpoints: in the test-only build of the layer, the test names calls that
// must fail through VEK_FAILPOINTS="Op:N:Err[,Op:N:Err...]", or calls at which
// the process must stop itself ("Op:N:stop"), so that a test can change the
// world at that exact point instead of racing the process to it. The shipped
// build compiles the check to false and never looks at the environment.
#include "platform/layer.h"

#include <signal.h>

#include <map>
#include <mutex>

namespace {

// A decimal number without sign or blanks that fits `limit`.
bool parseNumber(const std::string& text, unsigned long limit, unsigned long* value) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (unsigned)(c - '0');
    }
    if (v > limit) return false;
    *value = (unsigned long)v;
    return true;
}

bool parseRule(const std::string& item, layer::FailpointRule& rule) {
    size_t first = item.find(':');
    if (first == std::string::npos || first == 0) return false;
    size_t second = item.find(':', first + 1);
    if (second == std::string::npos || item.find(':', second + 1) != std::string::npos)
        return false;
    rule.operation = item.substr(0, first);
    std::string call = item.substr(first + 1, second - first - 1);
    rule.andLater = !call.empty() && call.back() == '+';
    if (rule.andLater) call.pop_back();
    unsigned long number, error = 0;
    if (!parseNumber(call, 0xFFFFFFFFul, &number) || number == 0) return false;
    std::string last = item.substr(second + 1);
    rule.stop = last == "stop";
    if (!rule.stop && !parseNumber(last, 0xFFFFFFFFul, &error)) return false;
    rule.call = number;
    rule.error = (DWORD)error;
    return true;
}

#ifdef VEK_FAILPOINTS
struct FailpointState {
    std::mutex lock;
    std::vector<layer::FailpointRule> rules;
    std::map<std::string, unsigned long> calls;
};

FailpointState& failpointState() {
    static FailpointState* state = [] {
        auto* s = new FailpointState;
        const char* text = getenv("VEK_FAILPOINTS");
        if (text && !layer::parseFailpoints(text, s->rules)) {
            // A test that armed nothing by mistake would pass for the wrong reason.
            fprintf(stderr, "VEK_FAILPOINTS is malformed: %s\n", text);
            abort();
        }
        return s;
    }();
    return *state;
}
#endif

} // namespace

namespace layer {

bool parseFailpoints(const char* text, std::vector<FailpointRule>& rules) {
    rules.clear();
    std::string all = text ? text : "";
    if (all.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        FailpointRule rule;
        if (!parseRule(item, rule)) {
            rules.clear();
            return false;
        }
        rules.push_back(rule);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

FailpointAction failpointDue(const std::vector<FailpointRule>& rules, const char* operation,
                             unsigned long call) {
    FailpointAction due;
    for (const FailpointRule& rule : rules) {
        if (rule.operation != operation) continue;
        if (call != rule.call && !(rule.andLater && call > rule.call)) continue;
        if (rule.stop) {
            due.stop = true;
        } else if (!due.fail) {
            due.fail = true;
            due.error = rule.error;
        }
    }
    return due;
}

bool failpoint(const char* operation) {
#ifdef VEK_FAILPOINTS
    FailpointState& state = failpointState();
    FailpointAction due;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        if (state.rules.empty()) return false;
        unsigned long call = ++state.calls[operation];
        due = failpointDue(state.rules, operation, call);
    }
    // Outside the lock, so that nothing is held while the process stands.
    // SIGSTOP stops every thread; raise returns once the test sends SIGCONT.
    if (due.stop) raise(SIGSTOP);
    if (due.fail) SetLastError(due.error);
    return due.fail;
#else
    (void)operation;
    return false;
#endif
}

} // namespace layer
