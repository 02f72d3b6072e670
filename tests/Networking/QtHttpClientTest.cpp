#include "Networking/QtHttpClient.h"

#include "support/NextFunction.h"
#include "support/ScriptedHttpServer.h"
#include "support/SleepingThreads.h"
#include "support/TemporaryFolder.h"
#include "support/Waiting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QEventLoop>
#include <QtCore/QMetaType>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>

struct _GMainContext;

namespace Halvex::Networking {
namespace {

/// The thread that a SlowWakers is for; 0: there is no such object.
std::atomic<pid_t> threadAhead{0};
std::atomic<int> slowWakeUps{0};

/// While it lives, any other thread that wakes an event loop goes on only when the thread that made
/// it has done all it can and sleeps: that one is then ahead, as it is now and then by itself. One
/// at a time.
class SlowWakers {
public:
    SlowWakers() {
        slowWakeUps = 0;
        threadAhead = Testing::ThisThread();
    }
    ~SlowWakers() { threadAhead = 0; }

    SlowWakers(const SlowWakers&) = delete;
    SlowWakers& operator=(const SlowWakers&) = delete;

    int Count() const { return slowWakeUps; }
};

} // namespace
} // namespace Halvex::Networking

// Stands in front of GLib's function, by which Qt wakes an event loop, for the whole program.
extern "C" __attribute__((visibility("default"))) void
g_main_context_wakeup(_GMainContext* context) {
    using namespace Halvex;
    static const auto next = Testing::NextFunction(&g_main_context_wakeup, "g_main_context_wakeup");
    next(context);
    const pid_t ahead = Networking::threadAhead;
    if (ahead == 0 || ahead == Testing::ThisThread())
        return;
    ++Networking::slowWakeUps;
    EXPECT_TRUE(Testing::WaitUntil([ahead] { return Testing::AllSleep({ahead}); }));
}

namespace Halvex::Networking {
namespace {

using testing::_;
using testing::Each;
using testing::ElementsAre;
using Testing::Event;
using testing::Ge;
using Testing::GeneratedBytes;
using testing::Gt;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Lt;
using testing::Not;
using testing::Pair;
using Testing::Reply;
using Testing::ScriptedHttpServer;
using testing::SizeIs;
using Testing::SomeBytes;
using testing::ThrowsMessage;

constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
constexpr std::int64_t kSecond = 1'000'000;

/// A client, a server, and what the callbacks of a request were given.
class QtHttpClientTest : public testing::Test {
protected:
    QtHttpClientTest() { options.timeout = 60 * kSecond; }

    Response Get(const std::string& path) { return Fetch(server.Url(path)); }
    Response Fetch(const std::string& url) { return client.get({Url(url), {}, {}}, options); }

    void StreamTheBody() {
        options.dataCallback = [this](const std::string& piece) {
            calls.push_back("data");
            streamed += piece;
        };
    }
    void WatchProgress() {
        options.progressCallback = [this](std::size_t received, std::size_t total) {
            calls.push_back("progress");
            progress.emplace_back(received, total);
        };
        options.cancellationQuery = [this] {
            calls.push_back("query");
            return cancel;
        };
    }

    Event release;
    ScriptedHttpServer server;
    QtHttpClient client;
    Options options;
    bool cancel = false;
    std::vector<std::string> calls;
    std::string streamed;
    std::vector<std::pair<std::size_t, std::size_t>> progress;
};

TEST_F(QtHttpClientTest, GathersTheBodyWithoutADataCallback) {
    const std::string body = SomeBytes(3'000'000);
    server.On("/", Reply::Ok(body));
    const Response response = Get("/");
    EXPECT_EQ(response.errorCode, 0);
    EXPECT_EQ(response.errorText, "");
    EXPECT_TRUE(response.body == body);
}

TEST_F(QtHttpClientTest, StreamsTheBodyInOrderToTheDataCallback) {
    constexpr std::size_t kSize = 20'000'003;
    server.On("/", Reply::Generated(kSize, 5));
    StreamTheBody();
    const Response response = Get("/");
    EXPECT_EQ(response.errorCode, 0);
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(streamed == GeneratedBytes(0, kSize, 5));
}

TEST_F(QtHttpClientTest, HandsOverPiecesAsTheyArrive) {
    server.On("/", Reply::Ok("abcdef").StallAt(3, release));
    options.dataCallback = [&](const std::string& piece) {
        streamed += piece + "|";
        release.Set();
    };
    EXPECT_EQ(Get("/").errorCode, 0);
    EXPECT_EQ(streamed, "abc|def|");
}

TEST_F(QtHttpClientTest, HoldsLittleOfABodyThatIsTakenSlowly) {
    constexpr std::size_t kMebibyte = 1024 * 1024;
    server.On("/all", Reply::Generated(64 * kMebibyte));
    server.On("/wait", Reply::Ok("while the other body could arrive"));
    std::size_t largest = 0;
    options.dataCallback = [&](const std::string& piece) {
        largest = std::max(largest, piece.size());
        Options plain;
        plain.timeout = 60 * kSecond;
        if (piece.size() == largest)
            client.get({Url(server.Url("/wait")), {}, {}}, plain);
    };
    EXPECT_EQ(Get("/all").errorCode, 0);
    EXPECT_GT(largest, 0u);
    EXPECT_LT(largest, 2 * kMebibyte);
}

TEST_F(QtHttpClientTest, EndsWithTheDefaultResponseWhenItsLoopIsLeft) {
    server.On("/", Reply::Ok("abcdef").StallAt(3));
    options.dataCallback = [](const std::string&) {
        QThread::currentThread()->exit();
    };
    Response response;
    std::thread([&] { response = Get("/"); }).join();
    EXPECT_EQ(response.errorCode, 1001);
    EXPECT_EQ(response.errorText, "");
}

TEST_F(QtHttpClientTest, CallsTheDataCallbackForNoEmptyBody) {
    server.On("/", Reply::Ok(""));
    StreamTheBody();
    EXPECT_EQ(Get("/").errorCode, 0);
    EXPECT_THAT(calls, IsEmpty());
}

TEST_F(QtHttpClientTest, TakesBodiesWithoutAnnouncedLength) {
    const std::string body = SomeBytes(300'000);
    server.On("/chunked", Reply::Ok(body).Chunked());
    server.On("/until-closed", Reply::Ok(body).WithoutLength());
    for (const std::string path : {"/chunked", "/until-closed"}) {
        const Response response = Get(path);
        EXPECT_EQ(response.errorCode, 0) << path;
        EXPECT_TRUE(response.body == body) << path;
    }
}

TEST_F(QtHttpClientTest, TakesNoMoreThanIsAnnounced) {
    server.On("/", Reply::Ok("abcdef").Announcing(4));
    const Response response = Get("/");
    EXPECT_EQ(response.errorCode, 0);
    EXPECT_EQ(response.body, "abcd");
}

TEST_F(QtHttpClientTest, FillsNothingElseOfTheResponse) {
    server.On("/", Reply::Ok("x").Header("Set-Cookie", "a=b").Header("Content-Type", "text/plain"));
    const Response response = Get("/");
    EXPECT_EQ(response.status, 0);
    EXPECT_THAT(response.headers, IsEmpty());
    EXPECT_THAT(response.cookies, IsEmpty());
    EXPECT_EQ(response.effectiveUrl, "");
    EXPECT_EQ(response.contentType, "");
}

// Requests

TEST_F(QtHttpClientTest, AsksWithGet) {
    Get("/a?b=c");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].method, "GET");
    EXPECT_EQ(server.Requests()[0].target, "/a?b=c");
    EXPECT_EQ(server.Requests()[0].body, "");
}

TEST_F(QtHttpClientTest, EncodesWhatAnAddressMayNotHold) {
    server.On("/a%20b%C3%A9%25zz", Reply::Ok("found"));
    EXPECT_EQ(Get("/a b\xC3\xA9%zz#part").body, "found");
}

TEST_F(QtHttpClientTest, SendsNoHeadersOrCookiesOfTheRequest) {
    client.get({Url(server.Url("/")), {{"X-Mine", "1"}}, {{"mine", "2"}}}, options);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("X-Mine"), "");
    EXPECT_EQ(server.Requests()[0].Header("Cookie"), "");
}

TEST_F(QtHttpClientTest, UsesNoProxyOfTheOptions) {
    ScriptedHttpServer proxy;
    options.proxy = proxy.Url("");
    server.On("/", Reply::Ok("direct"));
    EXPECT_EQ(Get("/").body, "direct");
    EXPECT_EQ(proxy.ConnectionCount(), 0);
}

TEST_F(QtHttpClientTest, SharesNothingBetweenRequests) {
    server.On("/", Reply::Ok("x").Header("Set-Cookie", "a=b; Path=/"));
    Get("/");
    Get("/");
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1].Header("Cookie"), "");
    EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST_F(QtHttpClientTest, SendsNothingToAnInvalidAddress) {
    StreamTheBody();
    WatchProgress();
    std::string url = server.Url("/");
    url.replace(0, 4, "ftp");
    for (const std::string& invalid : {url, std::string(), std::string("/path")}) {
        const Response response = Fetch(invalid);
        EXPECT_EQ(response.errorCode, 1001) << invalid;
        EXPECT_EQ(response.errorText, "");
        EXPECT_EQ(response.body, "");
    }
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(QtHttpClientTest, PostsNothing) {
    const Request request{Url(server.Url("/")), {}, {}};
    const Response form =
        client.post(request, MultiPart{{{"name", "file", "type", "data"}}}, options);
    const Response body = client.post(request, std::string("body"), options);
    for (const Response& response : {form, body}) {
        EXPECT_EQ(response.errorCode, 1001);
        EXPECT_EQ(response.errorText, "");
        EXPECT_EQ(response.body, "");
    }
    EXPECT_EQ(server.ConnectionCount(), 0);
}

TEST_F(QtHttpClientTest, HoldsNoDataAndIsCopiedAndMovedFreely) {
    EXPECT_EQ(sizeof(QtHttpClient), sizeof(IHttpClient));
    EXPECT_TRUE(std::is_default_constructible_v<QtHttpClient>);
    EXPECT_TRUE(std::is_copy_constructible_v<QtHttpClient>);
    EXPECT_TRUE(std::is_move_constructible_v<QtHttpClient>);
    EXPECT_TRUE(std::is_copy_assignable_v<QtHttpClient>);
    EXPECT_TRUE(std::is_move_assignable_v<QtHttpClient>);
}

// Failures

TEST_F(QtHttpClientTest, FailsWithQtsTextForAnErrorStatus) {
    const std::map<int, std::string> phrases = {{404, "Not Found"},
                                                {403, "Forbidden"},
                                                {500, "Internal Server Error"},
                                                {503, "Service Unavailable"}};
    for (const auto& [status, phrase] : phrases) {
        const std::string path = "/" + std::to_string(status);
        server.On(path, Reply::Status(status, "body of the error"));
        const Response response = Get(path);
        EXPECT_EQ(response.errorCode, 4);
        EXPECT_EQ(response.errorText,
                  "Error transferring " + server.Url(path) + " - server replied: " + phrase);
        EXPECT_EQ(response.body, "");
    }
}

TEST_F(QtHttpClientTest, FailsWhenTheConnectionIsRefused) {
    std::string url;
    {
        const ScriptedHttpServer gone;
        url = gone.Url("/");
    }
    const Response response = Fetch(url);
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_EQ(response.errorText, "Connection refused");
}

TEST_F(QtHttpClientTest, FailsWhenTheServerSpeaksNoHttp) {
    server.On("/", Reply::Raw("gibberish\r\n\r\n"));
    const Response response = Get("/");
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_NE(response.errorText, "");
}

TEST_F(QtHttpClientTest, FailsWhenTheConnectionEndsBeforeAnAnswer) {
    server.On("/", Reply::Raw(""));
    const Response response = Get("/");
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_EQ(response.errorText, "Connection closed");
}

/// Ways in which a body ends too early, each in both ways of taking a body. Qt tells some of them
/// from a whole body only now and then, so each is tried often.
class QtHttpClientShortBodyTest : public QtHttpClientTest,
                                  public testing::WithParamInterface<bool> {
protected:
    void ExpectFailureEachTime(const Reply& reply) {
        server.On("/", reply);
        if (GetParam())
            StreamTheBody();
        for (int i = 0; i < 100; ++i) {
            const Response response = Get("/");
            ASSERT_EQ(response.errorCode, 4) << "time " << i;
            ASSERT_NE(response.errorText, "") << "time " << i;
            ASSERT_EQ(response.body, "") << "time " << i;
        }
    }
};

TEST_P(QtHttpClientShortBodyTest, FailsWhenCut) {
    ExpectFailureEachTime(Reply::Generated(100'000).CutAfter(60'000));
}

TEST_P(QtHttpClientShortBodyTest, FailsWhenCutBeforeItsFirstByte) {
    ExpectFailureEachTime(Reply::Generated(1000).CutAfter(0));
}

TEST_P(QtHttpClientShortBodyTest, FailsWhenCutBeforeItsLastByte) {
    ExpectFailureEachTime(Reply::Generated(1000).CutAfter(999));
}

TEST_P(QtHttpClientShortBodyTest, FailsWhenReset) {
    ExpectFailureEachTime(Reply::Generated(100'000).ResetAfter(60'000));
}

TEST_P(QtHttpClientShortBodyTest, FailsWhenCutAfterARedirect) {
    server.On("/from", Reply::Redirect("/", 302, SomeBytes(3000)));
    server.On("/", Reply::Generated(5000).CutAfter(3000));
    if (GetParam())
        StreamTheBody();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(Get("/from").errorCode, 4) << "time " << i;
}

INSTANTIATE_TEST_SUITE_P(Body, QtHttpClientShortBodyTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& streamed) {
                             return streamed.param ? "Streamed" : "Gathered";
                         });

TEST_F(QtHttpClientTest, DoesNotTakeADecodedBodyForShort) {
    const std::string body = SomeBytes(300'000);
    server.On("/", Reply::Gzip(body));
    Response response = Get("/");
    EXPECT_EQ(response.errorCode, 0) << response.errorText;
    EXPECT_TRUE(response.body == body);
    EXPECT_THAT(server.Requests()[0].Header("Accept-Encoding"), HasSubstr("gzip"));

    StreamTheBody();
    response = Get("/");
    EXPECT_EQ(response.errorCode, 0) << response.errorText;
    EXPECT_TRUE(streamed == body);
}

// Redirects

TEST_F(QtHttpClientTest, FollowsRedirects) {
    server.On("/to", Reply::Ok("there"));
    for (const int status : {301, 302, 303, 307, 308}) {
        server.On("/from", Reply::Redirect(server.Url("/to"), status));
        const Response response = Get("/from");
        EXPECT_EQ(response.errorCode, 0) << status;
        EXPECT_EQ(response.body, "there") << status;
    }
}

TEST_F(QtHttpClientTest, FollowsARelativeRedirectToAnotherServer) {
    ScriptedHttpServer other;
    other.On("/a/to", Reply::Ok("there"));
    other.On("/a/from", Reply::Redirect("to"));
    server.On("/", Reply::Redirect(other.Url("/a/from")));
    EXPECT_EQ(Get("/").body, "there");
}

TEST_F(QtHttpClientTest, GivesUpOnARedirectLoop) {
    server.On("/", Reply::Redirect("/"));
    const Response response = Get("/");
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_EQ(response.errorText, "Too many redirects");
}

TEST_F(QtHttpClientTest, KeepsBodiesOfRedirectsFromTheDataCallback) {
    server.On("/from", Reply::Redirect("/between", 302, SomeBytes(200'000)));
    server.On("/between", Reply::Redirect("/to", 301, SomeBytes(200'000)).Chunked());
    server.On("/to", Reply::Ok("there"));
    StreamTheBody();
    EXPECT_EQ(Get("/from").errorCode, 0);
    EXPECT_EQ(streamed, "there");
}

TEST_F(QtHttpClientTest, AsksOnceForEachRedirectHoweverTheThreadsRun) {
    server.On("/from", Reply::Redirect("/between", 302, SomeBytes(1000)));
    server.On("/between", Reply::Redirect("/to", 301, SomeBytes(1000)).Chunked());
    server.On("/to", Reply::Ok("there"));
    const SlowWakers wakers;
    const Response response = Get("/from");
    EXPECT_GT(wakers.Count(), 0) << "Qt wakes its event loops without GLib here";
    EXPECT_EQ(response.errorCode, 0) << response.errorText;
    EXPECT_EQ(response.body, "there");
    for (const auto* path : {"/from", "/between", "/to"})
        EXPECT_EQ(server.RequestCount(path), 1u) << path;
}

TEST_F(QtHttpClientTest, KeepsBodiesOfRedirectsFromTheResponse) {
    server.On("/from", Reply::Redirect("/to", 302, SomeBytes(200'000)));
    server.On("/to", Reply::Ok("there"));
    EXPECT_EQ(Get("/from").body, "there");
}

TEST_F(QtHttpClientTest, FollowsARedirectWithALongPageOfItsOwn) {
    server.On("/from", Reply::Redirect("/to", 302, std::string(5'000'000, 'x')));
    server.On("/to", Reply::Ok("there"));
    StreamTheBody();
    EXPECT_EQ(Get("/from").errorCode, 0);
    EXPECT_EQ(streamed, "there");
}

TEST_F(QtHttpClientTest, ForgetsTheLengthOfARedirect) {
    server.On("/from", Reply::Redirect("/to", 302, SomeBytes(1000)));
    server.On("/to", Reply::Ok("shorter").Chunked());
    const Response response = Get("/from");
    EXPECT_EQ(response.errorCode, 0) << response.errorText;
    EXPECT_EQ(response.body, "shorter");
}

// Redirects between http and https

constexpr const char* kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBXDCCAQKgAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAkxMjcuMC4w\n"
    "LjEwIBcNMDAwMTAxMDAwMDAwWhgPMjEwMDAxMDEwMDAwMDBaMBQxEjAQBgNVBAMM\n"
    "CTEyNy4wLjAuMTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABCdnHXggVgVT7SR5\n"
    "QY2HsYYBrRXSC7Zo9nYo9Ng04IQIYgooMaUAKcT6iBbQfW08/chjS7mdNZjOpGdN\n"
    "tEaYZHmjQzBBMA8GA1UdEQQIMAaHBH8AAAEwDwYDVR0TAQH/BAUwAwEB/zAdBgNV\n"
    "HQ4EFgQUZZT/0w9wCVS9qYJnQ+anFGyakqswCgYIKoZIzj0EAwIDSAAwRQIhAIRc\n"
    "phBPM5UJ5OBOZy0yLqb9jsRgeCUd2eCvB986m/QGAiAkYLo1wKx7eihYCsrgxuL4\n"
    "+I58ZzkRauC5OVGGPm6ZWw==\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* kPrivateKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgsiaeaPe+7n7/q3ws\n"
    "clGf0Xdf+X9PRutEFI92YuNIxMihRANCAAQnZx14IFYFU+0keUGNh7GGAa0V0gu2\n"
    "aPZ2KPTYNOCECGIKKDGlACnE+ogW0H1tPP3IY0u5nTWYzqRnTbRGmGR5\n"
    "-----END PRIVATE KEY-----\n";

/// An https server for 127.0.0.1, by the certificate above, that answers every request with the
/// bytes given. It leaves closing to the client: Qt takes a close that comes with the answer, now
/// and then, for a lost connection, and asks again.
class OneReplyOverTls {
public:
    explicit OneReplyOverTls(const std::string& reply) : m_thread([this, reply] { Serve(reply); }) {
        m_listening.Wait();
    }
    ~OneReplyOverTls() {
        m_end();
        m_thread.join();
    }

    OneReplyOverTls(const OneReplyOverTls&) = delete;
    OneReplyOverTls& operator=(const OneReplyOverTls&) = delete;

    std::string Url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    struct Listener : QTcpServer {
        explicit Listener(const std::string& answer) : reply(answer) {}

        void incomingConnection(qintptr handle) override {
            auto* socket = new QSslSocket(this);
            socket->setSocketDescriptor(handle);
            socket->setLocalCertificate(QSslCertificate(QByteArray(kCertificate)));
            socket->setPrivateKey(QSslKey(QByteArray(kPrivateKey), QSsl::Ec));
            QObject::connect(socket, &QSslSocket::readyRead, this,
                             [this, socket, request = QByteArray()]() mutable {
                                 request += socket->readAll();
                                 if (!request.endsWith("\r\n\r\n"))
                                     return;
                                 request.clear();
                                 socket->write(reply.data(), static_cast<qint64>(reply.size()));
                             });
            socket->startServerEncryption();
        }

        const std::string& reply;
    };

    void Serve(const std::string& reply) {
        QEventLoop loop;
        Listener listener(reply);
        listener.listen(QHostAddress::LocalHost);
        m_port = listener.serverPort();
        m_end = [&loop] {
            QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
        };
        m_listening.Set();
        loop.exec();
    }

    Event m_listening;
    quint16 m_port = 0;
    std::function<void()> m_end; ///< Ends the loop, from any thread.
    std::thread m_thread;
};

/// Qt trusts the certificate above while it lives.
class TrustInTheCertificate {
public:
    TrustInTheCertificate() {
        QSslConfiguration trusting = m_before;
        trusting.setCaCertificates({QSslCertificate(QByteArray(kCertificate))});
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~TrustInTheCertificate() { QSslConfiguration::setDefaultConfiguration(m_before); }

    TrustInTheCertificate(const TrustInTheCertificate&) = delete;
    TrustInTheCertificate& operator=(const TrustInTheCertificate&) = delete;

private:
    const QSslConfiguration m_before = QSslConfiguration::defaultConfiguration();
};

TEST_F(QtHttpClientTest, FollowsARedirectFromHttpToHttps) {
    const TrustInTheCertificate trust;
    const OneReplyOverTls secure("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthere");
    server.On("/", Reply::Redirect(secure.Url("/")));
    const Response response = Get("/");
    EXPECT_EQ(response.errorCode, 0) << response.errorText;
    EXPECT_EQ(response.body, "there");
}

TEST_F(QtHttpClientTest, RefusesARedirectFromHttpsToHttp) {
    const TrustInTheCertificate trust;
    const OneReplyOverTls secure(
        "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: " + server.Url("/") + "\r\n\r\n");
    const Response response = Fetch(secure.Url("/"));
    EXPECT_EQ(response.errorCode, 4);
    EXPECT_EQ(response.errorText, "Insecure redirect");
    EXPECT_EQ(server.ConnectionCount(), 0);
}

// Progress and cancellation

TEST_F(QtHttpClientTest, ReportsProgressUpToTheWholeBody) {
    constexpr std::size_t kSize = 1'000'000;
    server.On("/", Reply::Generated(kSize).Drip(100'000, std::chrono::milliseconds(30)));
    WatchProgress();
    EXPECT_EQ(Get("/").errorCode, 0);
    ASSERT_THAT(progress, Not(IsEmpty()));
    EXPECT_EQ(progress.back(), std::pair(kSize, kSize));
    EXPECT_THAT(progress, Each(Pair(Gt(0u), kSize)));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LT(progress.front().first, kSize);
}

TEST_F(QtHttpClientTest, ReportsAnUnknownTotalAsTheLargestValue) {
    server.On("/", Reply::Generated(30).Chunked().Drip(1, std::chrono::milliseconds(20)));
    WatchProgress();
    EXPECT_EQ(Get("/").errorCode, 0);
    ASSERT_THAT(progress, Not(IsEmpty()));
    EXPECT_EQ(progress.front().second, kUnknown);
    EXPECT_LT(progress.front().first, 30u);
}

TEST_F(QtHttpClientTest, ReportsProgressOfAStreamedBody) {
    constexpr std::size_t kSize = 3'000'000;
    server.On("/", Reply::Generated(kSize));
    WatchProgress();
    StreamTheBody();
    EXPECT_EQ(Get("/").errorCode, 0);
    ASSERT_THAT(progress, Not(IsEmpty()));
    EXPECT_EQ(progress.back(), std::pair(kSize, kSize));
}

TEST_F(QtHttpClientTest, AsksForCancellationAfterEachReportAndOnlyThen) {
    server.On("/", Reply::Generated(500'000).Drip(50'000, std::chrono::milliseconds(30)));
    WatchProgress();
    EXPECT_EQ(Get("/").errorCode, 0);
    ASSERT_THAT(calls, Not(IsEmpty()));
    ASSERT_EQ(calls.size() % 2, 0u);
    for (std::size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_EQ(calls[i], "progress");
        EXPECT_EQ(calls[i + 1], "query");
    }
}

TEST_F(QtHttpClientTest, AsksForNoCancellationWithoutAProgressCallback) {
    server.On("/", Reply::Generated(500'000).Drip(100'000, std::chrono::milliseconds(30)));
    options.cancellationQuery = [this] {
        calls.push_back("query");
        return true;
    };
    EXPECT_EQ(Get("/").errorCode, 0);
    EXPECT_THAT(calls, IsEmpty());
}

TEST_F(QtHttpClientTest, EndsWithCode15WhenCancelled) {
    constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;
    server.On("/", Reply::Generated(kEndless).Drip(64 * 1024, std::chrono::milliseconds(5)));
    WatchProgress();
    cancel = true;
    const Response response = Get("/");
    EXPECT_EQ(response.errorCode, 15);
    EXPECT_EQ(response.errorText, "");
    EXPECT_EQ(response.body, "");
    EXPECT_THAT(progress.front().first, Lt(kEndless));
}

TEST_F(QtHttpClientTest, HandsOverNothingMoreOnceCancelled) {
    constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;
    server.On("/", Reply::Generated(kEndless));
    WatchProgress();
    StreamTheBody();
    cancel = true;
    EXPECT_EQ(Get("/").errorCode, 15);
    const auto cancelled = std::find(calls.begin(), calls.end(), "query");
    EXPECT_EQ(std::count(calls.begin(), cancelled, "progress"), 1);
    EXPECT_EQ(std::count(cancelled, calls.end(), "data"), 0);
}

TEST_F(QtHttpClientTest, LeavesTheServerAloneOnceCancelled) {
    constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;
    server.On("/", Reply::Generated(kEndless));
    server.On("/next", Reply::Ok("next"));
    WatchProgress();
    StreamTheBody();
    cancel = true;
    Get("/");
    cancel = false;
    EXPECT_EQ(Get("/next").errorCode, 0);
    EXPECT_EQ(server.RequestCount("/"), 1u);
}

// Time-outs

/// Sees the timers that fire on the main thread.
class TimerWatch : public QObject {
public:
    TimerWatch() { QCoreApplication::instance()->installEventFilter(this); }

    std::vector<std::pair<int, Qt::TimerType>> fired;

private:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        const auto* const timer = qobject_cast<QTimer*>(receiver);
        if (timer != nullptr && event->type() == QEvent::Timer)
            fired.emplace_back(timer->interval(), timer->timerType());
        return false;
    }
};

class QtHttpClientTimerTest : public QtHttpClientTest {
protected:
    void LetTimeOut(std::int64_t timeout) {
        server.On("/", Reply::Silence());
        options.timeout = timeout;
        EXPECT_EQ(Get("/").errorCode, 15);
    }

    TimerWatch timers;
};

TEST_F(QtHttpClientTimerTest, CountsWholeMilliseconds) {
    LetTimeOut(999);
    LetTimeOut(1'000);
    LetTimeOut(101'999);
    EXPECT_THAT(timers.fired, ElementsAre(Pair(0, _), Pair(1, _), Pair(101, _)));
}

TEST_F(QtHttpClientTimerTest, CountsNothingBelowZero) {
    LetTimeOut(-1);
    LetTimeOut(-5 * kSecond);
    LetTimeOut(std::numeric_limits<std::int64_t>::min());
    EXPECT_THAT(timers.fired, ElementsAre(Pair(0, _), Pair(0, _), Pair(0, _)));
}

TEST_F(QtHttpClientTimerTest, IsPreciseBelowTwoSeconds) {
    LetTimeOut(1'999'999);
    LetTimeOut(2'000'000);
    EXPECT_THAT(timers.fired,
                ElementsAre(Pair(1999, Qt::PreciseTimer), Pair(2000, Qt::CoarseTimer)));
}

TEST_F(QtHttpClientTimerTest, IsLeftBehindByNoRequest) {
    server.On("/", Reply::Ok("abc"));
    const int before = QAbstractEventDispatcher::instance()->findChildren<QObject*>().size();
    Get("/");
    EXPECT_EQ(QAbstractEventDispatcher::instance()->findChildren<QObject*>().size(), before);
}

TEST_F(QtHttpClientTest, TakesAHugeTimeoutForAVeryLongOne) {
    server.On("/", Reply::Ok("abcdef").Drip(1, std::chrono::milliseconds(20)));
    for (const std::int64_t timeout :
         {std::numeric_limits<std::int64_t>::max(), std::int64_t{3'000'000} * kSecond}) {
        options.timeout = timeout;
        EXPECT_EQ(Get("/").body, "abcdef") << timeout;
    }
}

TEST_F(QtHttpClientTest, EndsWithCode15AtATimeout) {
    server.On("/", Reply::Silence());
    options.timeout = kSecond / 5;
    const auto start = std::chrono::steady_clock::now();
    const Response response = Get("/");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(199));
    EXPECT_EQ(response.errorCode, 15);
    EXPECT_EQ(response.errorText, "");
    EXPECT_EQ(response.body, "");
}

TEST_F(QtHttpClientTest, EndsWithCode15AtATimeoutInMidBody) {
    server.On("/", Reply::Ok("abcdef").StallAt(3));
    StreamTheBody();
    options.timeout = 2 * kSecond;
    EXPECT_EQ(Get("/").errorCode, 15);
    EXPECT_EQ(streamed, "abc");
}

TEST_F(QtHttpClientTest, GivesNoTimeAtAllForATimeoutOfZero) {
    server.On("/", Reply::Silence());
    WatchProgress();
    options.timeout = 0;
    const Response response = Get("/");
    EXPECT_EQ(response.errorCode, 15);
    EXPECT_EQ(response.errorText, "");
}

// Exceptions

TEST_F(QtHttpClientTest, LetsOutWhatTheDataCallbackThrows) {
    server.On("/", Reply::Ok("abcdef").StallAt(3));
    options.dataCallback = [](const std::string& piece) {
        throw std::runtime_error(piece);
    };
    EXPECT_THAT([this] { Get("/"); }, ThrowsMessage<std::runtime_error>("abc"));
}

TEST_F(QtHttpClientTest, LetsOutWhatTheProgressCallbackThrows) {
    server.On("/", Reply::Ok("abcdef"));
    options.progressCallback = [](std::size_t, std::size_t) {
        throw std::runtime_error("progress");
    };
    EXPECT_THAT([this] { Get("/"); }, ThrowsMessage<std::runtime_error>("progress"));
    EXPECT_THAT(calls, IsEmpty());
}

TEST_F(QtHttpClientTest, LetsOutWhatTheCancellationQueryThrows) {
    server.On("/", Reply::Ok("abcdef"));
    WatchProgress();
    options.cancellationQuery = []() -> bool {
        throw std::runtime_error("query");
    };
    EXPECT_THAT([this] { Get("/"); }, ThrowsMessage<std::runtime_error>("query"));
    EXPECT_THAT(calls, ElementsAre("progress"));
}

TEST_F(QtHttpClientTest, LetsOutWhatIsNoStandardException) {
    server.On("/", Reply::Ok("abcdef"));
    options.dataCallback = [](const std::string&) {
        throw 7;
    };
    EXPECT_THROW(Get("/"), int);
}

TEST_F(QtHttpClientTest, CallsNothingMoreOnceACallbackHasThrown) {
    server.On("/", Reply::Generated(5'000'000));
    WatchProgress();
    int pieces = 0;
    options.dataCallback = [&](const std::string&) {
        ++pieces;
        throw std::runtime_error("data");
    };
    EXPECT_THROW(Get("/"), std::runtime_error);
    EXPECT_EQ(pieces, 1);
    EXPECT_THAT(calls, IsEmpty());
}

TEST_F(QtHttpClientTest, NeedsACancellationQueryBesideAProgressCallback) {
    server.On("/", Reply::Ok("abcdef"));
    options.progressCallback = [](std::size_t, std::size_t) {
    };
    EXPECT_THROW(Get("/"), std::bad_function_call);
}

TEST_F(QtHttpClientTest, WorksAgainAfterAnException) {
    server.On("/", Reply::Ok("abcdef"));
    options.dataCallback = [](const std::string&) {
        throw std::runtime_error("data");
    };
    EXPECT_THROW(Get("/"), std::runtime_error);
    options.dataCallback = nullptr;
    EXPECT_EQ(Get("/").body, "abcdef");
}

// Threads

TEST_F(QtHttpClientTest, CallsItsCallbacksOnTheCallingThread) {
    server.On("/", Reply::Ok("abcdef"));
    std::vector<std::thread::id> threads;
    options.dataCallback = [&](const std::string&) {
        threads.push_back(std::this_thread::get_id());
    };
    options.progressCallback = [&](std::size_t, std::size_t) {
        threads.push_back(std::this_thread::get_id());
    };
    options.cancellationQuery = [&] {
        threads.push_back(std::this_thread::get_id());
        return false;
    };
    std::thread::id caller;
    std::thread([&] {
        caller = std::this_thread::get_id();
        EXPECT_EQ(Get("/").errorCode, 0);
    }).join();
    EXPECT_THAT(threads, SizeIs(Ge(3u)));
    EXPECT_THAT(threads, Each(caller));
}

TEST_F(QtHttpClientTest, ServesManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr std::size_t kSize = 500'000;
    std::vector<std::thread> threads;
    for (unsigned seed = 0; seed < kThreads; ++seed) {
        const std::string path = "/" + std::to_string(seed);
        server.On(path, Reply::Generated(kSize, seed));
        threads.emplace_back([this, path, seed] {
            for (int i = 0; i < 5; ++i) {
                std::string body;
                Options mine;
                mine.timeout = 60 * kSecond;
                mine.dataCallback = [&](const std::string& piece) {
                    body += piece;
                };
                EXPECT_EQ(client.get({Url(server.Url(path)), {}, {}}, mine).errorCode, 0);
                EXPECT_TRUE(body == GeneratedBytes(0, kSize, seed));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(server.ConnectionCount(), kThreads * 5);
}

/// Qt complains, now and then, when two threads make it register a conversion at once. Here it has
/// to be before the first network manager, whose first own type is the error.
TEST_F(QtHttpClientTest, HasQtRegisterWhatItConvertsBeforeTheFirstRequest) {
    server.On("/", Reply::Ok("abcdef").Header("Set-Cookie", "a=b"));
    ASSERT_EQ(Get("/").errorCode, 0);
    const std::array targets{qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>(),
                             qMetaTypeId<QtMetaTypePrivate::QAssociativeIterableImpl>(),
                             qMetaTypeId<QtMetaTypePrivate::QPairVariantInterfaceImpl>(),
                             static_cast<int>(QMetaType::QObjectStar)};
    const int firstOfTheManager = QMetaType::type("QNetworkReply::NetworkError");
    ASSERT_TRUE(QMetaType::isRegistered(firstOfTheManager));
    std::vector<std::string> late;
    for (int type = firstOfTheManager; QMetaType::isRegistered(type); ++type) {
        const auto converts = [type](int target) {
            return QMetaType::hasRegisteredConverterFunction(type, target);
        };
        if (std::any_of(targets.begin(), targets.end(), converts))
            late.emplace_back(QMetaType::typeName(type));
    }
    EXPECT_THAT(late, IsEmpty());
}

TEST_F(QtHttpClientTest, WaitsForOneThreadWithoutHoldingUpAnother) {
    server.On("/slow", Reply::Ok("slow").StallAt(0, release));
    server.On("/quick", Reply::Ok("quick"));
    std::thread slow([this] { EXPECT_EQ(Get("/slow").body, "slow"); });
    EXPECT_TRUE(server.WaitForRequests("/slow"));
    EXPECT_EQ(Get("/quick").body, "quick");
    release.Set();
    slow.join();
}

} // namespace
} // namespace Halvex::Networking
