/*
 * Starts shmcourier_peer processes for the tests and talks to them over two pipes. The constructor
 * forks and execs the peer with its pipe ends as standard input and output. send() writes command
 * lines, and reply() gathers output in pending_ until a whole line is there, under a deadline from
 * monotonicSeconds(); call(), callNumber() and the command wrappers build on those two. A peer
 * ends when its input closes; the destructor, finish() and kill() reap it through reap(), which
 * polls so that a stuck peer cannot stall the test. inChild() runs a check in a forked copy and
 * returns its verdict through a pipe.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "peer_protocol.h"

namespace {

// Waits for `pid` to end, at most `seconds`; true with its status when it did.
bool reap(pid_t pid, int seconds, int* status) {
    // Polls waitpid with WNOHANG every millisecond instead of blocking, so the wait can give up; a
    // waitpid error returns false at once.
    double deadline = monotonicSeconds() + seconds;
    for (;;) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid) return true;
        if (got < 0 || monotonicSeconds() > deadline) return false;
        usleep(1000);
    }
}

}  // namespace

Peer::Peer(const std::string& tag) {
    int toPeer[2], fromPeer[2];
    // On a pipe failure pid_, in_ and out_ stay -1, so the destructor closes nothing and waits for
    // nothing.
    if (pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The copies made by dup2 do not carry close-on-exec, so these two survive the execl while
        // the original pipe descriptors do not.
        dup2(toPeer[0], 0);
        dup2(fromPeer[1], 1);
        // Only standard input, output and error go along: tests count the
        // peer's descriptors.
        closefrom(3);
        // A neutral argv[0]: the command line then holds nothing that a
        // test searches for but the tag, wherever the build lies.
        execl(SHMC_PEER, "peer", tag.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent drops the child's ends, so a read on out_ sees end of file once the peer exits
    // instead of waiting on a writer held by this process.
    close(toPeer[0]);
    close(fromPeer[1]);
    in_ = toPeer[1];
    out_ = fromPeer[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Peer::~Peer() {
    if (pid_ > 0) {
        int status = 0;
        close(in_);
        in_ = -1;
        // Closing the input ends the peer's read loop; a peer still running after 10 s goes to the
        // member kill(), which reaps it and sets pid_ to -1, so the close below is skipped.
        if (!reap(pid_, 10, &status)) kill(SIGKILL);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

void Peer::send(const std::string& line) {
    std::string text = line + "\n";
    const char* data = text.data();
    size_t left = text.size();
    // A write may take only part of the text, so the loop resumes where it stopped; a write
    // returning 0 or an error fails the test and drops the rest.
    while (left > 0) {
        ssize_t put = ::write(in_, data, left);
        if (put <= 0) {
            ADD_FAILURE() << "peer " << pid_ << " does not take commands";
            return;
        }
        data += put;
        left -= static_cast<size_t>(put);
    }
}

// Bytes after the first newline stay in pending_, so one read that brings two replies hands them
// out one per call.
std::string Peer::reply(int timeoutSeconds) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        double left = deadline - monotonicSeconds();
        pollfd p = {out_, POLLIN, 0};
        // The time left is cut down to whole milliseconds and 1 is added, so 0.0004 s left still
        // polls for 1 ms rather than 0.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            ADD_FAILURE() << "no reply from peer " << pid_ << " within " << timeoutSeconds << " s";
            return "";
        }
        char buffer[65536];
        ssize_t got = ::read(out_, buffer, sizeof buffer);
        if (got <= 0) {
            ADD_FAILURE() << "peer " << pid_ << " ended without a reply";
            return "";
        }
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

bool Peer::replies(int ms) {
    // A whole line already buffered counts; otherwise poll only tests readiness and reads nothing,
    // leaving the data for reply().
    if (pending_.find('\n') != std::string::npos) return true;
    pollfd p = {out_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

std::string Peer::call(const std::string& line, int timeoutSeconds) {
    send(line);
    return reply(timeoutSeconds);
}

long long Peer::callNumber(const std::string& line, int timeoutSeconds) {
    std::string answer = call(line, timeoutSeconds);
    size_t blank = answer.find(' ');
    if (blank == std::string::npos) {
        ADD_FAILURE() << "'" << line << "' answered '" << answer << "'";
        // -999 marks a reply without a space, such as "pong", or "" after a timeout; with a space,
        // atoll turns "id 3" into 3 and a non-number into 0.
        return -999;
    }
    return std::atoll(answer.c_str() + blank + 1);
}

int Peer::create(const std::string& queue, int lockflag, const std::string& permissions) {
    return static_cast<int>(
        callNumber("create " + queue + " " + permissions + " " + std::to_string(lockflag)));
}

int Peer::connect(const std::string& process, const std::string& queue) {
    return static_cast<int>(callNumber("connect " + process + " " + queue));
}

int Peer::write(int id, const std::string& text) {
    return static_cast<int>(callNumber("write " + std::to_string(id) + " " + peer::toHex(text)));
}

std::string Peer::read(int id, int privatecursor) {
    std::string answer = call("read " + std::to_string(id) + " " + std::to_string(privatecursor));
    if (answer.rfind("text", 0) != 0) {
        ADD_FAILURE() << "read answered '" << answer << "'";
        return "";
    }
    // An empty text arrives as "text " of five characters, which the size check turns into "".
    return peer::fromHex(answer.size() > 5 ? answer.substr(5) : "");
}

long long Peer::peek(int id, int offset, int width) {
    return callNumber("peek " + std::to_string(id) + " " + std::to_string(offset) + " " +
                      std::to_string(width));
}

void Peer::poke(int id, int offset, int width, long long value) {
    EXPECT_EQ("ok", call("poke " + std::to_string(id) + " " + std::to_string(offset) + " " +
                         std::to_string(width) + " " + std::to_string(value)));
}

void Peer::kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    if (!reap(pid_, 30, &status)) ADD_FAILURE() << "peer " << pid_ << " did not end";
    pid_ = -1;
}

int Peer::finish() {
    if (pid_ <= 0) return -1;
    close(in_);
    in_ = -1;
    int status = 0;
    if (!reap(pid_, 30, &status)) {
        kill(SIGKILL);
        ADD_FAILURE() << "peer did not end after its input closed";
        return -1;
    }
    pid_ = -1;
    // The raw wait status, for WIFEXITED and WEXITSTATUS; -1 when there was no process or it had
    // to be killed.
    return status;
}

// The verdict goes through a pipe because the child works on a copy of memory; its _exit skips the
// atexit handlers and static destructors it inherited.
std::string inChild(const std::function<std::string()>& body, int timeoutSeconds) {
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        std::string text = body();
        if (::write(result[1], text.data(), text.size()) < 0) _exit(2);
        _exit(0);
    }
    close(result[1]);
    std::string text;
    double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        pollfd p = {result[0], POLLIN, 0};
        double left = deadline - monotonicSeconds();
        // Reads until the child's exit closes the write end; on a timeout the child is killed, and
        // the waitpid below still reaps it, so both markers can appear.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            ::kill(pid, SIGKILL);
            text += " (child timed out)";
            break;
        }
        char buffer[4096];
        ssize_t got = ::read(result[0], buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (child ended abnormally)";
    return text;
}

std::string uniqueQueue(const std::string& stem) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        info == nullptr ? "" : std::string(info->test_suite_name()) + "." + info->name();
    // The modulo keeps the suffix to at most nine digits; outside a test the hash of "" is used.
    return stem + std::to_string(std::hash<std::string>()(name) % 1000000000);
}

double monotonicSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

std::string lockKindName(const testing::TestParamInfo<int>& info) {
    return info.param == 1 ? "FileLock" : "FutexLock";
}
