#include "support/TestAuthority.h"

namespace Halvex::Testing::TestAuthority {

namespace {

// Made once, with `openssl ca` and its -startdate and -enddate. The keys are on the curve P-256,
// which keeps handshakes cheap; the authority's own is lost.

constexpr const char* kAuthority =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBeDCCAR6gAwIBAgIUZAyK2wBiUfJJDGSrTr0GywrIPnIwCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwOVGVzdCBhdXRob3JpdHkwIBcNMDAwMTAxMDAwMDAwWhgPMjEw\n"
    "MDAxMDEwMDAwMDBaMBkxFzAVBgNVBAMMDlRlc3QgYXV0aG9yaXR5MFkwEwYHKoZI\n"
    "zj0CAQYIKoZIzj0DAQcDQgAEsTjU2WZSc6jN2s9hSyvh54B9FinqEi2k2FnUVzjg\n"
    "4Q6++jDTUStNeJsi0e9q6M0qjb6ZnQ1ppVu+s1ydqVT8FKNCMEAwDwYDVR0TAQH/\n"
    "BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAgQwHQYDVR0OBBYEFD8zVb8KFBiYZxpM0z1Q\n"
    "gzDmC646MAoGCCqGSM49BAMCA0gAMEUCIQCBO4RU7444BddPOZqRnLdYgijXZvKv\n"
    "7uwYQsWEqY0zQwIgUuNn0GhLxSh1vH5OT4ShJTzASD/m+elk1D2qmM21rJA=\n"
    "-----END CERTIFICATE-----\n";

constexpr const char* kForLoopback =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBjjCCATWgAwIBAgIUSz7df5l/7E3pk3b8yjtwWhzQ08kwCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwOVGVzdCBhdXRob3JpdHkwIBcNMDAwMTAxMDAwMDAwWhgPMjEw\n"
    "MDAxMDEwMDAwMDBaMBQxEjAQBgNVBAMMCTEyNy4wLjAuMTBZMBMGByqGSM49AgEG\n"
    "CCqGSM49AwEHA0IABH6L+6L2B67DIAUf73B4T++YCvzzEgrHB3+7GjHnh7axUR0/\n"
    "cbC+Cn7hd3sozComH0hAaaa61tkbbtSLgHD51LWjXjBcMBoGA1UdEQQTMBGHBH8A\n"
    "AAGCCWxvY2FsaG9zdDAdBgNVHQ4EFgQU7QQfVCGW//JjYlx6kNP6tEVOAGYwHwYD\n"
    "VR0jBBgwFoAUPzNVvwoUGJhnGkzTPVCDMOYLrjowCgYIKoZIzj0EAwIDRwAwRAIg\n"
    "YF5DxtFEHrqJCVDUrdKI2x3Xn2sPtoCIHmKEgGlM8toCIBXaLZSdbpK43lsvcIqA\n"
    "rmlaSP+yoSm5NfJi1bpQNqVz\n"
    "-----END CERTIFICATE-----\n";

constexpr const char* kForAnotherHost =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkjCCATegAwIBAgIUJ1NnGEym6t0A+s1rb303DOg+9+EwCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwOVGVzdCBhdXRob3JpdHkwIBcNMDAwMTAxMDAwMDAwWhgPMjEw\n"
    "MDAxMDEwMDAwMDBaMBgxFjAUBgNVBAMMDW90aGVyLmV4YW1wbGUwWTATBgcqhkjO\n"
    "PQIBBggqhkjOPQMBBwNCAAR+i/ui9geuwyAFH+9weE/vmAr88xIKxwd/uxox54e2\n"
    "sVEdP3Gwvgp+4Xd7KMwqJh9IQGmmutbZG27Ui4Bw+dS1o1wwWjAYBgNVHREEETAP\n"
    "gg1vdGhlci5leGFtcGxlMB0GA1UdDgQWBBTtBB9UIZb/8mNiXHqQ0/q0RU4AZjAf\n"
    "BgNVHSMEGDAWgBQ/M1W/ChQYmGcaTNM9UIMw5guuOjAKBggqhkjOPQQDAgNJADBG\n"
    "AiEAgMZE8WpdOuDt1Ycm+QTvN7jwdPv56/8caZ7Tx8rRiYYCIQD7yYQAIVpJ0TOZ\n"
    "9F24+/XnbrBVlMfYUoPF7t7SX1xo7Q==\n"
    "-----END CERTIFICATE-----\n";

constexpr const char* kExpired =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBjTCCATOgAwIBAgIUeq+8SX3gcN/pfdq2skeiJV95EZYwCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwOVGVzdCBhdXRob3JpdHkwHhcNMDAwMTAxMDAwMDAwWhcNMDEw\n"
    "MTAxMDAwMDAwWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggq\n"
    "hkjOPQMBBwNCAAR+i/ui9geuwyAFH+9weE/vmAr88xIKxwd/uxox54e2sVEdP3Gw\n"
    "vgp+4Xd7KMwqJh9IQGmmutbZG27Ui4Bw+dS1o14wXDAaBgNVHREEEzARhwR/AAAB\n"
    "gglsb2NhbGhvc3QwHQYDVR0OBBYEFO0EH1Qhlv/yY2JcepDT+rRFTgBmMB8GA1Ud\n"
    "IwQYMBaAFD8zVb8KFBiYZxpM0z1QgzDmC646MAoGCCqGSM49BAMCA0gAMEUCIQCh\n"
    "GoBhvn+ALkpKKDB3Rmc6i3wRqYTOo7hhB5hB6150/wIgefEiwnunIMGeMSJCOggZ\n"
    "uuYrJH7c5P8znRYD+TEm3fU=\n"
    "-----END CERTIFICATE-----\n";

constexpr const char* kSelfSigned =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBaTCCAQ+gAwIBAgIUbEuhxK6ufJa5FV8qIDgXrBgE+KwwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTAwMDEwMTAwMDAwMFoYDzIxMDAwMTAx\n"
    "MDAwMDAwWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAAR+i/ui9geuwyAFH+9weE/vmAr88xIKxwd/uxox54e2sVEdP3Gwvgp+\n"
    "4Xd7KMwqJh9IQGmmutbZG27Ui4Bw+dS1oz0wOzAaBgNVHREEEzARhwR/AAABggls\n"
    "b2NhbGhvc3QwHQYDVR0OBBYEFO0EH1Qhlv/yY2JcepDT+rRFTgBmMAoGCCqGSM49\n"
    "BAMCA0gAMEUCIG1K7P0pRL44wiUPfPpv/bQ1xYAr40NBWu74m1n5o689AiEA9RFI\n"
    "TgRfHjMomtUyc13+1EfyxWNRV5qGUVT9m+6kMwA=\n"
    "-----END CERTIFICATE-----\n";

/// Of all the servers.
constexpr const char* kPrivateKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgehaspfIjDR9R6k96\n"
    "sbQuYC7I4pB8SOquZl6Ovfa/QgehRANCAAR+i/ui9geuwyAFH+9weE/vmAr88xIK\n"
    "xwd/uxox54e2sVEdP3Gwvgp+4Xd7KMwqJh9IQGmmutbZG27Ui4Bw+dS1\n"
    "-----END PRIVATE KEY-----\n";

} // namespace

std::string Certificate() {
    return kAuthority;
}

ServerCertificate ForLoopback() {
    return {kForLoopback, kPrivateKey};
}

ServerCertificate ForAnotherHost() {
    return {kForAnotherHost, kPrivateKey};
}

ServerCertificate Expired() {
    return {kExpired, kPrivateKey};
}

ServerCertificate SelfSigned() {
    return {kSelfSigned, kPrivateKey};
}

} // namespace Halvex::Testing::TestAuthority
