// The page reloader's WebSocket server, through real sockets and a Beast
// client: binding, broadcast, the limits, close and fork.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Beast's HTTP response parser trips a false -Wmaybe-uninitialized in
// GCC 12 at -O2 with the sanitizers (boost::optional in content_length).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "plugins/pure/page_server.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ts::page_server::Server;

// A blocking client whose reads give up after 5 s instead of hanging.
struct Client {
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};

    explicit Client(std::uint16_t port) {
        ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
        timeval limit{5, 0};
        setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ws.handshake("127.0.0.1", "/");
    }
    std::string read() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // The error that ends the next read (the connection must end).
    beast::error_code read_failure() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        return ec;
    }
};

int bind_errno(const std::string& host, std::uint16_t port) {
    try {
        Server server(host, port);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST(PageServer, BindsWhenCreatedAndReportsATakenPort) {
    Server server("127.0.0.1", 0);
    EXPECT_NE(server.port(), 0);
    EXPECT_FALSE(server.serving());
    EXPECT_EQ(bind_errno("127.0.0.1", server.port()), EADDRINUSE);
    EXPECT_THROW(Server("localhost", 0), std::invalid_argument);
    EXPECT_THROW(Server("::1", 0), std::invalid_argument);
}

TEST(PageServer, BroadcastReachesEveryClientAndIgnoresWhatTheySend) {
    Server server("127.0.0.1", 0);
    server.start();
    Client first(server.port());
    Client second(server.port());
    first.ws.write(net::buffer(std::string("hello")));
    // At once after the handshakes: a client is counted from its accept.
    server.broadcast("reload");
    EXPECT_EQ(first.read(), "reload");
    EXPECT_EQ(second.read(), "reload");
    EXPECT_TRUE(first.ws.got_text());
}

// Each thread's messages arrive in its order, and a burst from several
// threads drops no client that reads.
TEST(PageServer, BroadcastFromManyThreadsKeepsEachThreadsOrder) {
    Server server("127.0.0.1", 0);
    server.start();
    Client client(server.port());
    constexpr int kThreads = 4, kEach = 250;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&server, t] {
            for (int i = 0; i < kEach; ++i)
                server.broadcast(std::to_string(t) + ":" + std::to_string(i));
        });
    // broadcast() returns at once; the messages wait in the client's queue.
    for (auto& sender : senders) sender.join();
    std::vector<int> next(kThreads, 0);
    for (int received = 0; received < kThreads * kEach; ++received) {
        std::string text = client.read();
        int t = std::stoi(text.substr(0, text.find(':')));
        ASSERT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t])) << "thread " << t;
        ++next[t];
    }
}

TEST(PageServer, AClientThatReadsNothingIsDroppedInTheEnd) {
    Server server("127.0.0.1", 0);
    server.start();
    Client idle(server.port());
    std::string chunk(100 * 1024, 'x');
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.client_count() != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still connected";
        server.broadcast(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(PageServer, OversizedMessageClosesOnlyItsClient) {
    Server server("127.0.0.1", 0);
    server.start();
    Client big(server.port());
    Client other(server.port());
    std::string at_limit(ts::page_server::kMaxFrameBytes, 'x');
    big.ws.write(net::buffer(at_limit));
    server.broadcast("still here");
    EXPECT_EQ(big.read(), "still here");
    EXPECT_EQ(other.read(), "still here");
    big.ws.write(net::buffer(std::string(5 * 1024, 'x')));
    EXPECT_EQ(big.read_failure(), websocket::error::closed);
    EXPECT_EQ(big.ws.reason().code, websocket::close_code::too_big);
    server.broadcast("reload");
    EXPECT_EQ(other.read(), "reload");
}

TEST(PageServer, ClientBeyondTheLimitIsClosedAtOnce) {
    Server server("127.0.0.1", 0);
    server.start();
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < ts::page_server::kMaxClients; ++i)
        clients.push_back(std::make_unique<Client>(server.port()));
    EXPECT_THROW(Client{server.port()}, boost::system::system_error);
    server.broadcast("reload");
    EXPECT_EQ(clients.front()->read(), "reload");
    EXPECT_EQ(clients.back()->read(), "reload");
}

TEST(PageServer, CloseDeliversWhatWasSentThenSaysGoodbye) {
    Server server("127.0.0.1", 0);
    server.start();
    Client client(server.port());
    server.broadcast("reload");
    // close() waits for the client's answer to the close frame.
    std::thread closer([&server] { server.close(); });
    EXPECT_EQ(client.read(), "reload");
    EXPECT_EQ(client.read_failure(), websocket::error::closed);
    EXPECT_EQ(client.ws.reason().code, websocket::close_code::going_away);
    closer.join();
    EXPECT_FALSE(server.serving());
    server.broadcast("nobody");
    server.close();
    // The port is free again.
    Server again("127.0.0.1", server.port());
}

TEST(PageServer, CloseAllStopsEveryServer) {
    Server one("127.0.0.1", 0);
    Server two("127.0.0.1", 0);
    one.start();
    Server::close_all();
    EXPECT_FALSE(one.serving());
    two.start();
    EXPECT_FALSE(two.serving());
}

// The child's copy of the server must neither hang in close() (its thread
// is not there) nor keep the port: the parent goes on serving.
TEST(PageServer, ForkChildAbandonsTheServer) {
    Server server("127.0.0.1", 0);
    server.start();
    Client client(server.port());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        server.broadcast("from the child");
        server.close();
        _exit(server.serving() ? 2 : 0);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(child, &status, WNOHANG) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child hangs";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    server.broadcast("reload");
    EXPECT_EQ(client.read(), "reload");
}

}  // namespace
