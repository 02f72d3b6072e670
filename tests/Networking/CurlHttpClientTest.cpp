#include "Networking/CurlHttpClient.h"

#include "Networking/BrowserUrl.h"
#include "support/ChildProcess.h"
#include "support/NginxServer.h"
#include "support/ScriptedHttpServer.h"
#include "support/SilentPort.h"
#include "support/TemporaryFolder.h"

#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Halvex::Networking {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using Testing::Event;
using Testing::GeneratedBytes;
using testing::HasSubstr;
using testing::IsEmpty;
using Testing::LoopbackPort;
using testing::Not;
using testing::Pair;
using Testing::Reply;
using Testing::ScriptedHttpServer;
using Testing::SilentPort;
using testing::SizeIs;
using testing::StartsWith;

void Send(int socket, const std::string& text) {
    EXPECT_EQ(::send(socket, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

/// A request without body. Who closes a connection with something unread resets it.
void ReceiveRequest(int socket) {
    std::string request;
    for (char byte = 0; request.find("\r\n\r\n") == std::string::npos; request += byte)
        ASSERT_EQ(::recv(socket, &byte, 1, 0), 1);
}

bool IsConnectedTo(int descriptor, int port) {
    sockaddr_in peer{};
    socklen_t size = sizeof(peer);
    return ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
           peer.sin_family == AF_INET && ntohs(peer.sin_port) == port;
}

/// The options that the downloader sets, with callbacks that record.
class CurlHttpClientTest : public testing::Test {
protected:
    CurlHttpClientTest() {
        m_options.lowSpeedLimit = 1024;
        m_options.connectTimeout = 5;
        m_options.timeout = 3'600'000'000;
        m_options.resume = {true, 3};
        m_options.lowSpeedTime = 20'000;
        m_options.cancellationQuery = [this] {
            return m_cancel.load();
        };
        m_options.progressCallback = [this](std::size_t received, std::size_t total) {
            m_progress.emplace_back(received, total);
        };
        m_options.dataCallback = [this](std::string piece) {
            m_data += piece;
        };
    }

    Response Get(const std::string& path) { return GetUrl(m_server.Url(path)); }
    Response GetUrl(const std::string& url) {
        Request request;
        request.url = Url(url);
        return m_client.get(request, m_options);
    }

    ScriptedHttpServer m_server;
    CurlHttpClient m_client;
    Options m_options;
    std::atomic<bool> m_cancel{false};
    Event m_reached;
    std::string m_data;
    std::vector<std::pair<std::size_t, std::size_t>> m_progress;
};

// What arrives whole

TEST_F(CurlHttpClientTest, StreamsTheBodyInOrder) {
    constexpr std::size_t kSize = 3'000'000;
    m_server.On("/file", Reply::Generated(kSize));
    const Response response = Get("/file");
    EXPECT_EQ(response.errorCode, 0) << response.errorText;
    EXPECT_EQ(response.errorText, "");
    EXPECT_TRUE(m_data == GeneratedBytes(0, kSize));
    EXPECT_EQ(response.body, "");
}

TEST_F(CurlHttpClientTest, GathersTheBodyWithoutADataCallback) {
    m_options.dataCallback = nullptr;
    m_server.On("/file", Reply::Ok("hello"));
    EXPECT_EQ(Get("/file").body, "hello");
}

TEST_F(CurlHttpClientTest, FillsTheResponse) {
    m_server.On("/file", Reply::Ok("hello")
                             .Header("Content-Type", "text/plain")
                             .Header("Set-Cookie", "a=b; Path=/"));
    const Response response = Get("/file");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "text/plain");
    EXPECT_EQ(response.effectiveUrl, m_server.Url("/file"));
    EXPECT_THAT(response.cookies, ElementsAre(Pair("a", "b")));
    EXPECT_THAT(response.headers, Contains(Pair("Content-Length", "5")));
}

TEST_F(CurlHttpClientTest, TakesAnEmptyBody) {
    m_server.On("/file", Reply::Ok(""));
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_THAT(m_progress, IsEmpty());
}

TEST_F(CurlHttpClientTest, TakesAStatusOf203) {
    m_server.On("/file", Reply::Status(203, "hello"));
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data, "hello");
}

TEST_F(CurlHttpClientTest, TakesABodyInChunks) {
    m_server.On("/file", Reply::Generated(100'000).Chunked());
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_TRUE(m_data == GeneratedBytes(0, 100'000));
}

TEST_F(CurlHttpClientTest, TakesABodyThatEndsWithTheConnection) {
    m_server.On("/file", Reply::Generated(100'000).WithoutLength());
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_TRUE(m_data == GeneratedBytes(0, 100'000));
}

TEST_F(CurlHttpClientTest, StoresACodedBodyAsSent) {
    m_server.On("/file", Reply::Gzip("hello hello hello hello"));
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(m_server.Requests()[0].Header("Accept-Encoding"), "");
}

// Progress

TEST_F(CurlHttpClientTest, ReportsProgressUpToTheWhole) {
    m_server.On("/file", Reply::Generated(1'000'000));
    Get("/file");
    ASSERT_FALSE(m_progress.empty());
    EXPECT_EQ(m_progress.back(), (std::pair<std::size_t, std::size_t>(1'000'000, 1'000'000)));
    for (std::size_t i = 1; i < m_progress.size(); ++i)
        EXPECT_LT(m_progress[i - 1].first, m_progress[i].first);
}

TEST_F(CurlHttpClientTest, ReportsAnUnknownTotalAsTheLargestValue) {
    m_server.On("/file", Reply::Ok("hello").Chunked());
    Get("/file");
    EXPECT_THAT(m_progress, ElementsAre(Pair(5, std::numeric_limits<std::size_t>::max())));
}

// What is sent

TEST_F(CurlHttpClientTest, SendsHeadersAndCookies) {
    m_server.On("/file", Reply::Ok("hello"));
    Request request;
    request.url = Url(m_server.Url("/file"));
    request.headers = {{"X-One", "1"}, {"X-Empty", ""}};
    request.cookies = {{"a", "b"}, {"c", "d"}};
    m_client.get(request, m_options);
    const auto sent = m_server.Requests().at(0);
    EXPECT_EQ(sent.Header("X-One"), "1");
    EXPECT_EQ(sent.Header("Cookie"), "a=b; c=d");
    EXPECT_EQ(sent.Header("Range"), "");
}

TEST_F(CurlHttpClientTest, SendsNothingThatWouldBeginAnotherHeader) {
    Request request;
    request.url = Url(m_server.Url("/file"));
    request.headers = {{"X-One", "1\r\nX-Two: 2"}};
    EXPECT_EQ(m_client.get(request, m_options).errorCode, 1001);
    EXPECT_THAT(m_server.Requests(), IsEmpty());
}

TEST_F(CurlHttpClientTest, SendsAnAddressAsABrowserDoes) {
    m_server.On("/a%20b/%C3%A4?c%25", Reply::Ok("hello"));
    EXPECT_EQ(Get("/a b/\xc3\xa4?c%#fragment").errorCode, 0);
}

TEST_F(CurlHttpClientTest, SendsNothingToAnInvalidAddress) {
    for (const char* url : {"", "ftp://127.0.0.1/", "http://", "http://a\nb/"}) {
        const Response response = GetUrl(url);
        EXPECT_EQ(response.errorCode, 1001);
        EXPECT_EQ(response.errorText, "");
    }
}

// Statuses

class CurlHttpClientStatusTest : public CurlHttpClientTest,
                                 public testing::WithParamInterface<int> {};

TEST_P(CurlHttpClientStatusTest, FailsWithItsTextAndDeliversNothing) {
    m_server.On("/file", Reply::Status(GetParam(), "an error page"));
    const Response response = Get("/file");
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_EQ(response.status, GetParam());
    EXPECT_THAT(response.errorText, HasSubstr("HTTP status " + std::to_string(GetParam())));
    EXPECT_THAT(response.errorText, HasSubstr("127.0.0.1:" + std::to_string(m_server.Port())));
    EXPECT_EQ(m_data, "");
    EXPECT_EQ(response.body, "");
    EXPECT_THAT(m_progress, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, CurlHttpClientStatusTest,
                         testing::Values(201, 206, 300, 400, 401, 403, 404, 408, 410, 416, 429, 500,
                                         503));

TEST_F(CurlHttpClientTest, FailsWithoutContent) {
    m_server.On("/204", Reply::Raw("HTTP/1.1 204 No Content\r\n\r\n"));
    m_server.On("/304", Reply::Raw("HTTP/1.1 304 Not Modified\r\n\r\n"));
    EXPECT_EQ(Get("/204").errorCode, 4);
    EXPECT_EQ(Get("/304").errorCode, 4);
}

TEST_F(CurlHttpClientTest, KeepsTheConnectionAfterAnErrorPage) {
    m_server.On("/bad", Reply::Status(404, std::string(10'000, 'x')));
    m_server.On("/good", Reply::Ok("hello"));
    Get("/bad");
    EXPECT_EQ(Get("/good").errorCode, 0);
    EXPECT_EQ(m_server.ConnectionCount(), 1);
}

TEST_F(CurlHttpClientTest, DoesNotWaitForTheEndOfALongErrorPage) {
    m_server.On("/bad", Reply::Status(404, std::string(10'000'000, 'x')).StallAt(1'000'000));
    m_options.lowSpeedTime = 300;
    const Response response = Get("/bad");
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_EQ(response.status, 404);
}

TEST_F(CurlHttpClientTest, TakesTheStatusForTheReasonWhenAnErrorPageIsLost) {
    m_server.On("/cut", Reply::Status(404, "an error page").CutAfter(4));
    m_server.On("/stalled", Reply::Status(404, "an error page").StallAt(4));
    m_options.lowSpeedTime = 300;
    for (const char* path : {"/cut", "/stalled"}) {
        const Response response = Get(path);
        EXPECT_EQ(response.errorCode, 4) << path;
        EXPECT_THAT(response.errorText, HasSubstr("HTTP status 404")) << path;
    }
}

TEST_F(CurlHttpClientTest, TakesNoTrailerForAnotherResponse) {
    m_server.On("/file", Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "5\r\nhello\r\n0\r\nHTTP/1.1 404 Not Found\r\n\r\n"));
    EXPECT_EQ(Get("/file").status, 200);
    EXPECT_EQ(m_data, "hello");
}

TEST_F(CurlHttpClientTest, RefusesTrailersWithoutEnd) {
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
    for (int i = 0; i < 5000; ++i)
        reply += "Trailer: " + std::string(90, 'x') + "\r\n";
    m_server.On("/file", Reply::Raw(reply + "\r\n"));
    const Response response = Get("/file");
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_THAT(response.errorText, HasSubstr("trailers"));
}

// The truth about length

TEST_F(CurlHttpClientTest, ReportsAShortBodyAsALostConnection) {
    m_server.On("/file", Reply::Ok("hello").CutAfter(3));
    const Response response = Get("/file");
    EXPECT_EQ(response.errorCode, 8);
    EXPECT_THAT(response.errorText, StartsWith(m_server.Url("") + ": "));
    EXPECT_THAT(response.errorText, HasSubstr("closed with 2 bytes remaining"));
    EXPECT_EQ(m_data, "hel");
}

TEST_F(CurlHttpClientTest, ReportsChunksCutShortAsALostConnection) {
    m_server.On("/file", Reply::Generated(100'000).Chunked().CutAfter(50'000));
    EXPECT_EQ(Get("/file").errorCode, 8);
}

TEST_F(CurlHttpClientTest, ReportsAMissingAnswerAsALostConnection) {
    m_server.On("/file", Reply::Raw(""));
    EXPECT_EQ(Get("/file").errorCode, 8);
}

class CurlHttpClientCutHeadTest : public CurlHttpClientTest,
                                  public testing::WithParamInterface<const char*> {};

TEST_P(CurlHttpClientCutHeadTest, IsALostConnection) {
    m_server.On("/file", Reply::Raw(GetParam()));
    const Response response = Get("/file");
    EXPECT_EQ(response.errorCode, 8) << response.errorText;
    EXPECT_NE(response.errorText, "");
    EXPECT_EQ(m_data, "");
}

INSTANTIATE_TEST_SUITE_P(Heads, CurlHttpClientCutHeadTest,
                         testing::Values("HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Le",
                                         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",
                                         "HTTP/1.1 100 Continue\r\n\r\n"));

TEST_F(CurlHttpClientTest, RefusesTwoLengths) {
    m_server.On("/file", Reply::Ok("hello").Header("Content-Length", "4"));
    const Response response = Get("/file");
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_THAT(response.errorText, HasSubstr("length"));
    EXPECT_EQ(m_data, "");
}

TEST_F(CurlHttpClientTest, TakesNoMoreThanIsAnnounced) {
    m_server.On("/file", Reply::Ok("hello and more").Announcing(5));
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data, "hello");
}

TEST_F(CurlHttpClientTest, FailsWhenTheServerSpeaksNoHttp) {
    m_server.On("/file", Reply::Raw("\x01\x02 what is this?\n\n"));
    EXPECT_EQ(Get("/file").errorCode, 4);
    EXPECT_EQ(m_data, "");
}

// Redirects

class CurlHttpClientRedirectTest : public CurlHttpClientTest,
                                   public testing::WithParamInterface<int> {};

TEST_P(CurlHttpClientRedirectTest, IsFollowed) {
    m_server.On("/from", Reply::Redirect("/to", GetParam(), "moved"));
    m_server.On("/to", Reply::Ok("hello"));
    const Response response = Get("/from");
    EXPECT_EQ(response.errorCode, 0);
    EXPECT_EQ(m_data, "hello");
    EXPECT_EQ(response.effectiveUrl, m_server.Url("/to"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, CurlHttpClientRedirectTest,
                         testing::Values(301, 302, 303, 307, 308));

TEST_F(CurlHttpClientTest, FollowsARedirectWhateverBecomesOfItsBody) {
    m_server.On("/to", Reply::Ok("hello "));
    m_server.On("/long", Reply::Redirect("/to", 302, std::string(1'000'000, 'x')));
    m_server.On("/cut", Reply::Redirect("/to", 302, "moved").CutAfter(2));
    EXPECT_EQ(Get("/long").errorCode, 0);
    EXPECT_EQ(Get("/cut").errorCode, 0);
    EXPECT_EQ(m_data, "hello hello ");
}

TEST_F(CurlHttpClientTest, FollowsRelativeRedirectsAsABrowserDoes) {
    m_server.On("/a/from", Reply::Redirect("../b c?d e#f"));
    m_server.On("/b%20c?d%20e", Reply::Ok("hello"));
    EXPECT_EQ(Get("/a/from").errorCode, 0);
    EXPECT_EQ(m_data, "hello");
}

// curl 7.88 followed a pointer into the freed headers of the redirect. The address sanitizer sees
// it.
TEST_F(CurlHttpClientTest, RefusesAFoldedFirstHeaderLineBehindARedirect) {
    m_server.On("/from", Reply::Redirect("/file"));
    m_server.On("/file", Reply::Raw("HTTP/1.1 200 OK\r\n folded: x\r\n\r\nhello"));
    EXPECT_EQ(Get("/from").errorCode, 4);
    EXPECT_EQ(m_data, "");
}

TEST_F(CurlHttpClientTest, TakesNoLengthFromANameWithABlank) {
    m_server.On("/file", Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length :5\r\n\r\nlonger"));
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data, "longer");
    EXPECT_THAT(m_progress, Not(Contains(Pair(testing::_, 5u))));
}

// curl heeds no length beside another coding than chunks, and some codings it undoes: a body cut
// short was taken for whole.
TEST_F(CurlHttpClientTest, RefusesATransferCodingOtherThanChunks) {
    for (const char* fields : {"Transfer-Encoding: identity", "Transfer-Encoding: gzip",
                               "Transfer-Encoding:", "Transfer-Encoding: gzip, chunked",
                               "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked"}) {
        m_server.On("/file", Reply::Raw(std::string("HTTP/1.1 200 OK\r\n") + fields +
                                        "\r\nContent-Length: 50\r\n\r\nshort"));
        const Response response = Get("/file");
        EXPECT_EQ(response.errorCode, 4) << fields;
        EXPECT_THAT(response.errorText, HasSubstr("transfer coding")) << fields;
    }
    EXPECT_EQ(m_data, "");
}

// The head was taken for complete there, and nothing for its body.
TEST_F(CurlHttpClientTest, TakesNoLineOfBlanksForTheEndOfTheHead) {
    m_server.On("/cut", Reply::Raw("HTTP/1.1 200 OK\r\nA: b\r\n \r\n"));
    EXPECT_EQ(Get("/cut").errorCode, 8);
    m_server.On("/lengths", Reply::Raw("HTTP/1.1 200 OK\r\nA: b\r\n \r\nContent-Length: 50\r\n"
                                       "Content-Length: 5\r\n\r\nhello"));
    EXPECT_EQ(Get("/lengths").errorCode, 4);
    EXPECT_EQ(m_data, "");
}

// Its status was taken for the response's, and the error page for the file.
TEST_F(CurlHttpClientTest, TakesNoFieldForAStatusLine) {
    m_server.On("/file", Reply::Raw("HTTP/1.1 404 Not Found\r\nHTTP/1.1 200 OK: x\r\n"
                                    "Content-Length: 4\r\n\r\npage"));
    const Response response = Get("/file");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_EQ(m_data, "");
}

TEST_F(CurlHttpClientTest, ResumesWhereARedirectHasLed) {
    m_server.On("/from", Reply::Redirect("/to"));
    m_server.On("/to", {Reply::Ok("0123456789").Header("ETag", "\"1\"").CutAfter(4),
                        Reply::Status(206, "456789").Header("Content-Range", "bytes 4-9/10")});
    EXPECT_EQ(Get("/from").errorCode, 0);
    EXPECT_EQ(m_data, "0123456789");
    EXPECT_EQ(m_server.RequestCount("/from"), 1u);
}

TEST_F(CurlHttpClientTest, KeepsSecretsOfAnAddressOutOfTheText) {
    m_server.On("/file", Reply::Redirect("ftp://user:secret@host/"));
    EXPECT_THAT(Get("/file").errorText, Not(HasSubstr("secret")));
}

TEST_F(CurlHttpClientTest, FollowsFiftyRedirects) {
    for (int i = 0; i < 50; ++i)
        m_server.On("/" + std::to_string(i), Reply::Redirect("/" + std::to_string(i + 1)));
    m_server.On("/50", Reply::Ok("hello"));
    EXPECT_EQ(Get("/0").errorCode, 0);
}

TEST_F(CurlHttpClientTest, FollowsNoMoreThanFiftyRedirects) {
    m_server.On("/loop", Reply::Redirect("/loop"));
    const Response response = Get("/loop");
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_THAT(response.errorText, HasSubstr("redirects"));
    EXPECT_EQ(m_server.RequestCount("/loop"), 51u);
}

TEST_F(CurlHttpClientTest, FollowsNoRedirectToAnotherScheme) {
    m_server.On("/file", Reply::Redirect("file:///etc/passwd"));
    EXPECT_EQ(Get("/file").errorCode, 4);
    EXPECT_EQ(m_data, "");
}

TEST_F(CurlHttpClientTest, FailsAtARedirectThatLeadsNowhere) {
    m_server.On("/file", Reply::Status(302));
    EXPECT_EQ(Get("/file").errorCode, 4);
}

TEST_F(CurlHttpClientTest, KeepsSecretsFromTheServerItIsRedirectedTo) {
    ScriptedHttpServer other;
    other.On("/to", Reply::Ok("hello"));
    m_server.On("/from", Reply::Redirect(other.Url("/to")));
    Request request;
    request.url = Url(m_server.Url("/from"));
    request.headers = {{"authorization", "secret"}, {"host", "named"}, {"X-One", "1"}};
    request.cookies = {{"a", "b"}};
    EXPECT_EQ(m_client.get(request, m_options).errorCode, 0);
    EXPECT_EQ(m_server.Requests().at(0).Header("Authorization"), "secret");
    EXPECT_EQ(m_server.Requests().at(0).Header("Host"), "named");
    EXPECT_EQ(other.Requests().at(0).Header("Authorization"), "");
    EXPECT_EQ(other.Requests().at(0).Header("Cookie"), "");
    EXPECT_NE(other.Requests().at(0).Header("Host"), "named");
    EXPECT_EQ(other.Requests().at(0).Header("X-One"), "1");
}

TEST_F(CurlHttpClientTest, KeepsWhatIsMeantForAServerThatRedirectsToItself) {
    const std::string port = std::to_string(m_server.Port());
    m_server.On("/from", Reply::Redirect("http://127.0.0.1:" + port + "/to"));
    m_server.On("/to", Reply::Ok("hello"));
    Request request;
    // As the address is given, and as it is written in the end.
    request.url = Url("http://%31%32%37.0.0.1:0" + port + "/from");
    request.headers = {{"authorization", "secret"}};
    request.cookies = {{"a", "b"}};
    EXPECT_EQ(m_client.get(request, m_options).errorCode, 0);
    EXPECT_EQ(m_server.Requests().at(1).Header("Authorization"), "secret");
    EXPECT_EQ(m_server.Requests().at(1).Header("Cookie"), "a=b");
}

TEST_F(CurlHttpClientTest, SendsAPasswordWithAnAt) {
    m_server.On("/file", Reply::Ok("hello"));
    EXPECT_EQ(
        GetUrl("http://user:a@b@127.0.0.1:" + std::to_string(m_server.Port()) + "/file").errorCode,
        0);
    // user:a@b
    EXPECT_EQ(m_server.Requests().at(0).Header("Authorization"), "Basic dXNlcjphQGI=");
}

// Connections

TEST_F(CurlHttpClientTest, CannotConnectWhereNobodyListens) {
    const LoopbackPort nobody;
    const Response response = GetUrl("http://" + nobody.Address() + "/");
    EXPECT_EQ(response.errorCode, 3);
    EXPECT_THAT(response.errorText, HasSubstr(nobody.Address()));
}

TEST_F(CurlHttpClientTest, CannotConnectToAHostThatDoesNotExist) {
    const Response response = GetUrl("http://no-such-host.invalid/");
    EXPECT_EQ(response.errorCode, 3);
    EXPECT_THAT(response.errorText, HasSubstr("no-such-host.invalid"));
}

TEST_F(CurlHttpClientTest, CannotConnectThroughADeadProxy) {
    const LoopbackPort nobody;
    m_options.proxy = "http://" + nobody.Address();
    m_server.On("/file", Reply::Ok("hello"));
    EXPECT_EQ(Get("/file").errorCode, 3);
    EXPECT_THAT(m_server.Requests(), IsEmpty());
}

TEST_F(CurlHttpClientTest, ReadsNoProxyFromTheEnvironment) {
    const LoopbackPort nobody;
    const std::string dead = "http://" + nobody.Address();
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
        ::setenv(name, dead.c_str(), 1);
    m_server.On("/file", Reply::Ok("hello"));
    const int code = Get("/file").errorCode;
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    EXPECT_EQ(code, 0);
}

TEST_F(CurlHttpClientTest, LetsNoEnvironmentKeepItFromTheProxy) {
    const LoopbackPort nobody;
    m_options.proxy = "http://" + nobody.Address();
    ::setenv("no_proxy", "*", 1);
    const int code = Get("/file").errorCode;
    ::unsetenv("no_proxy");
    EXPECT_EQ(code, 3);
}

TEST_F(CurlHttpClientTest, ReusesItsConnection) {
    m_server.On("/file", Reply::Ok("hello"));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_server.ConnectionCount(), 1);
}

TEST_F(CurlHttpClientTest, ReusesConnectionsThatOtherThreadsHaveLeft) {
    m_server.On("/file", Reply::Ok("hello"));
    for (int i = 0; i < 5; ++i)
        std::thread([this] { EXPECT_EQ(Get("/file").errorCode, 0); }).join();
    EXPECT_EQ(m_server.ConnectionCount(), 1);
}

TEST_F(CurlHttpClientTest, ReplacesAConnectionThatTheServerHasClosed) {
    m_server.On("/file", {Reply::Ok("one").ThenClose(), Reply::Ok("two")});
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data, "onetwo");
}

TEST_F(CurlHttpClientTest, AsksAgainOnAFreshConnectionWhenAReusedOneTurnsOutToBeClosed) {
    m_server.On("/file", {Reply::Ok("one"), Reply::Raw(""), Reply::Ok("two")});
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data, "onetwo");
    EXPECT_EQ(m_server.ConnectionCount(), 2);
}

TEST_F(CurlHttpClientTest, AsksOnAFreshConnectionOnlyOnce) {
    m_server.On("/file", {Reply::Ok("one"), Reply::Raw("")});
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(Get("/file").errorCode, 8);
    EXPECT_EQ(m_server.RequestCount("/file"), 3u);
}

/// A server that answers with "one " on its first connection and with "two" on the second one, and
/// in between sends a response on the first one that nobody has asked for.
class CurlHttpClientUnaskedTest : public CurlHttpClientTest {
protected:
    CurlHttpClientUnaskedTest() {
        m_port.Listen();
        m_thread = std::thread([this] { Serve(); });
    }
    ~CurlHttpClientUnaskedTest() override {
        m_port.StopListening();
        m_thread.join();
    }

    void SendUnasked() {
        m_reached.Set();
        EXPECT_TRUE(m_sent.Wait());
    }
    std::string PortUrl() const { return "http://" + m_port.Address() + "/"; }

private:
    void Serve() {
        const int first = m_port.Accept();
        ReceiveRequest(first);
        Send(first, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\none ");
        EXPECT_TRUE(m_reached.Wait());
        Send(first, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong");
        m_sent.Set();
        const int second = m_port.Accept();
        ReceiveRequest(second);
        Send(second, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
        ::close(second);
        ::close(first);
    }

    const LoopbackPort m_port;
    Event m_sent;
    std::thread m_thread;
};

TEST_F(CurlHttpClientUnaskedTest, IsNotTakenForTheNextResponse) {
    EXPECT_EQ(GetUrl(PortUrl()).errorCode, 0);
    SendUnasked();
    EXPECT_EQ(GetUrl(PortUrl()).errorCode, 0);
    EXPECT_EQ(m_data, "one two");
}

// The connection was only looked at when it was the one used last.
TEST_F(CurlHttpClientUnaskedTest, IsNotTakenAfterAnotherServerWasAskedInBetween) {
    m_server.On("/file", Reply::Ok("other "));
    EXPECT_EQ(GetUrl(PortUrl()).errorCode, 0);
    EXPECT_EQ(Get("/file").errorCode, 0);
    SendUnasked();
    EXPECT_EQ(GetUrl(PortUrl()).errorCode, 0);
    EXPECT_EQ(m_data, "one other two");
}

// curl asked again on a new socket, which had the number of the one before.
TEST_F(CurlHttpClientTest, TakesNothingUnaskedFromASocketWithTheNumberOfAnEarlierOne) {
    const LoopbackPort port;
    port.Listen();
    Event reached;
    Event sent;
    std::thread server([&] {
        const int dropped = port.Accept();
        ReceiveRequest(dropped);
        Send(dropped, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nzero ");
        ReceiveRequest(dropped);
        ::shutdown(dropped, SHUT_RDWR);
        const int first = port.Accept();
        ReceiveRequest(first);
        Send(first, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\none ");
        EXPECT_TRUE(reached.Wait());
        Send(first, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong");
        sent.Set();
        const int second = port.Accept();
        ReceiveRequest(second);
        Send(second, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
        for (const int connection : {dropped, first, second})
            ::close(connection);
    });
    const std::string url = "http://" + port.Address() + "/";
    EXPECT_EQ(GetUrl(url).errorCode, 0);
    EXPECT_EQ(GetUrl(url).errorCode, 0);
    reached.Set();
    EXPECT_TRUE(sent.Wait());
    EXPECT_EQ(GetUrl(url).errorCode, 0);
    EXPECT_EQ(m_data, "zero one two");
    port.StopListening();
    server.join();
}

/// Connections of the application's own, with something to read on each.
class ForeignConnections {
public:
    ForeignConnections() { m_port.Listen(); }

    ~ForeignConnections() {
        for (const int socket : m_sockets)
            ::close(socket);
        for (const int peer : m_peers)
            ::close(peer);
    }

    ForeignConnections(const ForeignConnections&) = delete;
    ForeignConnections& operator=(const ForeignConnections&) = delete;

    /// To be called once.
    void Open() {
        for (int& socket : m_sockets) {
            socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(m_port.Number()));
            EXPECT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            m_peers.push_back(m_port.Accept());
            EXPECT_EQ(::send(m_peers.back(), "hello", 5, MSG_NOSIGNAL), 5);
        }
    }

    void ExpectWhole() const {
        for (const int socket : m_sockets) {
            char bytes[5] = {};
            EXPECT_EQ(::recv(socket, bytes, sizeof(bytes), MSG_WAITALL), 5);
        }
    }

private:
    const LoopbackPort m_port;
    std::array<int, 4> m_sockets{-1, -1, -1, -1};
    std::vector<int> m_peers;
};

// curl closes a socket that is still connecting without telling, and its number is soon another's.
TEST_F(CurlHttpClientTest, LeavesTheConnectionsOfOthersAlone) {
    m_server.On("/file", Reply::Ok("hello"));
    const SilentPort silent;
    int questions = 0;
    m_options.cancellationQuery = [&] {
        return ++questions > 1;
    };
    ForeignConnections foreign;
    EXPECT_EQ(GetUrl("http://" + silent.Address() + "/").errorCode, 15);
    foreign.Open();
    m_options.cancellationQuery = {};
    EXPECT_EQ(Get("/file").errorCode, 0);
    foreign.ExpectWhole();
}

TEST_F(CurlHttpClientTest, LeavesAConnectionAloneThatHasTheNumberOfOneOfItsOwn) {
    m_server.On("/file", {Reply::Ok("hello"), Reply::Ok("hello").ThenClose(), Reply::Ok("hello")});
    ForeignConnections foreign;
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(Get("/file").errorCode, 0);
    foreign.Open();
    EXPECT_EQ(Get("/file").errorCode, 0);
    foreign.ExpectWhole();
}

TEST_F(CurlHttpClientTest, TakesNothingBehindARedirectForItsTarget) {
    m_server.On("/from",
                Reply::Raw("HTTP/1.1 302 Found\r\nLocation: /to\r\nContent-Length: 0\r\n\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong"));
    m_server.On("/to", Reply::Ok("right"));
    EXPECT_EQ(Get("/from").errorCode, 0);
    EXPECT_EQ(m_data, "right");
}

TEST_F(CurlHttpClientTest, KeepsItsConnectionsToSeveralServers) {
    ScriptedHttpServer other;
    other.On("/file", Reply::Ok("hello"));
    m_server.On("/file", Reply::Ok("hello"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Get("/file").errorCode, 0);
        EXPECT_EQ(GetUrl(other.Url("/file")).errorCode, 0);
    }
    EXPECT_EQ(m_server.ConnectionCount(), 1);
    EXPECT_EQ(other.ConnectionCount(), 1);
}

TEST_F(CurlHttpClientTest, LetsNoChildProcessInheritAConnection) {
    m_server.On("/file", Reply::Ok("hello"));
    std::size_t connections = 0;
    m_options.dataCallback = [&](const std::string&) {
        for (int descriptor = 0; descriptor < 1024; ++descriptor) {
            if (!IsConnectedTo(descriptor, m_server.Port()))
                continue;
            ++connections;
            EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
        }
    };
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(connections, 1u);
}

TEST(CurlHttpClient, OpensNoMoreConnectionsThanThreads) {
    const Testing::TemporaryFolder folder;
    const std::string content = Testing::SomeBytes(16 * 1024);
    folder.Write("file", content);
    const Testing::NginxServer server(folder / "", "add_header X-Connection $connection;");
    CurlHttpClient client;
    std::atomic<int> next{0};
    std::map<std::string, int> connections;
    Mutex mutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (next++ < 2000) {
                Request request;
                request.url = Url(server.Url("/file"));
                Options options;
                options.timeout = 3'600'000'000;
                const Response response = client.get(request, options);
                EXPECT_TRUE(response.body == content) << response.errorText;
                const MutexLock lock(mutex);
                for (const auto& [name, value] : response.headers) {
                    if (name == "X-Connection")
                        ++connections[value];
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // nginx closes a connection after 1000 requests.
    std::size_t closedByServer = 0;
    for (const auto& [connection, requests] : connections)
        closedByServer += requests == 1000 ? 1 : 0;
    EXPECT_LE(connections.size(), 8 + closedByServer);
}

TEST_F(CurlHttpClientTest, ServesManyThreadsAtOnce) {
    m_server.On("/file", Reply::Generated(50'000));
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i) {
        threads.emplace_back([this] {
            Request request;
            request.url = Url(m_server.Url("/file"));
            Options options;
            options.timeout = 3'600'000'000;
            const Response response = m_client.get(request, options);
            EXPECT_TRUE(response.body == GeneratedBytes(0, 50'000)) << response.errorText;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

// Time

TEST_F(CurlHttpClientTest, EndsWithCode15AtTheTimeout) {
    m_server.On("/file", Reply::Silence());
    m_options.timeout = 200'000;
    const Response response = Get("/file");
    EXPECT_EQ(response.errorCode, 15);
    EXPECT_EQ(response.errorText, m_server.Url("") + ": the time for the whole request is up");
}

TEST_F(CurlHttpClientTest, SendsNothingWithoutTime) {
    m_options.timeout = 0;
    EXPECT_EQ(Get("/file").errorCode, 15);
    EXPECT_EQ(m_server.ConnectionCount(), 0);
}

TEST_F(CurlHttpClientTest, ReportsAStallAsALostConnection) {
    m_server.On("/file", Reply::Ok("hello").StallAt(3));
    m_options.lowSpeedTime = 300;
    const Response response = Get("/file");
    EXPECT_EQ(response.errorCode, 8);
    EXPECT_THAT(response.errorText, HasSubstr("stalled"));
}

TEST_F(CurlHttpClientTest, ReportsASilentServerAsALostConnection) {
    m_server.On("/file", Reply::Silence());
    m_options.lowSpeedTime = 300;
    EXPECT_EQ(Get("/file").errorCode, 8);
}

TEST_F(CurlHttpClientTest, CannotConnectWhereNobodyAnswersInTime) {
    const SilentPort port;
    m_options.connectTimeout = 1;
    m_options.lowSpeedTime = 300;
    EXPECT_EQ(GetUrl("http://" + port.Address() + "/").errorCode, 3);
}

// Cancellation

TEST_F(CurlHttpClientTest, AsksBeforeItConnects) {
    m_cancel = true;
    EXPECT_EQ(Get("/file").errorCode, 15);
    EXPECT_EQ(m_server.ConnectionCount(), 0);
}

/// How long this thread has waited for a core so far, although it could have gone on.
std::chrono::nanoseconds WaitedForACore() {
    std::ifstream file("/proc/thread-self/schedstat");
    std::int64_t running = 0;
    std::int64_t waiting = 0;
    file >> running >> waiting;
    EXPECT_TRUE(file);
    return std::chrono::nanoseconds(waiting);
}

/// Watches how long a request leaves its cancellation query unasked, and cancels it at the end.
class CurlHttpClientCancelTest : public CurlHttpClientTest,
                                 public testing::WithParamInterface<std::vector<Reply>> {
protected:
    using Clock = std::chrono::steady_clock;

    static constexpr int kQuestions = 20;

    CurlHttpClientCancelTest() {
        m_options.cancellationQuery = [this] {
            // What the machine does not let it do is not the client's delay.
            const Clock::time_point now = Clock::now() - WaitedForACore();
            if (++m_asked > 1)
                m_longest = std::max(m_longest, now - m_last);
            m_last = now;
            return m_asked == kQuestions;
        };
    }

    void ExpectOftenAsked(const std::string& url) {
        const Response response = GetUrl(url);
        EXPECT_EQ(response.errorCode, 15);
        EXPECT_EQ(response.errorText, OriginOf(url) + ": cancelled");
        EXPECT_EQ(m_asked, kQuestions);
        EXPECT_GT(m_longest, 0ms);
        EXPECT_LE(m_longest, 250ms);
    }

    int m_asked = 0;
    Clock::time_point m_last;
    Clock::duration m_longest{0};
};

TEST_P(CurlHttpClientCancelTest, IsAskedForOftenWhateverIsWaitedFor) {
    m_server.On("/file", GetParam());
    m_options.resume = {true, 1'000'000};
    ExpectOftenAsked(m_server.Url("/file"));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CurlHttpClientCancelTest,
    testing::Values(std::vector<Reply>{Reply::Silence()},
                    std::vector<Reply>{Reply::Ok("hello").StallAt(0)},
                    std::vector<Reply>{Reply::Ok("hello").StallAt(3)},
                    std::vector<Reply>{Reply::Generated(1 << 20).Drip(100, 10ms)},
                    // Between two attempts, with longer and longer pauses.
                    std::vector<Reply>{Reply::Ok("hello").Header("ETag", "\"1\"").CutAfter(3),
                                       Reply::Raw("")}));

TEST_F(CurlHttpClientCancelTest, IsAskedForOftenWhileConnecting) {
    const SilentPort port;
    ExpectOftenAsked("http://" + port.Address() + "/");
}

TEST_F(CurlHttpClientCancelTest, IsAskedForOftenWhileItsDataIsTakenSlowly) {
    m_server.On("/file", Reply::Generated(300'000'000));
    // As a slow disk takes it.
    m_options.dataCallback = [](const std::string&) {
        std::this_thread::sleep_for(20ms);
    };
    ExpectOftenAsked(m_server.Url("/file"));
}

/// A server, or a proxy, that takes a connection, hears its first bytes and never says anything.
/// Once it has heard them, the request is cancelled: when asked for the third time, so that the
/// client has had time to get stuck.
class CurlHttpClientUnansweredTest : public CurlHttpClientTest {
protected:
    CurlHttpClientUnansweredTest() {
        m_silent.Listen();
        m_options.connectTimeout = 30;
        m_options.cancellationQuery = [this] {
            return m_reached.IsSet() && ++m_asked >= 3;
        };
    }

    void ExpectPromptlyCancelled(const std::string& firstBytes,
                                 const std::function<Response()>& request) {
        std::string heard(firstBytes.size(), '\0');
        Clock::time_point reached;
        Event ended;
        std::thread server([&] {
            const int connection = m_silent.Accept();
            ::recv(connection, heard.data(), heard.size(), MSG_WAITALL);
            reached = Clock::now();
            m_reached.Set();
            EXPECT_TRUE(ended.Wait());
            ::close(connection);
        });
        const Response response = request();
        const Clock::time_point end = Clock::now();
        ended.Set();
        server.join();
        EXPECT_EQ(heard, firstBytes);
        EXPECT_EQ(response.errorCode, 15);
        EXPECT_THAT(response.errorText, EndsWith(": cancelled"));
        EXPECT_LE(end - reached, 5s);
    }

    using Clock = std::chrono::steady_clock;

    const LoopbackPort m_silent;
    int m_asked = 0;
};

TEST_F(CurlHttpClientUnansweredTest, HandshakeOfTlsIsCancelled) {
    ExpectPromptlyCancelled("\x16\x03",
                            [this] { return GetUrl("https://" + m_silent.Address() + "/file"); });
}

TEST_F(CurlHttpClientUnansweredTest, RequestForATunnelIsCancelled) {
    m_options.proxy = "http://" + m_silent.Address();
    ExpectPromptlyCancelled("CONNECT host.invalid:443 ",
                            [this] { return GetUrl("https://host.invalid/file"); });
}

TEST_F(CurlHttpClientUnansweredTest, GreetingOfASocksProxyIsCancelled) {
    m_options.proxy = "socks5://" + m_silent.Address();
    ExpectPromptlyCancelled("\x05", [this] { return GetUrl("http://host.invalid/file"); });
}

TEST_F(CurlHttpClientUnansweredTest, UploadThatIsNotReadIsCancelled) {
    Request request;
    request.url = Url("http://" + m_silent.Address() + "/form");
    // More than the system holds on the way.
    const MultiPart form{{{"file", "a.bin", "", std::string(50'000'000, 'x')}}};
    ExpectPromptlyCancelled("POST /form HTTP/1.1\r\n",
                            [&] { return m_client.post(request, form, m_options); });
}

TEST_F(CurlHttpClientTest, SendsNothingMoreOnceCancelledBetweenTwoAttempts) {
    m_server.On("/file", {Reply::Ok("hello").Header("ETag", "\"1\"").CutAfter(3), Reply::Raw("")});
    m_options.resume = {true, 1'000'000};
    m_options.cancellationQuery = [this] {
        return m_server.RequestCount("/file") == 4;
    };
    EXPECT_EQ(Get("/file").errorCode, 15);
    EXPECT_EQ(m_server.RequestCount("/file"), 4u);
}

// Exceptions

TEST_F(CurlHttpClientTest, LetsOutWhatTheDataCallbackThrows) {
    m_server.On("/file", Reply::Ok("hello"));
    m_options.dataCallback = [](const std::string&) {
        throw std::runtime_error("mine");
    };
    EXPECT_THROW(Get("/file"), std::runtime_error);
}

TEST_F(CurlHttpClientTest, LetsOutWhatTheDataCallbackThrowsInMidBody) {
    m_server.On("/file", Reply::Generated(10'000'000));
    m_options.dataCallback = [](const std::string&) {
        throw 42;
    };
    EXPECT_THROW(Get("/file"), int);
}

TEST_F(CurlHttpClientTest, LetsOutWhatTheProgressCallbackThrows) {
    m_server.On("/file", Reply::Ok("hello"));
    m_options.progressCallback = [](std::size_t, std::size_t) {
        throw std::runtime_error("mine");
    };
    EXPECT_THROW(Get("/file"), std::runtime_error);
}

TEST_F(CurlHttpClientTest, LetsOutWhatTheCancellationQueryThrows) {
    m_options.cancellationQuery = []() -> bool {
        throw std::runtime_error("mine");
    };
    EXPECT_THROW(Get("/file"), std::runtime_error);
}

TEST_F(CurlHttpClientTest, WorksAgainAfterAnException) {
    m_server.On("/file", Reply::Ok("hello"));
    m_options.progressCallback = [](std::size_t, std::size_t) {
        throw std::runtime_error("mine");
    };
    EXPECT_THROW(Get("/file"), std::runtime_error);
    m_options.progressCallback = nullptr;
    m_data.clear();
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data, "hello");
}

// Resuming

class CurlHttpClientResumeTest : public CurlHttpClientTest {
protected:
    static constexpr const char* kTag = "\"v1\"";

    Reply First(std::size_t cutAfter) const {
        return Reply::Ok(m_body).Header("ETag", kTag).CutAfter(cutAfter);
    }
    Reply Rest(std::size_t first) const {
        return Reply::Status(206, m_body.substr(first))
            .Header("Content-Range", "bytes " + std::to_string(first) + "-9/10");
    }

    const std::string m_body = "0123456789";
};

TEST_F(CurlHttpClientResumeTest, FetchesExactlyWhatIsMissing) {
    m_server.On("/file", {First(4), Rest(4)});
    const Response response = Get("/file");
    EXPECT_EQ(response.errorCode, 0) << response.errorText;
    EXPECT_EQ(m_data, m_body);
    EXPECT_EQ(response.status, 200);
    const auto second = m_server.Requests().at(1);
    EXPECT_EQ(second.Header("Range"), "bytes=4-");
    EXPECT_EQ(second.Header("If-Range"), kTag);
}

TEST_F(CurlHttpClientResumeTest, GoesOnWhileNewBytesCome) {
    m_server.On("/file", {First(1), Rest(1).CutAfter(1), Rest(2).CutAfter(1), Rest(3).CutAfter(1),
                          Rest(4).CutAfter(1), Rest(5)});
    m_options.resume = {true, 1};
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data, m_body);
}

TEST_F(CurlHttpClientResumeTest, EndsAfterSoManyAttemptsWithoutANewByte) {
    m_server.On("/file", {First(4), Reply::Raw("")});
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Get("/file").errorCode, 8);
    EXPECT_EQ(m_server.RequestCount("/file"), 4u);
    // Pauses of 100, 200 and 400 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 700ms);
}

TEST_F(CurlHttpClientResumeTest, CountsAttemptsWithoutANewByteAnewAfterOne) {
    m_server.On("/file", {First(4), Reply::Raw(""), Rest(4).CutAfter(1), Reply::Raw(""), Rest(5)});
    m_options.resume = {true, 2};
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data, m_body);
}

TEST_F(CurlHttpClientResumeTest, LetsProgressNeverGoBack) {
    m_server.On("/file", {First(4), Rest(4).CutAfter(2), Rest(6)});
    Get("/file");
    EXPECT_THAT(m_progress, ElementsAre(Pair(4, 10), Pair(6, 10), Pair(10, 10)));
}

TEST_F(CurlHttpClientResumeTest, DoesNotResumeUnlessToldTo) {
    m_options.resume = {false, 3};
    m_server.On("/file", {First(4), Rest(4)});
    EXPECT_EQ(Get("/file").errorCode, 8);
    EXPECT_EQ(m_server.RequestCount("/file"), 1u);
}

TEST_F(CurlHttpClientResumeTest, DoesNotResumeWithoutAStrongValidator) {
    m_server.On("/file", {Reply::Ok(m_body).Header("ETag", "W/\"v1\"").CutAfter(4), Rest(4)});
    EXPECT_EQ(Get("/file").errorCode, 8);
    EXPECT_EQ(m_server.RequestCount("/file"), 1u);
}

TEST_F(CurlHttpClientResumeTest, ResumesByAModificationTimeThatIsOldEnough) {
    const std::string modified = "Sat, 21 Nov 2020 10:00:00 GMT";
    m_server.On("/file", {Reply::Ok(m_body)
                              .Header("Last-Modified", modified)
                              .Header("Date", "Sat, 21 Nov 2026 10:00:00 GMT")
                              .CutAfter(4),
                          Rest(4)});
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_server.Requests().at(1).Header("If-Range"), modified);
}

TEST_F(CurlHttpClientResumeTest, DoesNotResumeWhatWasLostBeforeItsFirstByte) {
    m_server.On("/file", {First(0), Rest(0)});
    EXPECT_EQ(Get("/file").errorCode, 8);
    EXPECT_EQ(m_server.RequestCount("/file"), 1u);
}

TEST_F(CurlHttpClientResumeTest, ResumesChunksWhoseTotalItLearnsThen) {
    m_server.On("/file", {Reply::Ok(m_body).Header("ETag", kTag).Chunked(2).CutAfter(4), Rest(4)});
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data, m_body);
}

TEST_F(CurlHttpClientResumeTest, GoesOnWhenThePartSentEndsEarly) {
    m_server.On(
        "/file",
        {First(4), Reply::Status(206, "45").Header("Content-Range", "bytes 4-5/10"), Rest(6)});
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_data, m_body);
}

class CurlHttpClientWrongRestTest : public CurlHttpClientResumeTest,
                                    public testing::WithParamInterface<Reply> {};

TEST_P(CurlHttpClientWrongRestTest, IsNeverAppended) {
    m_server.On("/file", {First(4), GetParam()});
    const Response response = Get("/file");
    EXPECT_EQ(response.errorCode, 8);
    EXPECT_EQ(m_data, "0123");
    EXPECT_EQ(m_server.RequestCount("/file"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CurlHttpClientWrongRestTest,
    testing::Values(Reply::Ok("0123456789"), Reply::Status(206, "456789"),
                    Reply::Status(206, "456789")
                        .Header("Content-Range", "bytes 4-9/10")
                        .Header("ETag", "\"v2\""),
                    Reply::Status(206, "456789 and more").Header("Content-Range", "bytes 4-9/10"),
                    Reply::Status(206, "456789").Header("Content-Range", "bytes 4-5/10"),
                    Reply::Status(206, "456789")
                        .Header("Content-Range", "bytes 4-9/10")
                        .Header("Content-Type", "multipart/byteranges; boundary=a"),
                    Reply::Status(206, "456789").Header("Content-Range", "bytes 3-8/10"),
                    Reply::Status(206, "456789").Header("Content-Range", "bytes 4-9/11"),
                    Reply::Status(206, "456789").Header("Content-Range", "bytes 4-9/*"),
                    Reply::Status(416), Reply::Status(503), Reply::Redirect("/elsewhere")));

TEST_F(CurlHttpClientResumeTest, TakesNoMoreThanTheMissingPart) {
    m_server.On(
        "/file",
        {First(4),
         Reply::Status(206, "456789 and more").Header("Content-Range", "bytes 4-9/10").Chunked()});
    EXPECT_EQ(Get("/file").errorCode, 8);
    EXPECT_EQ(m_data, m_body);
}

TEST_F(CurlHttpClientResumeTest, NeedsToLearnTheTotal) {
    m_server.On("/file", {Reply::Ok(m_body).Header("ETag", kTag).Chunked(2).CutAfter(4),
                          Reply::Status(206, "45").Header("Content-Range", "bytes 4-5/*")});
    EXPECT_EQ(Get("/file").errorCode, 8);
    EXPECT_EQ(m_data, "0123");
}

TEST_F(CurlHttpClientResumeTest, TakesNoPartThatWasModifiedLater) {
    m_server.On("/file", {Reply::Ok(m_body)
                              .Header("Last-Modified", "Sat, 21 Nov 2020 10:00:00 GMT")
                              .Header("Date", "Sat, 21 Nov 2026 10:00:00 GMT")
                              .CutAfter(4),
                          Rest(4).Header("Last-Modified", "Sun, 22 Nov 2020 10:00:00 GMT")});
    EXPECT_EQ(Get("/file").errorCode, 8);
    EXPECT_EQ(m_data, "0123");
}

// Uploads

TEST_F(CurlHttpClientTest, PostsABodyAsItIs) {
    m_server.On("/form", Reply::Status(201, "made"));
    Request request;
    request.url = Url(m_server.Url("/form"));
    const std::string body("a\0b", 3);
    const Response response = m_client.post(request, body, m_options);
    EXPECT_EQ(response.errorCode, 0);
    EXPECT_EQ(m_data, "made");
    EXPECT_EQ(m_server.Requests().at(0).method, "POST");
    EXPECT_EQ(m_server.Requests().at(0).body, body);
}

TEST_F(CurlHttpClientTest, TakesNoUploadForAStalledTransfer) {
    const Testing::LoopbackPort port;
    port.Listen();
    constexpr std::size_t kSize = 20'000'000;
    std::thread server([&port] {
        const int connection = port.Accept();
        // Little is under way, so that the answer is not long in coming when all has been sent.
        const int little = 32 * 1024;
        ::setsockopt(connection, SOL_SOCKET, SO_RCVBUF, &little, sizeof(little));
        std::vector<char> piece(32 * 1024);
        // As a slow line takes it: for more than two seconds in all.
        for (std::size_t taken = 0; taken < kSize;) {
            const ssize_t count = ::recv(connection, piece.data(), piece.size(), 0);
            ASSERT_GT(count, 0);
            taken += static_cast<std::size_t>(count);
            std::this_thread::sleep_for(4ms);
        }
        Send(connection, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ::close(connection);
    });
    m_options.lowSpeedTime = 1'500;
    Request request;
    request.url = Url("http://" + port.Address() + "/");
    const Response response = m_client.post(request, std::string(kSize, 'x'), m_options);
    server.join();
    EXPECT_EQ(response.errorCode, 0) << response.errorText;
}

TEST_F(CurlHttpClientTest, PostsAForm) {
    m_server.On("/form", Reply::Ok(""));
    Request request;
    request.url = Url(m_server.Url("/form"));
    const MultiPart form{{{"field", "", "", "value"}, {"file", "a.bin", "image/png", "data"}}};
    EXPECT_EQ(m_client.post(request, form, m_options).errorCode, 0);
    const std::string body = m_server.Requests().at(0).body;
    EXPECT_THAT(body, HasSubstr("name=\"field\"\r\n\r\nvalue\r\n"));
    EXPECT_THAT(body, HasSubstr("name=\"file\"; filename=\"a.bin\"\r\nContent-Type: image/png"));
}

// The form was freed after another thread could have the handle. The sanitizers see it.
TEST_F(CurlHttpClientTest, PostsFormsFromManyThreadsAtOnce) {
    m_server.On("/form", Reply::Ok(""));
    Request request;
    request.url = Url(m_server.Url("/form"));
    const MultiPart form{{{"field", "", "", "value"}}};
    Options options;
    options.timeout = m_options.timeout;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 25; ++n)
                EXPECT_EQ(m_client.post(request, form, options).errorCode, 0);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(m_server.RequestCount("/form"), 100u);
}

TEST_F(CurlHttpClientTest, RefusesTwoLengthsOfTheAnswerToAnUpload) {
    m_server.On("/form", Reply::Ok("hello").Header("Content-Length", "4"));
    Request request;
    request.url = Url(m_server.Url("/form"));
    EXPECT_EQ(m_client.post(request, std::string("a"), m_options).errorCode, 4);
}

TEST_F(CurlHttpClientTest, ReportsARefusedUpload) {
    m_server.On("/form", Reply::Status(403));
    Request request;
    request.url = Url(m_server.Url("/form"));
    EXPECT_EQ(m_client.post(request, std::string("a"), m_options).errorCode, 4);
}

TEST_F(CurlHttpClientTest, FetchesAgainAfterAnUpload) {
    m_server.On("/form", Reply::Ok(""));
    m_server.On("/file", Reply::Ok("hello"));
    Request request;
    request.url = Url(m_server.Url("/form"));
    m_client.post(request, std::string("a"), m_options);
    EXPECT_EQ(Get("/file").errorCode, 0);
    EXPECT_EQ(m_server.Requests().at(1).method, "GET");
    EXPECT_EQ(m_server.ConnectionCount(), 1);
}

} // namespace
} // namespace Halvex::Networking
