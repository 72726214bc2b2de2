// Running a test body in a child process, for tests that may crash, hang or
// trip a sanitizer in the library: the servers the test started stay with
// the parent, which stops them whatever became of the child, and the test
// reports how the child ended (exit status, signal, time) instead of dying
// with it.  The child runs its own checks with the usual EXPECT macros; it
// exits through exit() so that the leak checker and the thread checker
// still report at its end.
//
// A watchdog in the child names the calls still running when the child
// overruns its time, which turns a hang into a failure that says which
// call, on which thread, for how long.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace child_run {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

#ifdef ZYL_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What each worker thread is doing, for the watchdog's report.
class InFlight {
  public:
    explicit InFlight(int slots) : slots_(slots) {}
    void enter(int slot, std::string what) {
        std::lock_guard<std::mutex> lock(mu_);
        slots_[slot] = {std::move(what), Clock::now(), true};
    }
    void leave(int slot) {
        std::lock_guard<std::mutex> lock(mu_);
        slots_[slot].busy = false;
    }
    void report(FILE *out) {
        std::lock_guard<std::mutex> lock(mu_);
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].busy)
                std::fprintf(out, "  thread %zu still in %s for %.1f s\n", i, slots_[i].what.c_str(),
                             seconds_since(slots_[i].since));
    }

  private:
    struct Slot {
        std::string what;
        Clock::time_point since;
        bool busy = false;
    };
    std::mutex mu_;
    std::vector<Slot> slots_;
};

// Ends the child with status 3 after `limit` seconds, naming what is still
// running; stopped (and joined) by its destructor when the body finishes.
class Watchdog {
  public:
    Watchdog(double limit, InFlight *calls) : calls_(calls) {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mu_);
            if (cv_.wait_for(lock, std::chrono::duration<double>(limit), [this] { return done_; })) return;
            std::fprintf(stderr, "watchdog: the child still runs after %.0f s\n", limit);
            if (calls_ != nullptr) calls_->report(stderr);
            std::fflush(nullptr);
            _exit(3);
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    InFlight *calls_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// How the child ended, as one line for a failure message.
inline std::string describe(int status, double secs, bool killed) {
    char buf[160];
    if (killed)
        std::snprintf(buf, sizeof buf, "killed by the parent after %.1f s (no exit in time)", secs);
    else if (WIFSIGNALED(status))
        std::snprintf(buf, sizeof buf, "died of signal %d (%s) after %.1f s", WTERMSIG(status),
                      strsignal(WTERMSIG(status)), secs);
    else
        std::snprintf(buf, sizeof buf,
                      "exited with status %d after %.1f s (1: failed checks or an address/undefined-behaviour "
                      "report, 3: watchdog, 23: leak report, 66: thread-checker report)",
                      WEXITSTATUS(status), secs);
    return buf;
}

// Runs `body` in a child.  The parent calls `tick` (if any) about every
// 10 ms while the child runs, and kills the child after `limit` seconds.
// The result is a failure of the calling test unless the child exits 0.
inline void run(const char *what, double limit, const std::function<void()> &body,
                const std::function<void()> &tick = nullptr) {
    std::fflush(nullptr);
    const auto start = Clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
    if (pid == 0) {
        // Nothing may leave the child but its exit: the rest of the test
        // program runs in the parent only.
        try {
            body();
        } catch (const std::exception &e) {
            ADD_FAILURE() << what << ": exception in the child: " << e.what();
        } catch (...) {
            ADD_FAILURE() << what << ": exception in the child";
        }
        std::fflush(nullptr);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    bool killed = false;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (seconds_since(start) > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            killed = true;
            break;
        }
        if (tick) tick();
        usleep(10000);
    }
    const bool ok = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << what << ": the child " << describe(status, seconds_since(start), killed);
}

}  // namespace child_run
