/*
 * Tests the socket server and its client alone, with small lambdas as handlers and a real Unix
 * socket in a temporary directory. Well-formed requests go through ipc_orvane, where nullopt means
 * that no reply came; raw_exchange writes the bytes itself for malformed or split ones. Other
 * cases cover who may own the socket file, how a client gives up, and which request fields are
 * hidden.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "headless/ipc/client.h"
#include "headless/ipc/server.h"
#include "headless/ipc/socket_util.h"
#include "temp_dir.h"

namespace orvane::headless::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class IpcFixture : public ::testing::Test {
protected:
    // Each case has its own socket, away from the default path that a running daemon would use.
    std::string path() const { return (dir.path() / "o.sock").string(); }

    // A raw connection that sends the given parts one by one and reads the reply until EOF.
    std::string raw_exchange(const std::vector<std::string>& parts, bool half_close = true) {
        Fd fd = connect_unix(path(), std::chrono::steady_clock::now() + 5s);
        EXPECT_TRUE(fd);
        for (const auto& part : parts) {
            EXPECT_TRUE(send_all(fd.get(), part));
            // Gives the server a chance to read this part alone, but doesn't force it to.
            std::this_thread::yield();
        }
        // Ends the request while the reply can still be read. Without it, the server must see from
        // the JSON itself that the request is complete.
        if (half_close) shutdown(fd.get(), SHUT_WR);
        std::string reply;
        char buf[512];
        // The limit of 5 seconds starts anew for each chunk. If it runs out, the text received so
        // far is returned, as it is on EOF or an error.
        while (wait_readable(fd.get(), std::chrono::steady_clock::now() + 5s)) {
            ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
        return reply;
    }

    testing::TempDir dir;
    // Atomic because the quit hook may run on a thread of the server.
    std::atomic<int> quits{0};
};

TEST_F(IpcFixture, CommandsRepliesAndSilences) {
    IpcServer server({[this] { ++quits; }, nullptr}, path());
    server.commands().provide("get_accounts", [](const json& args) {
        // The command's name is not among the arguments, so a bare command arrives as an empty
        // object.
        EXPECT_TRUE(args.empty());
        return json::array();
    });
    server.commands().provide("get_app_setting", [](const json& args) -> std::optional<json> {
        if (args.value("key", "") == "boom") throw std::runtime_error("no such setting");
        return args.at("key");
    });
    server.start();
    struct stat st{};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    // Only the owner may read or write the socket; the mask leaves out the bits for the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(ipc_orvane({{"command", "is_alive"}}, 5s, path()), json(true));
    // Case and hyphens don't matter: this reaches the handler provided as "get_accounts".
    EXPECT_EQ(ipc_orvane({{"command", "GET-ACCOUNTS"}}, 5s, path()), json::array());
    EXPECT_EQ(ipc_orvane({{"command", "get_app_setting"}, {"key", "k"}}, 5s, path()), json("k"));
    // Answered with false although this test provides no handler for it.
    EXPECT_EQ(ipc_orvane({{"command", "is-file-shared"}, {"full_path", "/x"}}, 5s, path()), json(false));

    // No reply: unknown, known but not provided yet, failing, not an object, no command.
    EXPECT_EQ(ipc_orvane({{"command", "frobnicate"}}, 5s, path()), std::nullopt);
    EXPECT_EQ(ipc_orvane({{"command", "get_notices"}}, 5s, path()), std::nullopt);
    EXPECT_EQ(ipc_orvane({{"command", "get_app_setting"}, {"key", "boom"}}, 5s, path()), std::nullopt);
    EXPECT_EQ(raw_exchange({"[1, 2]"}), "");
    EXPECT_EQ(raw_exchange({"{\"cmd\": 1}"}), "");
    EXPECT_EQ(raw_exchange({"{\"command\": 7}"}), "");
    EXPECT_EQ(raw_exchange({"{\"command\": \"is_al"}), "");  // never valid before the close

    // One request split over several writes gets one reply, even without a half-close.
    EXPECT_EQ(raw_exchange({"{\"comm", "and\": \"GET", "_ACCOUNTS\"}"}, false), "[]");

    EXPECT_EQ(ipc_orvane({{"command", "QUIT"}}, 5s, path()), json(true));
    EXPECT_EQ(quits, 1);

    // Stopping removes the socket file, so the next client finds nothing to connect to.
    server.stop();
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(ipc_orvane({{"command", "is_alive"}}, 5s, path()), std::nullopt);
}

TEST_F(IpcFixture, ShellActionResolvesThePath) {
    IpcServer server({}, path());
    server.start();
    json request = {{"method", "open_cloud"}, {"full_path", (dir.path() / "a/../b").string()}};
    EXPECT_EQ(ipc_orvane(request, 5s, path()), std::nullopt);  // no shell yet: nothing
    std::string seen;
    // The handler may be set while the server runs. The same request that got no reply before is
    // now answered with JSON null.
    server.set_shell_action_handler([&](const std::string& method, const std::string& p) {
        seen = method + " " + p;
    });
    EXPECT_EQ(ipc_orvane(request, 5s, path()), json(nullptr));
    EXPECT_EQ(seen, "open_cloud " + (dir.path() / "b").string());
}

TEST_F(IpcFixture, TakesOverAStaleSocketButNeverALiveOne) {
    {
        // A socket file left by a crashed daemon: bound, never unlinked, nobody listening.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path().c_str());
        Fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(path()));
    EXPECT_EQ(ipc_orvane({{"command", "is_alive"}}, 5s, path()), std::nullopt);

    IpcServer first({}, path());
    first.start();
    // Starting the same object twice is refused too, just like a second server on a live socket.
    EXPECT_THROW(first.start(), IpcError);
    IpcServer second({}, path());
    EXPECT_THROW(second.start(), IpcError);
    EXPECT_TRUE(is_alive(path()));  // the first is untouched
}

TEST_F(IpcFixture, RefusesAPathThatIsNotOurSocket) {
    // A regular file may hold someone's data, so start() must fail and leave it in place instead
    // of clearing the path.
    dir.write("o.sock", "not a socket");
    IpcServer server({}, path());
    EXPECT_THROW(server.start(), IpcError);
    EXPECT_TRUE(std::filesystem::is_regular_file(path()));
    EXPECT_EQ(ipc_orvane({{"command", "is_alive"}}, 1s, path()), std::nullopt);
}

TEST_F(IpcFixture, ClientTimesOutOnASilentServer) {
    std::atomic<bool> release{false};  // outlives the server, whose end waits for the handler
    IpcServer server({}, path());
    server.commands().provide("get_app_status", [&](const json&) {
        while (!release) std::this_thread::sleep_for(1ms);
        return json("SYNCED");
    });
    server.start();
    // The client gives up after 50 ms although the handler is still running.
    EXPECT_EQ(ipc_orvane({{"command", "get_app_status"}}, 50ms, path()), std::nullopt);
    // Lets the handler return; otherwise the end of the server would wait for it forever.
    release = true;
}

TEST(IpcProtocol, NamesAndConcealment) {
    EXPECT_EQ(normalize_command("Get-Accounts"), "get_accounts");
    // The user id is part of the default path, so two users on one machine get separate sockets.
    EXPECT_EQ(socket_path(), "/tmp/orvane" + std::to_string(getuid()) + ".sock");
    json add = {{"command", "add_account"}, {"auth_code", "4/secret"}, {"cloud", "gd"}};
    // The mask includes the quotes. Fields without secrets, such as the cloud, stay readable.
    EXPECT_EQ(concealed_request(add)["auth_code"], "'***'");
    EXPECT_EQ(concealed_request(add)["cloud"], "gd");
    json proxy = {{"command", "set_proxy"}, {"mode", "MANUAL"}, {"password", "hunter2"}};
    EXPECT_EQ(concealed_request(proxy)["password"], "'***'");
    // The password sits inside the value, so for this key the whole value is hidden, and the
    // hyphenated command name must be recognised as well.
    json saved = {{"command", "save-app-setting"}, {"key", "proxy_config"},
                  {"value", {{"mode", "MANUAL"}, {"password", "hunter2"}}}};
    EXPECT_EQ(concealed_request(saved)["value"], "'***'");
    json other = {{"command", "save_app_setting"}, {"key", "run_on_startup"}, {"value", true}};
    // Under any other key than the proxy's, this request comes back unchanged.
    EXPECT_EQ(concealed_request(other), other);
    CommandTable table;
    EXPECT_THROW(table.provide("rm_rf", nullptr), IpcError);
}

}  // namespace
}  // namespace orvane::headless::ipc
