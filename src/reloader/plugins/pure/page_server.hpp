// The page reloader's WebSocket server: a loopback server that browser pages
// connect to and that sends them text messages ("reload"). Pure C++ (no
// Python.h), so GoogleTest reaches it; the binding in plugins/ wraps it.
//
// One background thread serves every client; nothing it runs touches Python
// or takes the GIL, so it can never deadlock against the interpreter and
// never keeps the process alive (it is no Python thread). What clients send
// is read and dropped: the protocol goes from server to browser only. Limits
// keep a stray or hostile local program from holding memory or slots: a
// message above kMaxFrameBytes closes its client, a client beyond
// kMaxClients is closed at once, a client that lets more than
// kMaxQueuedBytes of messages pile up unread is dropped, and a handshake
// must finish within 10 s.
//
// The Boost.Beast headers stay in the .cpp: they cost seconds of compile
// time to every file that includes them.
//
// Fork: in the child, every server of the parent is abandoned: its sockets
// are closed (so the child neither holds the port nor keeps the parent's
// clients connected), its thread (which did not come along) is never joined,
// and close() and broadcast() return at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ts::page_server {

inline constexpr std::size_t kMaxClients = 64;
inline constexpr std::size_t kMaxFrameBytes = 4096;
inline constexpr std::size_t kMaxQueuedBytes = 1 << 20;

class Server {
public:
    // Binds `host`:`port` and listens; port 0 picks a free port. `host` must
    // be an IPv4 address literal ("127.0.0.1"), else std::invalid_argument.
    // A failed socket, bind or listen throws std::system_error whose code is
    // the errno (EADDRINUSE for a taken port) and leaves no socket behind.
    // Starts no thread. Thread: any.
    Server(const std::string& host, std::uint16_t port);
    // Closes (see close()). Blocks until the thread has ended.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& host() const;
    // The bound port (the chosen one when 0 was asked for).
    std::uint16_t port() const;

    // Starts the serving thread. A second call, or one after close(), does
    // nothing. May throw std::system_error when no thread can be made.
    void start();

    // Sends `text` as one text frame to every client connected at this
    // moment (accepted, its handshake done or under way). Never blocks on
    // the network; returns at once. Does nothing before start() or after
    // close(). Thread: any.
    void broadcast(std::string text);

    // Stops accepting, lets every client receive what was broadcast before,
    // sends each a close frame, and joins the thread; clients that do not
    // answer are cut off after about a second. Idempotent; a concurrent
    // second call returns without waiting. Thread: any but the server's.
    void close();

    // Whether the thread serves (started and not closed).
    bool serving() const;
    // Clients accepted and not yet gone (for tests and diagnostics).
    std::size_t client_count() const;

    // Closes every live server, all at once (the exit hook). Thread: any.
    static void close_all();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Where `inject_snippet` puts the snippet into an HTML text (UTF-8 or any
// ASCII-compatible bytes): before the first head tag (`<head` followed by
// `>` or whitespace, any case); without one, right after a leading doctype
// (`<!DOCTYPE ...>` after optional whitespace, any case), since a script
// before the doctype puts the page into quirks mode; else at the start.
std::size_t snippet_position(const std::string& html);

}  // namespace ts::page_server
