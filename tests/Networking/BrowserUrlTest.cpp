#include "Networking/BrowserUrl.h"

#include <gtest/gtest.h>

namespace Halvex::Networking {
namespace {

TEST(BrowserUrl, LeavesAPlainAddressAlone) {
    EXPECT_EQ(BrowserUrl("http://host:80/a/b.bin?c=d&e=f+g"), "http://host:80/a/b.bin?c=d&e=f+g");
}

TEST(BrowserUrl, EncodesBlanksAndBytesBeyondAscii) {
    EXPECT_EQ(BrowserUrl("http://host/a b/\xc3\xa4"), "http://host/a%20b/%C3%A4");
}

TEST(BrowserUrl, EncodesWhatMayNotStandInAnAddress) {
    EXPECT_EQ(BrowserUrl("http://host/\"<>\\^`{|}\x7f"),
              "http://host/%22%3C%3E%5C%5E%60%7B%7C%7D%7F");
}

TEST(BrowserUrl, EncodesAPercentThatBeginsNoEscape) {
    EXPECT_EQ(BrowserUrl("http://host/100%/%zz/%2"), "http://host/100%25/%25zz/%252");
}

TEST(BrowserUrl, KeepsEscapes) {
    EXPECT_EQ(BrowserUrl("http://host/%20%aF"), "http://host/%20%aF");
}

TEST(BrowserUrl, LeavesTheFragmentOut) {
    EXPECT_EQ(BrowserUrl("http://host/a?b#c%"), "http://host/a?b");
    EXPECT_EQ(BrowserUrl("http://host#c"), "http://host");
}

TEST(BrowserUrl, LeavesTheHostAlone) {
    EXPECT_EQ(BrowserUrl("http://user:p%40w@host"), "http://user:p%40w@host");
}

TEST(BrowserUrl, EncodesUserNameAndPassword) {
    EXPECT_EQ(BrowserUrl("http://a b:p%w\xC3\xA4@host/"), "http://a%20b:p%25w%C3%A4@host/");
}

TEST(BrowserUrl, TakesOnlyTheLastAtForTheEndOfThePassword) {
    EXPECT_EQ(BrowserUrl("http://user:a@b:c@host/d@e"), "http://user:a%40b:c@host/d@e");
    EXPECT_EQ(BrowserUrl("http://@@host/"), "http://%40@host/");
}

TEST(SchemeOf, IsInLowerCase) {
    EXPECT_EQ(SchemeOf("HTTPS://Host/"), "https");
}

TEST(OriginOf, IsSchemeHostAndPort) {
    EXPECT_EQ(OriginOf("HTTP://user:secret@Host:8080/Path?a@b"), "http://host:8080");
    EXPECT_EQ(OriginOf("https://host?query"), "https://host");
}

TEST(BrowserUrl, GivesAHostOutsideAsciiItsDnsForm) {
    EXPECT_EQ(BrowserUrl("http://user@b\xC3\xBC"
                         "cher.example:80/\xC3\xA4"),
              "http://user@xn--bcher-kva.example:80/%C3%A4");
}

TEST(BrowserUrl, EncodesARelativeAddressFromItsBegin) {
    EXPECT_EQ(BrowserUrl("a b?c=http://d/e f"), "a%20b?c=http://d/e%20f");
}

TEST(ResolvedUrl, LeadsWhereABrowserGoes) {
    const std::string base = "http://host:8080/a/b?c";
    EXPECT_EQ(ResolvedUrl(base, "d e"), "http://host:8080/a/d%20e");
    EXPECT_EQ(ResolvedUrl(base, "/d"), "http://host:8080/d");
    EXPECT_EQ(ResolvedUrl(base, "//other/d"), "http://other/d");
    EXPECT_EQ(ResolvedUrl(base, "https://other/d"), "https://other/d");
    EXPECT_EQ(ResolvedUrl(base, "ftp://other/d"), "ftp://other/d");
}

TEST(ResolvedUrl, WritesOneServerInOneWay) {
    const std::string base = "http://host/";
    for (const char* same : {"http://HOST/a", "http://host:80/a", "http://host:080/a",
                             "http://%68ost/a", "http://host:/a"})
        EXPECT_EQ(OriginOf(ResolvedUrl(base, same)), "http://host") << same;
}

} // namespace
} // namespace Halvex::Networking
