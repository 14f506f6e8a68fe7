// URI, headers and status lines, errors, proxy descriptions: the parts that need no network.
#include <gtest/gtest.h>

#include <stdexcept>

#include "net/content.h"
#include "net/errors.h"
#include "net/headers.h"
#include "net/proxy.h"
#include "net/uri.h"
#include "utils/record.h"

#include <curl/curl.h>

namespace orvane::net {
namespace {

TEST(URI, ParsesAndPrints) {
    struct Case {
        const char* text;
        URI uri;
    };
    for (const auto& c : std::vector<Case>{
             {"https://www.example.com", {"https", "www.example.com", "/"}},
             {"https://www.example.com/", {"https", "www.example.com", "/"}},
             {"http://127.0.0.1:8080/a/b?x=1&y=2", {"http", "127.0.0.1:8080", "/a/b?x=1&y=2"}},
             {"ftp://host/file", {"ftp", "host", "/file"}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(URI::parse(c.text), c.uri);
    }
    EXPECT_EQ(URI::parse("http://h:1/p?q").text(), "http://h:1/p?q");
    EXPECT_EQ(URI::parse("https://h").text(), "https://h/");
    EXPECT_THROW(URI::parse("www.example.com/path"), InvalidURIError);
    EXPECT_EQ(repr(URI::parse("http://h/p")), "URI(scheme='http', host='h', path='/p')");
}

TEST(URI, LogFormDropsQueryAndCredentials) {
    EXPECT_EQ(url_for_log("https://up.example.com/session/abc?upload_id=SECRET&x=1"),
              "https://up.example.com/session/abc");
    EXPECT_EQ(url_for_log("https://user:pw@host/p#frag"), "https://host/p");
    EXPECT_EQ(url_for_log("https://host?token=1"), "https://host");
}

// Names match in any case. With repeats, get gives the first value and get_all gives them in the
// order added. set replaces the repeats with one entry, so three entries shrink to the two that
// size() reports at the end.
TEST(Headers, CaseInsensitiveKeepsOrderAndRepeats) {
    Headers h{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}};
    h.add("set-cookie", "b=2");
    EXPECT_EQ(h.get("content-type"), "text/plain");
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.get_all("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_FALSE(h.get("Missing"));
    h.set("SET-COOKIE", "c=3");
    EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string>{"c=3"}));
    EXPECT_EQ(h.size(), 2u);
}

TEST(ResponseHead, KeepsOnlyTheLastBlock) {
    // A redirect, an interim 100 and a proxy tunnel reply come before the final response.
    std::string raw =
        "HTTP/1.1 200 Connection established\r\n\r\n"
        "HTTP/1.1 302 Found\r\nLocation: /b\r\nX-First: 1\r\n\r\n"
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Long: one\r\n two\r\n\r\n";
    // Each new status line starts afresh: Location and X-First belong to the 302 block and must
    // not leak into the result. The X-Long value runs over two lines, the second starting with a
    // space, and the two are joined with one space as "one two".
    ResponseHead head = parse_response_head(raw);
    EXPECT_EQ(head.version, "HTTP/1.1");
    EXPECT_EQ(head.status, 201);
    EXPECT_EQ(head.reason, "Created");
    EXPECT_EQ(head.headers.get("content-type"), "application/json");
    EXPECT_EQ(head.headers.get("X-Long"), "one two");
    EXPECT_FALSE(head.headers.get("Location"));
    EXPECT_FALSE(head.headers.get("X-First"));
}

TEST(ResponseHead, StatusLines) {
    EXPECT_EQ(parse_response_head("HTTP/2 204\r\n\r\n").status, 204);
    EXPECT_EQ(parse_response_head("HTTP/2 204\r\n\r\n").reason, "");
    // Trailing space is cut from the reason, but the double space within it is kept.
    EXPECT_EQ(parse_response_head("HTTP/1.0 404 Not  Found \r\n\r\n").reason, "Not  Found");
    // Reasons are ISO-8859-1.
    EXPECT_EQ(parse_response_head("HTTP/1.1 200 Caf\xe9\r\n\r\n").reason, "Caf\xc3\xa9");
    // 299 has the right shape and is still refused, so three digits alone are not enough for a
    // status. The error carries the offending line without its CRLF, which is why the expected
    // text is cut at the first "\r\n".
    for (const char* bad : {"HTTP/1.1 299 Odd\r\n\r\n", "HTTP/1.1 abc\r\n\r\n", "ICY 200 OK\r\n\r\n",
                            "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1\r\n\r\n", ""}) {
        SCOPED_TRACE(bad);
        try {
            parse_response_head(bad);
            ADD_FAILURE() << "parsed";
        } catch (const BadStatusLineError& e) {
            EXPECT_EQ(e.line(), std::string(bad).substr(0, std::string(bad).find("\r\n")));
        }
    }
}

TEST(CurlErrors, FactoryPicksTheRegisteredSubclass) {
    // Handlers are tried from top to bottom, so the specific classes must come before CurlError.
    // With CurlError first, a timeout would be reported as "curl 28" and the test could not tell
    // the classes apart.
    auto kind = [](std::exception_ptr e) -> std::string {
        try {
            std::rethrow_exception(e);
        } catch (const CallbackError&) {
            return "callback";
        } catch (const TimedOutError&) {
            return "timeout";
        } catch (const RedirectLimitError&) {
            return "redirects";
        } catch (const CurlError& err) {
            return "curl " + std::to_string(err.code());
        }
    };
    EXPECT_EQ(kind(make_curl_error(CURLE_ABORTED_BY_CALLBACK)), "callback");
    EXPECT_EQ(kind(make_curl_error(CURLE_OPERATION_TIMEDOUT)), "timeout");
    EXPECT_EQ(kind(make_curl_error(CURLE_TOO_MANY_REDIRECTS)), "redirects");
    // This code has no class of its own among those tested, so it reaches the general handler with
    // its number, 7.
    EXPECT_EQ(kind(make_curl_error(CURLE_COULDNT_CONNECT)), "curl 7");
    try {
        std::rethrow_exception(make_curl_error(CURLE_COULDNT_CONNECT, "Failed to connect to host"));
    } catch (const CurlError& e) {
        EXPECT_EQ(e.curl_message(), "Failed to connect to host");
        EXPECT_STREQ(e.what(), "Curl error 7: Failed to connect to host");
        EXPECT_FALSE(e.cause());
    }
    // An empty message takes libcurl's text for the code.
    try {
        std::rethrow_exception(make_curl_error(CURLE_OPERATION_TIMEDOUT));
    } catch (const CurlError& e) {
        EXPECT_EQ(e.curl_message(), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    }
}

// The body may hold secrets and what() tends to end up in logs, so the body is reachable through
// body() alone.
TEST(CurlErrors, HTTPResponseErrorKeepsTheBodyOutOfItsText) {
    HTTPResponseError e(503, "token=secret");
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.body(), "token=secret");
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
}

TEST(Proxy, KindsSchemesAndStrings) {
    struct Case {
        const char* type;
        const char* address;
    };
    // The SOCKS kinds map to socks4a and socks5h, the libcurl schemes that leave host name lookup
    // to the proxy. The direct Socks4ProxyInfo below passes false and gets plain socks4 instead.
    for (const auto& c : std::vector<Case>{{"HTTP", "http://proxy.lan:3128"},
                                           {"HTTPS", "https://proxy.lan:3128"},
                                           {"SOCKS4", "socks4a://proxy.lan:3128"},
                                           {"SOCKS5", "socks5h://proxy.lan:3128"}}) {
        SCOPED_TRACE(c.type);
        auto info = ProxyInfo::build(c.type, "proxy.lan", 3128, "", conceal(""));
        EXPECT_EQ(info->type(), c.type);
        EXPECT_EQ(info->proxy_address(), c.address);
        EXPECT_EQ(info->get_proxy_string().value(), c.address);
    }
    EXPECT_EQ(Socks4ProxyInfo("h", 1, "", conceal(""), false).scheme(), "socks4");
    EXPECT_THROW(ProxyInfo::build("FTP", "h", 1, "", conceal("")), std::invalid_argument);

    // An IPv6 host needs brackets, or its colons would run into the port. In the user part "@",
    // ":" and "/" are percent-encoded, since each would otherwise end a piece of the address
    // early. Formatting the string prints '***'; the real text takes an explicit value().
    auto with_user = ProxyInfo::build("HTTP", "::1", 8080, "me@corp", conceal("p:w/d"));
    // The address handed to libcurl never holds the credentials.
    EXPECT_EQ(with_user->proxy_address(), "http://[::1]:8080");
    EXPECT_EQ(with_user->get_proxy_string().value(), "http://me%40corp:p%3Aw%2Fd@[::1]:8080");
    EXPECT_EQ(fmt::format("{}", with_user->get_proxy_string()), "'***'");
}

TEST(Content, BuildersAndRewinding) {
    // parts is a factory: each call opens a fresh reader, and that is what lets the same content
    // be drained twice. An unset factory gives an unset reader and an empty result. The while
    // condition only tests that a reader exists; nullopt is what ends the loop.
    auto drain = [](const Content& c) {
        std::string out;
        auto reader = c.parts ? c.parts() : PartReader{};
        while (reader)
            if (auto part = reader()) out += *part;
            else break;
        return out;
    };
    EXPECT_EQ(Content::empty().length, 0);
    EXPECT_FALSE(Content::empty().parts);
    EXPECT_FALSE(Content::empty().type);

    Content one = Content::from_bytes("hello", "text/plain");
    EXPECT_EQ(one.length, 5);
    EXPECT_EQ(one.type, "text/plain");
    EXPECT_EQ(drain(one), "hello");
    EXPECT_EQ(drain(one), "hello");  // opens again from the start

    // An empty part in the middle is not the end of the content: 2 + 0 + 3 gives the length 5, and
    // "cde" still arrives.
    Content parts = Content::from_parts({"ab", "", "cde"});
    EXPECT_EQ(parts.length, 5);
    EXPECT_EQ(drain(parts), "abcde");

    // The one reader keeps its position in calls, so it cannot start over and the content is
    // marked as not rewindable. The length, 3, is the caller's statement and matches "xyz".
    int calls = 0;
    Content once = Content::from_reader(3, [&calls]() -> std::optional<std::string> {
        return calls++ == 0 ? std::optional<std::string>("xyz") : std::nullopt;
    });
    EXPECT_FALSE(once.rewindable);
    EXPECT_EQ(drain(once), "xyz");
}

}  // namespace
}  // namespace orvane::net
