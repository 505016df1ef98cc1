"""A private network segment made of network namespaces on one bridge.

Every host is a network namespace with one veth link into a bridge that has no address and no
uplink, so nothing sent inside can reach the machine's own interfaces, and forwarding is left as
it is. Each host gets its own /etc/hosts, resolv.conf and nsswitch.conf (ip netns exec mounts
them from /etc/netns/<name>/), so the program's own host-name lookup is answered from the file
and no query ever goes to a real name server.

All names carry the owning process id, so that runs at the same time don't collide and a later
run can remove what a killed run left behind.
"""

import ipaddress
import os
import re
import shutil
import subprocess

# The benchmark range is reserved for tests like this one and is routed nowhere real.
SUBNET = ipaddress.ip_network("198.18.7.0/24")
PREFIX = "ucsys"
NETNS_ETC = "/etc/netns"


def bridge_name(owner):
    return f"{PREFIX}b{owner}"


def outer_link_name(owner, index):
    # At most 15 characters for any pid (7 digits) and up to 100 hosts.
    return f"{PREFIX}{owner}h{index}"


class SegmentUnavailable(Exception):
    """Namespaces can't be made here (not root, or no netns support)."""


def _run(*args, check=True):
    result = subprocess.run(args, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {result.stderr.strip()}")
    return result


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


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
        if link == bridge_name(owner) or re.fullmatch(rf"{PREFIX}{owner}h\d+", link):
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
        m = re.fullmatch(rf"{PREFIX}b(\d+)", link) or re.fullmatch(rf"{PREFIX}(\d+)h\d+", link)
        if m:
            owners.add(int(m.group(1)))
    for owner in owners:
        if owner != os.getpid() and not _pid_alive(owner):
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
    def __init__(self, index, netns, address, hostname):
        self.index = index
        self.netns = netns
        self.address = address
        self.hostname = hostname

    def command(self, argv):
        """argv run inside this host, with the host's own name (a UTS namespace of its own)."""
        return ["ip", "netns", "exec", self.netns, "unshare", "--uts", "sh", "-c",
                'hostname "$0" && exec "$@"', self.hostname] + list(argv)

    def run(self, argv, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.netns] + list(argv), **kwargs)

    def __repr__(self):
        return f"Host({self.hostname} {self.address})"


class Segment:
    """count hosts on one bridge; use as a context manager so that it always goes away."""

    def __init__(self, count, owner=None):
        if count < 1 or count > 100:
            raise ValueError("host count out of range")
        self.owner = owner if owner is not None else os.getpid()
        self.bridge = bridge_name(self.owner)
        self.hosts = []
        hosts = list(SUBNET.hosts())
        for i in range(count):
            letter = chr(ord("a") + i) if count <= 26 else f"{i + 1:02d}"
            self.hosts.append(Host(i, f"{PREFIX}{self.owner}-{letter}", str(hosts[i]),
                                   f"udpchat-{letter}"))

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
        _run("ip", "link", "add", self.bridge, "type", "bridge")
        # A bridge without an uplink only needs to pass frames between its own ports at once.
        _run("ip", "link", "set", self.bridge, "type", "bridge", "stp_state", "0",
             "forward_delay", "0")
        self._quiet_ipv6(self.bridge)
        _run("ip", "link", "set", self.bridge, "up")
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
            f.write(f"127.0.0.1\tlocalhost\n{host.address}\t{host.hostname}\n")
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            # Nothing listens there: a lookup that gets past the hosts file fails locally.
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        with open(os.path.join(etc, "nsswitch.conf"), "w") as f:
            f.write("passwd: files\ngroup: files\nhosts: files\nnetworks: files\n")

        _run("ip", "netns", "add", host.netns)
        outer = outer_link_name(self.owner, host.index)
        _run("ip", "link", "add", outer, "type", "veth", "peer", "name", "eth0", "netns",
             host.netns)
        self._quiet_ipv6(outer)
        _run("ip", "link", "set", outer, "master", self.bridge)
        _run("ip", "link", "set", outer, "up")

        def inside(*args):
            _run("ip", "netns", "exec", host.netns, *args)

        self._quiet_ipv6("eth0", host.netns)
        self._quiet_ipv6("lo", host.netns)
        inside("ip", "link", "set", "lo", "up")
        inside("ip", "addr", "add", f"{host.address}/{SUBNET.prefixlen}", "brd", "+",
               "dev", "eth0")
        inside("ip", "link", "set", "eth0", "up")
        # The limited broadcast needs a route of its own; with no default route there is
        # nowhere else for anything to go.
        inside("ip", "route", "add", "255.255.255.255/32", "dev", "eth0")

    def remove(self):
        remove_owned_by(self.owner)
