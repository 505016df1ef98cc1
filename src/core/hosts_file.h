#pragma once

#include <string_view>

// Whether the C library's name service answers a host name from the hosts file alone. Then
// its answer is the file's, and stays what it was for as long as the files the service reads
// stay as they were; a name that goes on to a name server has to be asked there each time.
// Both readers err on the side of "no": a "yes" that the service would not bear out keeps an
// answer that may have changed, a "no" only asks again.

// The "hosts:" line of nsswitch.conf asks the hosts file ("files") first, and no action
// after it lets a found answer go on to the next source. Without such a line the service
// asks a name server first.
bool hostsFileAskedFirst(std::string_view nsswitchConf);

// The hosts file has a line with an IPv4 address in dotted decimal for `name` (its canonical
// name or an alias, in any case), the lines a lookup of IPv4 addresses takes.
bool hostsFileNamesIpv4(std::string_view hostsFile, std::string_view name);
