// The one table of proxy texts: what the settings' check, the parser and the Windows backends
// must all accept (and read as the same server) or all refuse.
#pragma once

namespace qx::testing {

struct ProxyTextCase {
  const char* text;
  // Null: refused everywhere. Else the proxy as the backends name it and its credentials.
  const char* hostPort;
  const char* user;
  const char* password;
};

inline constexpr ProxyTextCase kProxyTextCases[] = {
    {"http://proxy.corp:8080", "proxy.corp:8080", "", ""},
    {"HTTP://10.0.0.1:3128/", "10.0.0.1:3128", "", ""},
    {"http://[::1]:8080", "[::1]:8080", "", ""},
    {"http://[fe80::1:2]:3128", "[fe80::1:2]:3128", "", ""},
    {"http://proxy_1.corp-2:1", "proxy_1.corp-2:1", "", ""},
    {"http://proxy.corp:65535", "proxy.corp:65535", "", ""},
    {"http://user:pw@proxy.corp:3128", "proxy.corp:3128", "user", "pw"},
    {"http://alice@proxy.corp:3128", "proxy.corp:3128", "alice", ""},
    {"http://dom%5Cuser:p%40ss%3Aw%25rd@proxy:3128", "proxy:3128", "dom\\user", "p@ss:w%rd"},
    {"http://user:p@ss@proxy:3128", "proxy:3128", "user", "p@ss"},
    {"http://user:@proxy:3128", "proxy:3128", "user", ""},
    // An unbracketed IPv6 address: its last ':' cannot be told from the port's.
    {"http://::1:8080", nullptr, nullptr, nullptr},
    {"http://fe80::1:3128", nullptr, nullptr, nullptr},
    {"proxy.corp:8080", nullptr, nullptr, nullptr},
    {"https://proxy.corp:8080", nullptr, nullptr, nullptr},
    {"socks5://proxy.corp:1080", nullptr, nullptr, nullptr},
    {"http://proxy.corp", nullptr, nullptr, nullptr},
    {"http://proxy.corp:", nullptr, nullptr, nullptr},
    {"http://:8080", nullptr, nullptr, nullptr},
    {"http://proxy.corp:0", nullptr, nullptr, nullptr},
    {"http://proxy.corp:65536", nullptr, nullptr, nullptr},
    {"http://proxy.corp:80a", nullptr, nullptr, nullptr},
    {"http://proxy.corp:8080/path", nullptr, nullptr, nullptr},
    {"http://a;b:8080", nullptr, nullptr, nullptr},
    {"http://a b:8080", nullptr, nullptr, nullptr},
    {"http://[::1]x:8080", nullptr, nullptr, nullptr},
    {"http://[proxy.corp]:8080", nullptr, nullptr, nullptr},
    {"http://[]:8080", nullptr, nullptr, nullptr},
    {"http://proxy:3128\r\nX: y", nullptr, nullptr, nullptr},
    {"http://@proxy:3128", nullptr, nullptr, nullptr},
    {"http://:pw@proxy:3128", nullptr, nullptr, nullptr},
    {"http://us er:pw@proxy:3128", nullptr, nullptr, nullptr},
    {"http://user:p%0d%0aX:@proxy:3128", nullptr, nullptr, nullptr},
    {"http://user:p%4@proxy:3128", nullptr, nullptr, nullptr},
    {"http://user:p%zz@proxy:3128", nullptr, nullptr, nullptr},
    {"", nullptr, nullptr, nullptr},
};

}  // namespace qx::testing
