# shellcheck shell=bash
# Files between Kestro computers in end-to-end tests and the bench: files
# made on the fly, their hashes, a Kestro that takes files, pins marked
# verified. Source after subnet.sh and link.sh.
#
#   random_file FILE MB                    MB mebibytes of random bytes
#   random_tree DIR COUNT MIN MAX          COUNT files of MIN..MAX bytes (random sizes) in 16 subfolders
#   tree_listing DIR                       every entry below DIR: "f SHA256  ./path", "d ./path" or "other ./path", sorted
#   same_tree A B                          both hold the same entries, byte for byte (says what differs)
#   kestro_transfer_prepare I DOWNLOADS [ACCEPTVERIFIED [NAME]]
#                                          kestro_link_prepare, then downloads= and acceptverified=
#   pin_verified FOLDER NAME HEX           a pins file in the link FOLDER: NAME's key HEX, verified
#   klink_fingerprint_of FOLDER            klink's certificate SHA-256 in FOLDER (made when missing)
#   klink_receiver I OUT ARGS...           klink receive-files in host I in the background (pid in BG_PID)
#   klink_accepting_receiver OUT DIR       klink "host1" in host 1 taking every offer into DIR (pid in RECV_PID)
#   throttle I RATE                        host I sends at RATE at most (tc: "80mbit")
#   part_bytes DIR                         bytes in ".part" files below DIR
#   rx_bytes I                             bytes received on host I's eth0 so far

random_file() {
    head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$1"
}

random_tree() {
    mkdir -p "$1"
    perl -e '
        my ($dir, $count, $min, $max) = @ARGV;
        open(my $r, "<:raw", "/dev/urandom") or die "urandom: $!";
        for my $i (1 .. $count) {
            my $sub = sprintf("%s/d%02d", $dir, $i % 16);
            mkdir $sub;
            my $size = $min + int(rand($max - $min + 1));
            read($r, my $bytes, $size) == $size or die "short read";
            open(my $f, ">:raw", sprintf("%s/f%05d.bin", $sub, $i)) or die "$sub: $!";
            print $f $bytes;
            close $f or die "$sub: $!";
        }' "$@"
}

tree_listing() {
    (
        cd "$1" || exit 1
        find . -mindepth 1 -type d -printf 'd %p\n'
        find . -type f -print0 | xargs -0 -r sha256sum | sed 's/^/f /'
        find . -mindepth 1 ! -type d ! -type f -printf 'other %p\n'
    ) | LC_ALL=C sort
}

same_tree() {
    local diff
    diff=$(diff <(tree_listing "$1") <(tree_listing "$2")) && return 0
    e2e_log "$1 and $2 differ:"$'\n'"$(head -n 20 <<<"$diff")"
    return 1
}

kestro_transfer_prepare() {
    local i=$1 downloads=$2 verified=${3:-0} name=${4-host$1}
    kestro_link_prepare "$i" "$name"
    printf 'downloads=%s\r\nacceptverified=%s\r\n' "$downloads" "$verified" >>"$(kestro_home "$i")/config/Kestro.ini"
}

# The pins file as the link keeps it (percent-encoded name, lowercase hex).
pin_verified() {
    local folder=$1 name=$2 hex=$3 encoded
    encoded=$(perl -e 'my $n = shift; $n =~ s/([^A-Za-z0-9\-._~])/sprintf("%%%02X", ord($1))/ge; print $n' "$name")
    mkdir -p "$folder" && chmod 700 "$folder"
    printf 'kestro-link-pins 1\n%s %s verified\n' "$encoded" "$hex" >"$folder/pins"
    chmod 600 "$folder/pins"
}

klink_fingerprint_of() {
    "$KLINK_BIN" fingerprint --folder "$1"
}

# klink_accepting_receiver OUT DIR: klink in host 1, named host1, takes every
# offer into DIR; returns once it listens (its pid in RECV_PID).
klink_accepting_receiver() {
    rm -f "$E2E_WORK/recv.ready"
    klink_receiver 1 "$1" --name host1 --folder "$E2E_WORK/recv-link" --downloads "$2" --accept \
        --broadcast "$SUBNET_BCAST" --timeout 120 --ready "$E2E_WORK/recv.ready"
    RECV_PID=$BG_PID
    wait_until 10 test -e "$E2E_WORK/recv.ready"
}

klink_receiver() {
    local i=$1 out=$2
    shift 2
    bg_in_host "$i" "$out" "$KLINK_BIN" receive-files "$@"
}

# throttle I RATE: what host I sends leaves at RATE (tc's words: 80mbit), so
# a transfer lasts long enough to be cut at a chosen point.
throttle() {
    ip netns exec "$(host_ns "$1")" tc qdisc replace dev eth0 root tbf rate "$2" burst 64k latency 50ms
}
# part_bytes DIR: bytes held in ".part" files below DIR.
part_bytes() { find "$1" -name '*.part' -type f -printf '%s\n' 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
# rx_bytes I: bytes host I's eth0 has received.
rx_bytes() { in_host "$1" awk '$1 == "eth0:" { print $2 }' /proc/net/dev; }
