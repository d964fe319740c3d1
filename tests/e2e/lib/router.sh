# shellcheck shell=bash
# Two subnets joined by a router, for instances that are not on one
# broadcast domain. Source after subnet.sh, in place of subnet_up:
#
#   routed_up                # LAN A $LAN_A.0/24 and LAN B $LAN_B.0/24, router at .254 on both;
#                            # host 1 at $LAN_A.1, host 2 at $LAN_B.1; installs the cleanup trap
#   routed_host_add I A|B N  # one more host I on LAN A or B at .N
#
# The router forwards between the two and, like a router set up for it,
# forwards directed broadcasts ($LAN_B.255 sent from LAN A reaches every
# host of LAN B). host_addr I gives a host's address on its LAN. All
# namespaces carry $E2E_TAG, so subnet_down removes them.

_ROUTED_N=$(($$ % 200 + 20))
LAN_A=${LAN_A:-10.232.$_ROUTED_N}
LAN_B=${LAN_B:-10.233.$_ROUTED_N}
declare -A HOST_ADDR=()
host_addr() { echo "${HOST_ADDR[$1]}"; }

_lan_prefix() { if [ "$1" = A ]; then echo "$LAN_A"; else echo "$LAN_B"; fi; }

routed_up() {
    [ "$(id -u)" -eq 0 ] || e2e_skip "the routed subnets need root"
    E2E_WORK=$(mktemp -d "/tmp/kestro-e2e.XXXXXX")
    mkdir -p "$E2E_OUT"
    trap subnet_down EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    local lan rt="${E2E_TAG}rt"
    ip netns add "$rt" || e2e_fail "ip netns add $rt"
    ip -n "$rt" link set lo up
    for lan in A B; do
        ip netns add "${E2E_TAG}l$lan" || e2e_fail "ip netns add LAN $lan"
        ip -n "${E2E_TAG}l$lan" link add br0 type bridge || e2e_fail "bridge $lan"
        ip -n "${E2E_TAG}l$lan" link set br0 up
        ip -n "${E2E_TAG}l$lan" link add "r$lan" type veth peer name "leg$lan" netns "$rt" || e2e_fail "router leg $lan"
        ip -n "${E2E_TAG}l$lan" link set "r$lan" master br0 up
        ip -n "$rt" addr add "$(_lan_prefix "$lan").254/24" brd + dev "leg$lan"
        ip -n "$rt" link set "leg$lan" up
    done
    ip netns exec "$rt" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.bc_forwarding=1 \
        net.ipv4.conf.legA.bc_forwarding=1 net.ipv4.conf.legB.bc_forwarding=1 || e2e_fail "router sysctl"
    routed_host_add 1 A 1
    routed_host_add 2 B 1
    e2e_log "LAN A $LAN_A.0/24 and LAN B $LAN_B.0/24 joined by a router (namespaces ${E2E_TAG}*)"
}

routed_host_add() {
    local i=$1 lan=$2 n=$3 ns prefix
    ns=$(host_ns "$i")
    prefix=$(_lan_prefix "$lan")
    ip netns add "$ns" || e2e_fail "ip netns add $ns"
    ip -n "${E2E_TAG}l$lan" link add "v$i" type veth peer name eth0 netns "$ns" || e2e_fail "veth $i"
    ip -n "${E2E_TAG}l$lan" link set "v$i" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$prefix.$n/24" brd + dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via "$prefix.254"
    HOST_ADDR[$i]=$prefix.$n
}
