#include "ResourceDownloadManager/QtProxyProvider.h"

#include "ResourceDownloadManager/QtProxyProviderInternal.h"
#include "support/ProxyEnvironment.h"
#include "support/VirtualSlot.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace Halvex::App {

namespace {

using Testing::ProxyEnvironment;
using Type = IProxyProvider::Proxy::Type;

QNetworkProxy Open(QNetworkProxy::ProxyType type, const char* host, quint16 port) {
    return QNetworkProxy(type, QString::fromLatin1(host), port);
}

QNetworkProxy WithUser(QNetworkProxy proxy) {
    proxy.setUser(QStringLiteral("user"));
    return proxy;
}

QNetworkProxy WithPassword(QNetworkProxy proxy) {
    proxy.setPassword(QStringLiteral("password"));
    return proxy;
}

const QNetworkProxy kHttp = Open(QNetworkProxy::HttpProxy, "http.test", 8080);
const QNetworkProxy kSocks5 = Open(QNetworkProxy::Socks5Proxy, "socks.test", 1080);

void ExpectProxy(const IProxyProvider::Proxy& proxy, Type type, const std::string& host,
                 std::int32_t port) {
    EXPECT_EQ(proxy.type, type);
    EXPECT_EQ(proxy.host, host);
    EXPECT_EQ(proxy.port, port);
}

} // namespace

TEST(QtProxyProvider, AnHttpProxyIsOfTypeHttp) {
    ExpectProxy(FirstUsableProxy({kHttp}), Type::Http, "http.test", 8080);
}

TEST(QtProxyProvider, ASocks5ProxyIsOfTypeSocks5) {
    ExpectProxy(FirstUsableProxy({kSocks5}), Type::Socks5, "socks.test", 1080);
}

TEST(QtProxyProvider, AnEmptyListGivesNoProxy) {
    ExpectProxy(FirstUsableProxy({}), Type::None, "", 0);
}

TEST(QtProxyProvider, TheFirstUsableProxyOfTheListWins) {
    EXPECT_EQ(FirstUsableProxy({kHttp, kSocks5}).type, Type::Http);
    EXPECT_EQ(FirstUsableProxy({kSocks5, kHttp}).type, Type::Socks5);
}

TEST(QtProxyProvider, TheFirstOfTwoProxiesOfOneTypeWins) {
    const QNetworkProxy other = Open(QNetworkProxy::HttpProxy, "other.test", 81);
    ExpectProxy(FirstUsableProxy({other, kHttp}), Type::Http, "other.test", 81);
}

TEST(QtProxyProvider, ProxiesThatNeedCredentialsAreSkipped) {
    const QNetworkProxy needsBoth = WithPassword(WithUser(kHttp));
    ExpectProxy(FirstUsableProxy({needsBoth, kSocks5}), Type::Socks5, "socks.test", 1080);
}

TEST(QtProxyProvider, AUserNameAloneIsACredential) {
    ExpectProxy(FirstUsableProxy({WithUser(kHttp)}), Type::None, "", 0);
}

TEST(QtProxyProvider, APasswordAloneIsACredential) {
    ExpectProxy(FirstUsableProxy({WithPassword(kSocks5)}), Type::None, "", 0);
}

TEST(QtProxyProvider, ProxiesOfOtherTypesAreSkipped) {
    const QList<QNetworkProxy> proxies = {
        Open(QNetworkProxy::DefaultProxy, "default.test", 1),
        Open(QNetworkProxy::NoProxy, "none.test", 2),
        Open(QNetworkProxy::HttpCachingProxy, "cache.test", 3),
        Open(QNetworkProxy::FtpCachingProxy, "ftp.test", 4),
        kSocks5,
    };
    ExpectProxy(FirstUsableProxy(proxies), Type::Socks5, "socks.test", 1080);
}

TEST(QtProxyProvider, AListWithoutAUsableProxyGivesNone) {
    const QList<QNetworkProxy> proxies = {
        QNetworkProxy(QNetworkProxy::NoProxy),
        Open(QNetworkProxy::HttpCachingProxy, "cache.test", 3),
    };
    ExpectProxy(FirstUsableProxy(proxies), Type::None, "", 0);
}

TEST(QtProxyProvider, TheSystemsProxyIsUsed) {
    const ProxyEnvironment environment(
        std::vector<ProxyEnvironment::Variable>{{"http_proxy", "http://proxy.test:3128"}});
    ExpectProxy(QtProxyProvider().GetSystemProxy("http://server.test/file"), Type::Http,
                "proxy.test", 3128);
}

TEST(QtProxyProvider, TheSystemsProxyIsThatForTheUrl) {
    const ProxyEnvironment environment(std::vector<ProxyEnvironment::Variable>{
        {"http_proxy", "http://proxy.test:1"}, {"https_proxy", "http://secure.test:2"}});
    ExpectProxy(QtProxyProvider().GetSystemProxy("http://server.test/file"), Type::Http,
                "proxy.test", 1);
    ExpectProxy(QtProxyProvider().GetSystemProxy("https://server.test/file"), Type::Http,
                "secure.test", 2);
}

TEST(QtProxyProvider, ASystemProxyWithCredentialsIsNotUsed) {
    const ProxyEnvironment environment(std::vector<ProxyEnvironment::Variable>{
        {"http_proxy", "http://user:password@proxy.test:3128"}});
    ExpectProxy(QtProxyProvider().GetSystemProxy("http://server.test/file"), Type::None, "", 0);
}

TEST(QtProxyProvider, AHostThatTheSystemExemptsGetsNoProxy) {
    const ProxyEnvironment environment(std::vector<ProxyEnvironment::Variable>{
        {"http_proxy", "http://proxy.test:3128"}, {"no_proxy", "server.test"}});
    ExpectProxy(QtProxyProvider().GetSystemProxy("http://server.test/file"), Type::None, "", 0);
}

TEST(QtProxyProvider, ASystemWithoutProxiesGivesNone) {
    const ProxyEnvironment environment(std::vector<ProxyEnvironment::Variable>{});
    ExpectProxy(QtProxyProvider().GetSystemProxy("http://server.test/file"), Type::None, "", 0);
}

TEST(QtProxyProvider, AUrlThatIsNoneGivesNoProxy) {
    const ProxyEnvironment environment(std::vector<ProxyEnvironment::Variable>{});
    ExpectProxy(QtProxyProvider().GetSystemProxy(""), Type::None, "", 0);
    ExpectProxy(QtProxyProvider().GetSystemProxy("not a url"), Type::None, "", 0);
}

TEST(QtProxyProvider, IsAValueThatCopiesAndMoves) {
    EXPECT_TRUE(std::is_copy_constructible_v<QtProxyProvider>);
    EXPECT_TRUE(std::is_copy_assignable_v<QtProxyProvider>);
    EXPECT_TRUE(std::is_move_constructible_v<QtProxyProvider>);
    EXPECT_TRUE(std::is_move_assignable_v<QtProxyProvider>);
}

TEST(IProxyProvider, NumbersTheTypes) {
    EXPECT_EQ(static_cast<int>(Type::None), 0);
    EXPECT_EQ(static_cast<int>(Type::Http), 1);
    EXPECT_EQ(static_cast<int>(Type::Https), 2);
    EXPECT_EQ(static_cast<int>(Type::Socks4), 3);
    EXPECT_EQ(static_cast<int>(Type::Socks5), 4);
    EXPECT_TRUE((std::is_same_v<std::underlying_type_t<Type>, std::int32_t>));
}

TEST(IProxyProvider, KeepsThePlaceOfItsOperation) {
    EXPECT_EQ(Testing::VirtualSlot(&IProxyProvider::GetSystemProxy), 1U);
}

} // namespace Halvex::App
