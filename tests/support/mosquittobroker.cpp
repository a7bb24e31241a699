/*
 * Runs a private mosquitto process for one test. prepare() writes a configuration into the
 * temporary directory, along with an optional password file and openssl-made certificates, for a
 * listener on a port picked by freePort(). start() forks the broker with that configuration and
 * polls accepts() until the port answers or the child ends. stop() ends the child with SIGTERM,
 * then SIGKILL if needed. After its first success prepare() returns at once, so a later start()
 * reuses the same port, configuration and persistence directory.
 */
#include "mosquittobroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace testsupport {

namespace {

// A port on 127.0.0.1 that nobody listens on at this moment.
int freePort() {
    // Binding to port 0 lets the kernel pick an unused port, which getsockname() reads back. The
    // socket is closed again, so the port is known to be free only at that moment. Any failure
    // gives 0, which prepare() reports as no free port.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Runs a shell command quietly; its output goes to `logFile`.
bool run(const std::string& command, const std::string& logFile) {
    // Output is appended, so every tool call of one broker collects in the same log file, and an
    // error message quotes all of it. Only a shell exit status of 0 counts as success.
    const std::string line = command + " >>" + logFile + " 2>&1";
    return std::system(line.c_str()) == 0;
}

}  // namespace

bool runningInCi() {
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Options()) {}

MosquittoBroker::MosquittoBroker(Options options)
    : options_(std::move(options)), dir_("bryth-broker") {}

MosquittoBroker::~MosquittoBroker() {
    stop();
}

std::string MosquittoBroker::url(const std::string& prefix) const {
    return std::string(options_.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_) +
           "/" + prefix;
}

std::string MosquittoBroker::log() const {
    return readFile(dir_.file("mosquitto.log"));
}

bool MosquittoBroker::prepare() {
    // Its work runs once: after a success the port and files stay, which lets stop() and a later
    // start() keep them.
    if (prepared_) return true;
    const std::string tools = dir_.file("tools.log");
    if (access("/usr/sbin/mosquitto", X_OK) != 0) {
        error_ = "/usr/sbin/mosquitto is not installed";
        return false;
    }
    port_ = freePort();
    if (port_ == 0) {
        error_ = "no free port on 127.0.0.1";
        return false;
    }
    std::ofstream config(dir_.file("mosquitto.conf"));
    config << "per_listener_settings false\n"
           << "listener " << port_
           << " 127.0.0.1\n"
           // Stay root when started as root, so that the private directory stays readable.
           << "user root\n"
           << "persistence true\n"
           << "persistence_location " << dir_.path() << "/\n"
           << "max_queued_messages 0\n"
           << "max_inflight_messages 0\n"
           << "log_dest file " << dir_.file("mosquitto.log") << "\n"
           << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
           << "connection_messages true\n";
    if (options_.user.empty()) {
        config << "allow_anonymous true\n";
    } else {
        const std::string passwords = dir_.file("passwords");
        // The -c option creates the password file anew, so it holds only this one user.
        if (!run("mosquitto_passwd -b -c '" + passwords + "' '" + options_.user + "' '" +
                     options_.password + "'",
                 tools)) {
            error_ = "mosquitto_passwd failed: " + readFile(tools);
            return false;
        }
        config << "allow_anonymous false\npassword_file " << passwords << "\n";
    }
    if (options_.tls) {
        const std::string d = dir_.path() + "/";
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1\n";
        const bool made = run("openssl req -x509 " + key + " -keyout " + d + "ca.key -out " + d +
                                  "ca.crt -days 2 -subj /CN=bryth-test-ca",
                              tools) &&
                          run("openssl req -x509 " + key + " -keyout " + d + "other-ca.key -out " +
                                  d + "other-ca.crt -days 2 -subj /CN=bryth-other-ca",
                              tools) &&
                          run("openssl req " + key + " -keyout " + d + "server.key -out " + d +
                                  "server.csr -subj /CN=127.0.0.1",
                              tools) &&
                          run("openssl x509 -req -in " + d + "server.csr -CA " + d +
                                  "ca.crt -CAkey " + d + "ca.key -CAcreateserial -out " + d +
                                  "server.crt -days 2 -extfile " + d + "server.ext",
                              tools);
        if (!made) {
            error_ = "openssl could not make the certificates: " + readFile(tools);
            return false;
        }
        config << "cafile " << d << "ca.crt\ncertfile " << d << "server.crt\nkeyfile " << d
               << "server.key\n";
    }
    if (!config) {
        error_ = "cannot write the broker's configuration";
        return false;
    }
    prepared_ = true;
    return true;
}

bool MosquittoBroker::start() {
    if (running()) return true;
    if (!prepare()) return false;
    const std::string configPath = dir_.file("mosquitto.conf");
    pid_ = fork();
    if (pid_ < 0) {
        error_ = "fork failed";
        return false;
    }
    // In the child only: if execl() returns, exit status 127 lets the parent's waitpid() below see
    // the failure.
    if (pid_ == 0) {
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", configPath.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Polls every 10 ms for up to 10 s. A child that has ended means a failed start and is reaped
    // here; a successful connect means the broker is ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "mosquitto ended at start: " + log();
            return false;
        }
        if (accepts(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the still-running child is ended, so no process outlives the failed start.
    stop();
    error_ = "mosquitto did not listen on port " + std::to_string(port_) + ": " + log();
    return false;
}

void MosquittoBroker::stop() {
    if (pid_ <= 0) return;
    // Gives the broker up to 10 s to exit after SIGTERM, checking every 5 ms, then sends SIGKILL
    // and waits without a timeout; either way the child is reaped.
    kill(pid_, SIGTERM);
    int status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

}  // namespace testsupport
