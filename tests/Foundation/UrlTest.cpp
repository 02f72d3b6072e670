#include "Foundation/Url.h"

#include <gtest/gtest.h>

#include <string>

namespace Halvex::Networking {
namespace {

TEST(Url, AcceptsHttpAndHttpsWithAHost) {
    EXPECT_TRUE(Url("http://example.org").isValid());
    EXPECT_TRUE(Url("HTTPS://example.org:8443/a?b#c").isValid());
}

TEST(Url, RefusesTheEmptyText) {
    EXPECT_FALSE(Url().isValid());
    EXPECT_FALSE(Url("").isValid());
}

TEST(Url, RefusesOtherSchemes) {
    EXPECT_FALSE(Url("ftp://example.org/").isValid());
    EXPECT_FALSE(Url("file:///etc/hostname").isValid());
    EXPECT_FALSE(Url("httpx://example.org/").isValid());
    EXPECT_FALSE(Url("htt://example.org/").isValid());
    EXPECT_FALSE(Url(" http://example.org/").isValid());
}

TEST(Url, RefusesATextWithoutAScheme) {
    EXPECT_FALSE(Url("example.org/a").isValid());
    EXPECT_FALSE(Url("//example.org/a").isValid());
    EXPECT_FALSE(Url("://example.org/a").isValid());
    EXPECT_FALSE(Url("http:/example.org/a").isValid());
}

TEST(Url, RefusesAMissingHost) {
    EXPECT_FALSE(Url("http://").isValid());
    EXPECT_FALSE(Url("http:///a").isValid());
    EXPECT_FALSE(Url("http://:80/a").isValid());
    EXPECT_FALSE(Url("http://?a").isValid());
    EXPECT_FALSE(Url("http://#a").isValid());
    EXPECT_FALSE(Url("http://user@/a").isValid());
}

TEST(Url, EndsTheHostAtAPathAQueryOrAFragment) {
    EXPECT_TRUE(Url("http://example.org/:b").isValid());
    EXPECT_TRUE(Url("http://example.org?:b").isValid());
    EXPECT_TRUE(Url("http://example.org#:b").isValid());
}

TEST(Url, RefusesWhatNoHostContains) {
    for (const char character : std::string(" \"<>\\^`{|}"))
        EXPECT_FALSE(Url(std::string("http://exa") + character + "mple.org/").isValid())
            << character;
}

TEST(Url, AcceptsANameAndAPasswordBeforeTheHost) {
    EXPECT_TRUE(Url("http://user:secret@example.org:80/").isValid());
    EXPECT_TRUE(Url("http://user:a@b:c@example.org/").isValid());
}

TEST(Url, AcceptsPortsUpTo65535) {
    EXPECT_TRUE(Url("http://example.org:0/").isValid());
    EXPECT_TRUE(Url("http://example.org:65535/").isValid());
    EXPECT_FALSE(Url("http://example.org:65536/").isValid());
    EXPECT_FALSE(Url("http://example.org:99999999999999999999/").isValid());
}

TEST(Url, AcceptsAnEmptyPortAsTheSchemesOwn) {
    EXPECT_TRUE(Url("http://example.org:/a").isValid());
}

TEST(Url, RefusesAPortThatIsNoNumber) {
    EXPECT_FALSE(Url("http://example.org:http/").isValid());
    EXPECT_FALSE(Url("http://example.org:-1/").isValid());
    EXPECT_FALSE(Url("http://example.org:80:80/").isValid());
}

TEST(Url, AcceptsABracketedAddress) {
    EXPECT_TRUE(Url("http://[::1]").isValid());
    EXPECT_TRUE(Url("http://[::1]:8080/a").isValid());
}

TEST(Url, RefusesABrokenBracketedAddress) {
    EXPECT_FALSE(Url("http://[::1/a").isValid());
    EXPECT_FALSE(Url("http://[]/a").isValid());
    EXPECT_FALSE(Url("http://[::1]8080/a").isValid());
    EXPECT_FALSE(Url("http://[::1]:x/a").isValid());
    EXPECT_FALSE(Url("http://::1]/a").isValid());
    EXPECT_FALSE(Url("http://[::\xff"
                     "1]:80/")
                     .isValid());
}

TEST(Url, AcceptsBlanksAndOtherBytesThatMustBeEncodedBehindTheHost) {
    EXPECT_TRUE(Url("http://example.org/a b/\xc3\xa4?c d#\"<>").isValid());
    EXPECT_TRUE(Url("http://example.org/100%").isValid());
}

TEST(Url, RefusesControlCharactersAnywhere) {
    EXPECT_FALSE(Url("http://example.org/a\nb").isValid());
    EXPECT_FALSE(Url("http://example.org/a\r").isValid());
    EXPECT_FALSE(Url("http://example.org/a\tb").isValid());
    EXPECT_FALSE(Url("http://example.org/\x7f").isValid());
    EXPECT_FALSE(Url("http://example.org/\x1f").isValid());
    EXPECT_FALSE(Url("\x01http://example.org/").isValid());
    EXPECT_FALSE(Url(std::string("http://example.org/a\0b", 22)).isValid());
}

TEST(Url, KeepsItsTextToTheLetter) {
    EXPECT_EQ(Url("HTTP://Example.ORG:80/a b/../%7e?x#y").toString(),
              "HTTP://Example.ORG:80/a b/../%7e?x#y");
    EXPECT_EQ(Url("no address").toString(), "no address");
    EXPECT_EQ(Url().toString(), "");
}

} // namespace
} // namespace Halvex::Networking
