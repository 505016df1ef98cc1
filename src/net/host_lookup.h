#pragma once

#include <string>
#include <vector>

#include "ipv4_literal.h"

// getaddrinfo restricted to IPv4, one entry per address in the order of the answer.
// Returns 0 or the EAI_* result; errnoAfter holds errno for EAI_SYSTEM.
int lookupIpv4(const std::string& host, std::vector<Ipv4Bytes>& addresses, int& errnoAfter);
