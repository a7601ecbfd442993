#pragma once
// Whether an address or a host names this machine's loopback interface. Used wherever a plain
// connection, a credential or a request is allowed for this machine only.
#include <string_view>

namespace orv {

// An IP address of the loopback interface: 127.0.0.0/8, ::1, or an IPv4 loopback address
// seen through a dual-stack socket (::ffff:127.x.x.x); IPv6 may come in brackets.
bool IsLoopbackAddress(std::string_view address);

// A host (a URL's or a Host header's), with or without a port, that names the loopback
// interface: "localhost" in any letter case or a loopback address ("127.0.0.1:8006",
// "[::1]:443", "::1"). A name that only begins like one ("127.0.0.1.example.com") is not.
bool IsLoopbackHost(std::string_view host);

// Whether a secret may travel to this address: it uses the secure scheme ("https", "wss"), or
// the plain one ("http", "ws") to a loopback host. Schemes match in any letter case; a user part
// before the host ("user@") is skipped, as a client would skip it. An address without a host
// is refused.
bool IsSecureOrLoopbackURL(std::string_view url, std::string_view secure_scheme = "https",
                           std::string_view plain_scheme = "http");

}  // namespace orv
