#pragma once
// A stand-in for the OpenCode plugin's control socket: accepts connections on a Unix socket,
// reads each request to the end of the stream and answers as told (or never).

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wenlow::test {

class ControlSocketServer {
public:
    // slowReader takes in a little at a time (as a busy event loop would) and then answers ok;
    // lateOk answers ok only after 10 s, as OpenCode did on a starved machine; hangUp closes the
    // connection without a word.
    enum class Mode { answerOk, answerFalse, answerShownElsewhere, silent, slowReader, lateOk, hangUp };

    ControlSocketServer(std::string path, Mode mode) : m_path(std::move(path)), m_mode(mode) {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        ::unlink(m_path.c_str());
        m_ok = ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(m_listen, 8) == 0;
        if (m_ok) m_thread = std::thread([this] { serve(); });
    }

    ~ControlSocketServer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listen);
        for (int fd : m_held) ::close(fd);
        ::unlink(m_path.c_str());
    }

    bool ok() const { return m_ok; }

    // Runs on the server's thread once a request was read, before it is answered (OpenCode writing
    // the prompt to its database).
    void onRequest(std::function<void()> action) {
        std::lock_guard lock(m_mutex);
        m_onRequest = std::move(action);
    }

    // The requests read so far, each up to the end of its stream.
    std::vector<QByteArray> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Leaves the socket file behind with nobody listening, as after a crash.
    static void makeStale(const std::string &path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(fd, 1);
        ::close(fd);
    }

private:
    void serve() {
        while (!m_stop) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            QByteArray request;
            char buf[4096];
            ssize_t n;
            const size_t chunk = m_mode == Mode::slowReader ? 1024 : sizeof buf;
            while ((n = ::read(fd, buf, chunk)) > 0) {
                request.append(buf, n);
                if (m_mode == Mode::slowReader && !m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::function<void()> action;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
                action = m_onRequest;
            }
            if (action) action();
            if (m_mode == Mode::hangUp) {
                ::close(fd);
                continue;
            }
            if (m_mode == Mode::silent) {
                m_held.push_back(fd); // never answered, never closed
                continue;
            }
            for (int i = 0; m_mode == Mode::lateOk && i < 100 && !m_stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const char *reply = m_mode == Mode::answerOk || m_mode == Mode::lateOk ? "{\"ok\":true}"
                                : m_mode == Mode::answerShownElsewhere
                                    ? "{\"ok\":false,\"reason\":\"another_session_shown\"}"
                                    : "{\"ok\":false}";
            ::send(fd, reply, std::strlen(reply), MSG_NOSIGNAL);
            ::close(fd);
        }
    }

    std::string m_path;
    Mode m_mode;
    int m_listen = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<QByteArray> m_requests;
    std::vector<int> m_held;
    std::function<void()> m_onRequest;
};

} // namespace wenlow::test
