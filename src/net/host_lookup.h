#pragma once

#include <string>
#include <vector>

#include "ipv4_literal.h"

// The name service's IPv4 answer for host, one entry per address, in the order the service
// gives them (hosts file lines, then DNS records as they came): the first is the one the
// user means. Not getaddrinfo, which re-sorts the answer by its own address rules.
// Returns 0 or an EAI_* result (EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_SYSTEM with
// errno in errnoAfter). Safe to call from any thread.
int lookupIpv4(const std::string& host, std::vector<Ipv4Bytes>& addresses, int& errnoAfter);
