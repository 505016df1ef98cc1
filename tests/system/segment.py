"""A private network segment made of network namespaces on one bridge (or several LANs, each
a bridge of its own).

Every host is a network namespace with one veth link into each bridge it sits on; a bridge has
no address and no uplink, so nothing sent inside can reach the machine's own interfaces, and
forwarding is left as it is. Each host gets its own /etc/hosts, resolv.conf, nsswitch.conf and
host.conf (ip netns exec mounts them from /etc/netns/<name>/), so the program's own host-name
lookup is answered from the file, or by a name server the test plays on the host's loopback,
and no query ever goes to a real name server.

All names carry the owning process id, so that runs at the same time don't collide and a later
run can remove what a killed run left behind.
"""

import ipaddress
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                                "ui", "tests"))
import x_session  # noqa: E402

# The benchmark range is reserved for tests like this one and is routed nowhere real. LAN k
# of a segment is the k-th /24 from here on.
SUBNET = ipaddress.ip_network("198.18.7.0/24")


def lan_subnet(lan):
    return ipaddress.ip_network((int(SUBNET.network_address) + (lan << 8), SUBNET.prefixlen))
PREFIX = "ucsys"
NETNS_ETC = "/etc/netns"


def bridge_name(owner, lan=0):
    return f"{PREFIX}b{owner}" + (f"x{lan}" if lan else "")


def outer_link_name(owner, index, lan=0):
    # At most 15 characters for any pid (7 digits) and up to 100 hosts on the first LAN, 10 on
    # the others.
    return f"{PREFIX}{owner}h{index}" if lan == 0 else f"ucx{owner}k{lan}h{index}"


def _owned_link(owner, link):
    owner = str(owner)
    return bool(re.fullmatch(rf"{PREFIX}b{owner}(x\d+)?", link) or
                re.fullmatch(rf"{PREFIX}{owner}h\d+", link) or
                re.fullmatch(rf"ucx{owner}k\d+h\d+", link))


class SegmentUnavailable(Exception):
    """Namespaces can't be made here (not root, or no netns support)."""


def _run(*args, check=True):
    result = subprocess.run(args, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {result.stderr.strip()}")
    return result


def namespace_names():
    out = _run("ip", "netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _link_names():
    out = _run("ip", "-o", "link", "show", check=False).stdout
    names = []
    for line in out.splitlines():
        m = re.match(r"\d+: ([^:@]+)", line)
        if m:
            names.append(m.group(1))
    return names


def remove_owned_by(owner):
    """Removes every namespace, link and netns folder of the run `owner`; safe to repeat."""
    tag = f"{PREFIX}{owner}"
    for ns in namespace_names():
        if ns.startswith(tag + "-"):
            for pid in _run("ip", "netns", "pids", ns, check=False).stdout.split():
                try:
                    os.kill(int(pid), 9)
                except (ProcessLookupError, ValueError):
                    pass
            _run("ip", "netns", "delete", ns, check=False)
    for link in _link_names():
        if _owned_link(owner, link):
            _run("ip", "link", "delete", link, check=False)
    if os.path.isdir(NETNS_ETC):
        for entry in os.listdir(NETNS_ETC):
            if entry.startswith(tag + "-"):
                shutil.rmtree(os.path.join(NETNS_ETC, entry), ignore_errors=True)
        try:
            os.rmdir(NETNS_ETC)
        except OSError:
            pass  # someone else's namespaces still use it


def remove_stale():
    """Removes what runs that no longer exist left behind (killed before they could clean up)."""
    owners = set()
    for ns in namespace_names():
        m = re.fullmatch(rf"{PREFIX}(\d+)-.*", ns)
        if m:
            owners.add(int(m.group(1)))
    for link in _link_names():
        m = (re.fullmatch(rf"{PREFIX}b(\d+)(x\d+)?", link) or
             re.fullmatch(rf"{PREFIX}(\d+)h\d+", link) or re.fullmatch(rf"ucx(\d+)k\d+h\d+", link))
        if m:
            owners.add(int(m.group(1)))
    for owner in owners:
        if owner != os.getpid() and not x_session.pid_alive(owner):
            remove_owned_by(owner)


def check_available():
    """Raises SegmentUnavailable with the reason when this process can't build a segment."""
    if os.geteuid() != 0:
        raise SegmentUnavailable("needs root to create network namespaces (running as uid %d)"
                                 % os.geteuid())
    if shutil.which("ip") is None:
        raise SegmentUnavailable("the ip tool (iproute2) is not installed")
    probe = f"{PREFIX}{os.getpid()}-probe"
    result = _run("ip", "netns", "add", probe, check=False)
    if result.returncode != 0:
        raise SegmentUnavailable("ip netns add failed: " + result.stderr.strip())
    _run("ip", "netns", "delete", probe, check=False)
    result = _run("ip", "link", "add", bridge_name(os.getpid()), "type", "bridge", check=False)
    if result.returncode != 0:
        raise SegmentUnavailable("cannot create a bridge: " + result.stderr.strip())
    _run("ip", "link", "delete", bridge_name(os.getpid()), check=False)


class Host:
    def __init__(self, index, netns, addresses, hostname, lans):
        self.index = index
        self.netns = netns
        self.addresses = addresses  # one per LAN the host sits on, eth0 first
        self.address = addresses[0]
        self.hostname = hostname
        self.lans = lans

    def command(self, argv):
        """argv run inside this host, with the host's own name (a UTS namespace of its own)."""
        return ["ip", "netns", "exec", self.netns, "unshare", "--uts", "sh", "-c",
                'hostname "$0" && exec "$@"', self.hostname] + list(argv)

    def run(self, argv, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.netns] + list(argv), **kwargs)

    def __repr__(self):
        return f"Host({self.hostname} {self.address})"


def default_hosts_file(host):
    return f"127.0.0.1\tlocalhost\n{host.address}\t{host.hostname}\n"


class Segment:
    """count hosts on one bridge; use as a context manager so that it always goes away.

    lans: for each host the LANs it sits on (default: all on LAN 0); host i has address .i+1
    on each, its links are eth0, eth1, ... in that order.
    broadcast_route: give the limited broadcast a route of its own on eth0, as a LAN with a
    gateway has one; without it the hosts have routes to their own subnets only.
    hosts_file: host -> the text of its /etc/hosts.
    resolv_options: when given, the name service asks a name server on the host's own
    loopback after the hosts file (the test plays it, or nothing answers), with these options.
    """

    def __init__(self, count, owner=None, lans=None, broadcast_route=True,
                 hosts_file=default_hosts_file, resolv_options=None):
        if count < 1 or count > 100:
            raise ValueError("host count out of range")
        self.owner = owner if owner is not None else os.getpid()
        self.lans = lans if lans is not None else [[0]] * count
        if len(self.lans) != count or any(not l for l in self.lans):
            raise ValueError("every host needs its LANs")
        self.lan_count = max(max(l) for l in self.lans) + 1
        if self.lan_count > 1 and count > 10:
            raise ValueError("several LANs hold at most 10 hosts")
        self.broadcast_route = broadcast_route
        self.hosts_file = hosts_file
        self.resolv_options = resolv_options
        self.bridge = bridge_name(self.owner)
        self.bridges = [bridge_name(self.owner, lan) for lan in range(self.lan_count)]
        self.hosts = []
        for i in range(count):
            letter = chr(ord("a") + i) if count <= 26 else f"{i + 1:02d}"
            addresses = [str(list(lan_subnet(lan).hosts())[i]) for lan in self.lans[i]]
            self.hosts.append(Host(i, f"{PREFIX}{self.owner}-{letter}", addresses,
                                   f"udpchat-{letter}", self.lans[i]))

    def __enter__(self):
        try:
            self.create()
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()
        return False

    def create(self):
        for bridge in self.bridges:
            _run("ip", "link", "add", bridge, "type", "bridge")
            # A bridge without an uplink only needs to pass frames between its own ports at
            # once.
            _run("ip", "link", "set", bridge, "type", "bridge", "stp_state", "0",
                 "forward_delay", "0")
            self._quiet_ipv6(bridge)
            _run("ip", "link", "set", bridge, "up")
        for host in self.hosts:
            self._create_host(host)

    @staticmethod
    def _quiet_ipv6(link, netns=None):
        # Keeps router solicitations and the like off the segment; only our datagrams cross it.
        path = f"/proc/sys/net/ipv6/conf/{link}/disable_ipv6"
        if netns is None:
            if os.path.exists(path):
                with open(path, "w") as f:
                    f.write("1")
        else:
            _run("ip", "netns", "exec", netns, "sh", "-c",
                 f"[ -e {path} ] && echo 1 > {path} || true", check=False)

    def _create_host(self, host):
        etc = os.path.join(NETNS_ETC, host.netns)
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write(self.hosts_file(host))
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            # Only ever the host's own loopback: a lookup that gets past the hosts file fails
            # locally, or meets the name server the test plays there.
            f.write("nameserver 127.0.0.1\noptions " +
                    (self.resolv_options or "timeout:1 attempts:1") + "\n")
        with open(os.path.join(etc, "nsswitch.conf"), "w") as f:
            hosts = "files dns" if self.resolv_options else "files"
            f.write(f"passwd: files\ngroup: files\nhosts: {hosts}\nnetworks: files\n")
        with open(os.path.join(etc, "host.conf"), "w") as f:
            f.write("multi on\n")  # every line of a name in the hosts file, not only its first

        _run("ip", "netns", "add", host.netns)

        def inside(*args):
            _run("ip", "netns", "exec", host.netns, *args)

        self._quiet_ipv6("lo", host.netns)
        inside("ip", "link", "set", "lo", "up")
        for n, (lan, address) in enumerate(zip(host.lans, host.addresses)):
            inner = f"eth{n}"
            outer = outer_link_name(self.owner, host.index, lan)
            _run("ip", "link", "add", outer, "type", "veth", "peer", "name", inner, "netns",
                 host.netns)
            self._quiet_ipv6(outer)
            _run("ip", "link", "set", outer, "master", self.bridges[lan])
            _run("ip", "link", "set", outer, "up")
            self._quiet_ipv6(inner, host.netns)
            inside("ip", "addr", "add", f"{address}/{SUBNET.prefixlen}", "brd", "+",
                   "dev", inner)
            inside("ip", "link", "set", inner, "up")
        if self.broadcast_route:
            # The limited broadcast needs a route of its own; with no default route there is
            # nowhere else for anything to go.
            inside("ip", "route", "add", "255.255.255.255/32", "dev", "eth0")

    def remove(self):
        remove_owned_by(self.owner)
