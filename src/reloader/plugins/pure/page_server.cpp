// The page reloader's WebSocket server on Boost.Asio and Boost.Beast.
//
// Everything that touches sockets runs on the one serving thread, in the
// handlers of one io_context: the session table and each session's queue
// need no lock. Other threads only post to the io_context (broadcast, close)
// and read or change `phase` under the server's mutex.
//
// Sockets are made close-on-exec from the start (socket and accept4 with
// SOCK_CLOEXEC): asio's own socket() and accept() leave the flag off, and a
// program run by the application (os.system) would inherit the port.
//
// A client counts as connected from the moment it is accepted, before its
// handshake is done: a broadcast to it waits in its queue until the
// handshake has finished. This used to count only clients whose handshake was
// done, which raced: the client can read the handshake answer, and its
// program call broadcast, before the server thread has run the handshake's
// completion handler, so the message went to nobody
// (PageServer.BroadcastReachesEveryClient).
#include "plugins/pure/page_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ts::page_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = beast::error_code;
using namespace std::chrono_literals;

namespace {

enum class Phase { bound, serving, closed, abandoned };

struct Engine;

// One client. Lives while a handler of its own is pending; the engine's
// table holds it until it ends.
struct Session : std::enable_shared_from_this<Session> {
    Session(Engine& engine, tcp::socket socket, int fd)
        : engine(engine), ws(std::move(socket)), fd(fd) {}

    void start();
    void send(const std::shared_ptr<const std::string>& text);
    // Close once what is queued has gone out.
    void shut_down();

private:
    void on_accept(error_code ec);
    void read();
    void on_read(error_code ec, std::size_t);
    void flush();
    void on_write(error_code ec, std::size_t);
    void end();

    Engine& engine;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t queued_bytes = 0;
    bool open = false;     // handshake done
    bool writing = false;  // an async_write (or the close) is under way
    bool closing = false;
    bool ended = false;
    int fd;
};

}  // namespace

struct Server::Impl {
    std::string host;
    std::uint16_t port = 0;
    // Guards phase, thread, listen_fd and fds. A leaf: held for a few
    // instructions, never while waiting.
    mutable std::mutex mutex;
    Phase phase = Phase::bound;
    std::thread thread;
    int listen_fd = -1;
    // Accepted sockets, for the child of a fork. A multiset: Beast may close
    // a socket (after a close handshake) before its session ends, and a new
    // client may get the number meanwhile; each session takes out its own.
    std::unordered_multiset<int> fds;
    std::atomic<std::size_t> clients{0};
    std::unique_ptr<Engine> engine;
};

namespace {

// The serving thread's world.
struct Engine {
    explicit Engine(Server::Impl& owner)
        : owner(owner),
          io(1),
          acceptor(io),
          retry(io),
          deadline(io),
          work(net::make_work_guard(io)) {}

    void accept();
    void on_readable(error_code ec);
    void broadcast(const std::shared_ptr<const std::string>& text);
    void shut_down();
    void remove(Session* session);
    void stop_if_done();

    Server::Impl& owner;
    net::io_context io;
    tcp::acceptor acceptor;
    net::steady_timer retry;     // after an accept error (EMFILE): try again later
    net::steady_timer deadline;  // bounds the goodbyes of close()
    net::executor_work_guard<net::io_context::executor_type> work;
    std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
    bool closing = false;
};

void Session::start() {
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = 10s;
    // A peer that vanished (a laptop put to sleep) would hold its slot for
    // ever; pings find it out. Browsers answer pings by themselves.
    timeout.idle_timeout = 60s;
    timeout.keep_alive_pings = true;
    ws.set_option(timeout);
    ws.read_message_max(kMaxFrameBytes);
    ws.async_accept(beast::bind_front_handler(&Session::on_accept, shared_from_this()));
}

void Session::on_accept(error_code ec) {
    if (ec) return end();
    open = true;
    read();
    flush();
}

void Session::read() {
    ws.async_read(buffer, beast::bind_front_handler(&Session::on_read, shared_from_this()));
}

// What a client sends is dropped. A message above read_message_max makes
// Beast send the close frame "too big" and end the connection; the read then
// fails and the session ends.
void Session::on_read(error_code ec, std::size_t) {
    if (ec) return end();
    buffer.consume(buffer.size());
    read();
}

void Session::send(const std::shared_ptr<const std::string>& text) {
    if (ended || closing) return;
    if (queued_bytes + text->size() > kMaxQueuedBytes) {
        // It reads nothing: a page that would reload has read long ago. A
        // count of messages used to be the limit, and a burst of small
        // broadcasts dropped clients that were reading
        // (PageServer.BroadcastFromManyThreadsKeepsEachThreadsOrder).
        return end();
    }
    queued_bytes += text->size();
    queue.push_back(text);
    flush();
}

void Session::flush() {
    if (!open || writing || ended) return;
    if (queue.empty()) {
        if (!closing) return;
        writing = true;
        ws.async_close(websocket::close_code::going_away,
                       [self = shared_from_this()](error_code) { self->end(); });
        return;
    }
    writing = true;
    ws.text(true);
    ws.async_write(net::buffer(*queue.front()),
                   beast::bind_front_handler(&Session::on_write, shared_from_this()));
}

void Session::on_write(error_code ec, std::size_t) {
    writing = false;
    if (ec) return end();
    queued_bytes -= queue.front()->size();
    queue.pop_front();
    flush();
}

void Session::shut_down() {
    if (ended) return;
    closing = true;
    // A client whose handshake the server has not finished yet may already
    // have a broadcast waiting: it goes out (then the close) once the
    // handshake is done, which its timeout bounds. Ending it at once used
    // to drop that message.
    if (!open && queue.empty()) return end();
    flush();
}

void Session::end() {
    if (ended) return;
    ended = true;
    {
        // Out of the table before the number is free for reuse.
        std::lock_guard lock(engine.owner.mutex);
        auto found = engine.owner.fds.find(fd);
        if (found != engine.owner.fds.end()) engine.owner.fds.erase(found);
    }
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    engine.remove(this);
}

void Engine::accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) { on_readable(ec); });
}

void Engine::on_readable(error_code ec) {
    if (closing || ec == net::error::operation_aborted) return;
    if (!ec) {
        for (;;) {
            int fd;
            {
                // Under the lock, so that a fork sees the socket in `fds`.
                std::lock_guard lock(owner.mutex);
                fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) owner.fds.insert(fd);
            }
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return accept();
                break;  // EMFILE and friends: wait a little
            }
            tcp::socket socket(io);
            error_code assigned;
            socket.assign(tcp::v4(), fd, assigned);
            if (sessions.size() >= kMaxClients || assigned) {
                {
                    std::lock_guard lock(owner.mutex);
                    owner.fds.erase(owner.fds.find(fd));
                }
                if (assigned) ::close(fd);
                continue;  // the socket's destructor closes it
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto session = std::make_shared<Session>(*this, std::move(socket), fd);
            sessions.emplace(session.get(), session);
            owner.clients = sessions.size();
            session->start();
        }
    }
    retry.expires_after(100ms);
    retry.async_wait([this](error_code waited) {
        if (!waited) accept();
    });
}

void Engine::broadcast(const std::shared_ptr<const std::string>& text) {
    if (closing) return;
    // A copy: a failing send ends its session, which leaves the table.
    std::vector<std::shared_ptr<Session>> now;
    now.reserve(sessions.size());
    for (auto& [raw, session] : sessions) now.push_back(session);
    for (auto& session : now) session->send(text);
}

void Engine::shut_down() {
    closing = true;
    error_code ignored;
    acceptor.cancel(ignored);
    retry.cancel();
    deadline.expires_after(1s);
    deadline.async_wait([this](error_code waited) {
        if (!waited) io.stop();
    });
    std::vector<std::shared_ptr<Session>> now;
    for (auto& [raw, session] : sessions) now.push_back(session);
    for (auto& session : now) session->shut_down();
    stop_if_done();
}

void Engine::remove(Session* session) {
    sessions.erase(session);
    owner.clients = sessions.size();
    stop_if_done();
}

void Engine::stop_if_done() {
    if (closing && sessions.empty()) io.stop();
}

// Every live server, for the exit hook and the fork handlers. Never freed:
// the exit hook may run while static objects are being destroyed.
struct Registry {
    std::mutex mutex;
    std::vector<Server::Impl*> live;
};
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// Whether `fd` is still one of this server's sockets: its local address is
// the server's. In a fork child an old number may have been reused by the
// time the handler runs; that one is left alone.
bool belongs_to(int fd, const Server::Impl& impl) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return false;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != impl.port) return false;
    in_addr address{};
    return ::inet_pton(AF_INET, impl.host.c_str(), &address) == 1 &&
           address.s_addr == local.sin_addr.s_addr;
}

// Fork: the parent's handler keeps every server's state still (no accept,
// no new phase) while the process forks, so the child sees it whole.
void before_fork() {
    registry().mutex.lock();
    for (Server::Impl* impl : registry().live) impl->mutex.lock();
}
void after_fork_in_parent() {
    for (Server::Impl* impl : registry().live) impl->mutex.unlock();
    registry().mutex.unlock();
}
// The serving threads did not come along. Each server closes the child's
// copies of its sockets by hand and drops its engine unfreed: asio's
// destructors would deregister the sockets from the epoll instance, which
// the child shares with the parent, and its mutexes may be held by a thread
// that is gone. The std::thread is moved into a leaked object, as
// destroying a joinable one calls std::terminate.
void after_fork_in_child() {
    for (Server::Impl* impl : registry().live) {
        if (impl->listen_fd >= 0 && belongs_to(impl->listen_fd, *impl)) ::close(impl->listen_fd);
        for (int fd : impl->fds)
            if (belongs_to(fd, *impl)) ::close(fd);
        impl->listen_fd = -1;
        impl->fds.clear();
        (void)impl->engine.release();
        if (impl->thread.joinable()) (void)new std::thread(std::move(impl->thread));
        impl->clients = 0;
        impl->phase = Phase::abandoned;
        impl->mutex.unlock();
    }
    registry().mutex.unlock();
}

void register_server(Server::Impl* impl) {
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] {
        ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
    std::lock_guard lock(registry().mutex);
    registry().live.push_back(impl);
}

void unregister_server(Server::Impl* impl) {
    std::lock_guard lock(registry().mutex);
    std::erase(registry().live, impl);
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Whether the caller is the one that closes `impl` (the first since it
// was bound); `thread` receives the serving thread to join, empty for a
// server never started. A serving thread is asked to finish.
bool begin_close(Server::Impl& impl, std::thread& thread) {
    std::lock_guard lock(impl.mutex);
    if (impl.phase != Phase::bound && impl.phase != Phase::serving) return false;
    impl.phase = Phase::closed;
    thread = std::move(impl.thread);
    if (thread.joinable()) {
        Engine* engine = impl.engine.get();
        net::post(engine->io, [engine] { engine->shut_down(); });
    }
    return true;
}

// After the join: the sockets close with the engine.
void finish_close(Server::Impl& impl) {
    std::unique_ptr<Engine> engine;
    {
        std::lock_guard lock(impl.mutex);
        impl.listen_fd = -1;
        engine = std::move(impl.engine);
    }
    // Destroys pending handlers and sessions; none locks `mutex` then.
    engine.reset();
    std::lock_guard lock(impl.mutex);
    impl.fds.clear();
    impl.clients = 0;
}

void close_impl(Server::Impl& impl) {
    std::thread thread;
    if (!begin_close(impl, thread)) return;
    if (thread.joinable()) thread.join();
    finish_close(impl);
}

}  // namespace

Server::Server(const std::string& host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1)
        throw std::invalid_argument("host must be an IPv4 address, not '" + host + "'");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw_errno("socket");
    auto fail = [fd](const char* what) {
        int error = errno;
        ::close(fd);
        errno = error;
        throw_errno(what);
    };
    // As servers do: a restarted program gets its port back while the old
    // connections linger in TIME_WAIT. A port someone listens on, or holds
    // bound, still gives EADDRINUSE.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("setsockopt");
    sockaddr_in wanted{};
    wanted.sin_family = AF_INET;
    wanted.sin_port = htons(port);
    wanted.sin_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&wanted), sizeof wanted) != 0) fail("bind");
    if (::listen(fd, SOMAXCONN) != 0) fail("listen");
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) fail("getsockname");

    impl_->host = host;
    impl_->port = ntohs(bound.sin_port);
    impl_->engine = std::make_unique<Engine>(*impl_);
    error_code assigned;
    impl_->engine->acceptor.assign(tcp::v4(), fd, assigned);
    if (assigned) {
        ::close(fd);
        throw std::system_error(assigned.value(), std::generic_category(), "assign");
    }
    impl_->listen_fd = fd;
    register_server(impl_.get());
}

Server::~Server() {
    close();
    unregister_server(impl_.get());
    std::lock_guard lock(impl_->mutex);
    if (impl_->phase == Phase::abandoned) {
        // The child of a fork: what is left belongs to the parent's world.
        (void)impl_->engine.release();
    }
}

const std::string& Server::host() const { return impl_->host; }
std::uint16_t Server::port() const { return impl_->port; }

void Server::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->phase != Phase::bound) return;
    Engine* engine = impl_->engine.get();
    engine->accept();
    // The thread takes no signal: Python handles them on its main thread,
    // and a handler run here would find no Python thread state.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        impl_->thread = std::thread([engine] {
            pthread_setname_np(pthread_self(), "ts-page-server");
            for (;;) {
                try {
                    engine->io.run();
                    return;
                } catch (...) {
                    // A handler's failure (bad_alloc) drops that client's
                    // work, not the server.
                }
            }
        });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    impl_->phase = Phase::serving;
}

void Server::broadcast(std::string text) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->phase != Phase::serving) return;
    Engine* engine = impl_->engine.get();
    net::post(engine->io, [engine, shared = std::make_shared<const std::string>(std::move(text))] {
        engine->broadcast(shared);
    });
}

void Server::close() { close_impl(*impl_); }

bool Server::serving() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->phase == Phase::serving;
}

std::size_t Server::client_count() const { return impl_->clients; }

void Server::close_all() {
    std::lock_guard lock(registry().mutex);
    std::vector<std::pair<Impl*, std::thread>> closing;
    for (Impl* impl : registry().live) {
        std::thread thread;
        if (begin_close(*impl, thread)) closing.emplace_back(impl, std::move(thread));
    }
    for (auto& [impl, thread] : closing) {
        if (thread.joinable()) thread.join();
        finish_close(*impl);
    }
}

std::size_t snippet_position(const std::string& html) {
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    };
    auto starts_with = [&](std::size_t at, std::string_view word) {
        if (html.size() - at < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (lower(html[at + i]) != word[i]) return false;
        return true;
    };
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        if (!starts_with(at, "<head")) continue;
        std::size_t next = at + 5;
        if (next < html.size() && (html[next] == '>' || space(html[next]))) return at;
    }
    std::size_t start = 0;
    while (start < html.size() && space(html[start])) ++start;
    if (starts_with(start, "<!doctype")) {
        std::size_t end = html.find('>', start);
        if (end != std::string::npos) return end + 1;
    }
    return 0;
}

}  // namespace ts::page_server
