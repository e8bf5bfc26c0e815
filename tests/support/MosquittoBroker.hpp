#pragma once

// A real mosquitto on a free loopback port, for tests. Header-only so that every test folder can
// use it without a library. The broker runs as a child process with a temporary configuration;
// it can be stopped (SIGTERM), killed (SIGKILL) and started again on the same port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace QuorvaneTest {

struct TBrokerOptions {
    // When users is not empty, a password file is written with them.
    std::vector<std::pair<std::string, std::string>> users;
    bool allowAnonymous = true;
    // 0 lifts the broker's cap on queued QoS 1/2 messages for a slow subscriber.
    std::optional<long> maxQueuedMessages;
    // Extra configuration lines, written as given.
    std::vector<std::string> extraLines;
};

class TMosquittoBroker {
  public:
    explicit TMosquittoBroker(TBrokerOptions options = {}) : options_(std::move(options)) {
        char tmpl[] = "/tmp/quorvane-mosquitto-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        port_ = FreePort();
    }
    TMosquittoBroker(const TMosquittoBroker&) = delete;
    TMosquittoBroker& operator=(const TMosquittoBroker&) = delete;

    ~TMosquittoBroker() {
        Kill();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A TCP port on 127.0.0.1 that was free a moment ago.
    static int FreePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("no free port");
        }
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    static bool Accepts(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    // Starts the broker and waits until it accepts connections; false after 10 s or if it died.
    bool Start() {
        if (pid_ > 0) return true;
        writeConfig();
        const std::string conf = dir_ + "/mosquitto.conf";
        const std::string log = dir_ + "/mosquitto.out";
        std::vector<std::string> args = {"mosquitto", "-c", conf};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execvp("mosquitto", argv.data());
            ::_exit(127);
        }
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (Accepts(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void Stop() { signalAndReap(SIGTERM); }
    void Kill() { signalAndReap(SIGKILL); }
    bool Restart() {
        Stop();
        return Start();
    }

    bool Running() const { return pid_ > 0; }
    int Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    const std::string& Dir() const { return dir_; }
    // The broker's own log: connections, with protocol level, clean session, keep-alive and user.
    std::string LogPath() const { return dir_ + "/mosquitto.log"; }
    pid_t Pid() const { return pid_; }

  private:
    void writeConfig() {
        std::ofstream conf(dir_ + "/mosquitto.conf", std::ios::trunc);
        conf << "per_listener_settings false\n";
        conf << "listener " << port_ << " 127.0.0.1\n";
        conf << "allow_anonymous " << (options_.allowAnonymous ? "true" : "false") << "\n";
        conf << "persistence false\n";
        conf << "log_dest file " << LogPath() << "\n";
        conf << "log_type all\n";
        conf << "log_timestamp false\n";
        if (::geteuid() == 0) conf << "user root\n";
        if (options_.maxQueuedMessages)
            conf << "max_queued_messages " << *options_.maxQueuedMessages << "\n";
        if (!options_.users.empty()) {
            const std::string pwfile = dir_ + "/passwd";
            { std::ofstream(pwfile, std::ios::trunc).flush(); }
            for (const auto& [user, pass] : options_.users) {
                std::string cmd = "mosquitto_passwd -b '" + pwfile + "' '" + user + "' '" + pass +
                                  "' >/dev/null 2>&1";
                if (std::system(cmd.c_str()) != 0)
                    throw std::runtime_error("mosquitto_passwd failed");
            }
            conf << "password_file " << pwfile << "\n";
        }
        for (const auto& line : options_.extraLines) conf << line << "\n";
    }

    void signalAndReap(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

    TBrokerOptions options_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace QuorvaneTest
