#!/usr/bin/env bash
# A network of simulated devices in network namespaces: for demos without hardware, benchmarks and
# the lab tests. Nothing touches the machine's own interfaces: the switch, the PC and every device
# live in namespaces of their own, linked by veth pairs.
#
#   scripts/lab.sh up              build the lab (idempotent: completes a partial lab)
#   scripts/lab.sh down            remove everything the lab created (idempotent)
#   scripts/lab.sh status          namespaces, addresses, MACs and simulators
#   scripts/lab.sh exec CMD...     run CMD inside the PC namespace, e.g.
#                                    scripts/lab.sh exec ping -c1 10.77.0.11
#                                    scripts/lab.sh exec build/release/apps/kvrctl/kvrctl scan ...
#                                  (as the sudo user when run through sudo, else as root)
#   scripts/lab.sh link NODE up|down   take a node's link down or back up (NODE: d01, vnd, oor, pc)
#   scripts/lab.sh pc-cpus         the PC's CPUs (taskset -c list) of a switched lab; empty if none
#   scripts/lab.sh demo            bring the lab up and start the desktop app inside it
#   scripts/lab.sh display         whether there is a display for the app (no root needed)
#
# Topology (PREFIX = $LAB_PREFIX, default "kvrlab"; every name the lab creates starts with it):
#   PREFIX-sw    namespace holding the bridge PREFIX-br0
#   PREFIX-pc    the PC: interface PREFIX-pc, 10.77.0.1/24
#   PREFIX-dNN   device NN (01..LAB_DEVICES): interface PREFIX-dNN, 10.77.0.(10+NN),
#                MAC 02:5E:91:C3:xx:NN (fifth byte 0x60 for d01, 0xAF for d02, 0x6A for the rest),
#                models in turn from the model table, location "Lab bench NN", firmware 2.NN,
#                signal -(40+NN) dBm
#   PREFIX-vnd   a host of another vendor: 00:11:22:33:44:55, 10.77.0.201
#   PREFIX-oor   family prefix, fifth byte out of range: 02:5E:91:C3:B0:01, 10.77.0.202
#   Every other address of 10.77.0.0/24 is silent. Each node's interface is one end of a veth pair
#   whose other end (same name plus "p") is a port of the bridge. Every node but the PC runs one
#   kvr-sim bound to its address.
#   With LAB_BITS below 24 the lab is one flat network 10.77.0.0/LAB_BITS instead: the PC stays at
#   10.77.0.1, device NN sits at host NN x hosts / (LAB_DEVICES + 1) (spread over the whole range,
#   e.g. 10.77.0.240, 10.77.1.225, ... for 16 devices on a /20), the other vendor and the
#   out-of-range host take the last two hosts (10.77.15.253 and .254 on a /20).
#   With LAB_SWITCH=switched the namespaces and addresses are the same, but the switch is built
#   to behave like switches in hardware, where flooding a broadcast costs the PC nothing beyond its
#   own send: the PC's port stays on PREFIX-br0 (the core switch), the other nodes are spread over
#   edge switches PREFIX-eN of about sqrt(nodes) ports each, linked to the core by veth pairs
#   PREFIX-uN (core side) / PREFIX-vN (edge side); what arrives on the PC's port, on each edge's
#   uplink and on each node's interface is received on a CPU of its own (RPS), the PC's programs
#   run on CPUs the switch and the nodes do not use (where the machine has enough), and the switch
#   namespace calls no netfilter on bridged frames. Every node still answers ARP itself, with its
#   own MAC, on its own port. With the plain topology (LAB_SWITCH=flat, the default) every
#   broadcast the PC sends is copied to every port and every node's ARP code runs on the PC's CPU,
#   inside its send.
#
# Environment:
#   LAB_PREFIX    "kvrlab" followed by up to 4 lower-case letters or digits (tests use their own)
#   LAB_DEVICES   number of family devices, 1..64 (default 8; 32 for benchmarks)
#   LAB_BITS      prefix length of the lab's network, 16..24 (default 24)
#   LAB_SWITCH    flat (default): one bridge; switched: a core and edge switches (see above)
#                 "exec" then runs its command on the PC's own CPUs (scripts/lab.sh pc-cpus), so
#                 that the PC never does the switch's work.
#   LAB_STATE     state directory: pid files, simulator logs, flash dirs (default /tmp/PREFIX)
#   KVR_SIM       the kvr-sim binary (default: build/release, then build/dev)
#   KVR_APP       the desktop app for "demo" (default: build/release, then build/dev)
#   LAB_SIM_ARGS  extra kvr-sim options for every simulator
#   LAB_SIM_ARGS_<node>  extra options for one, e.g. LAB_SIM_ARGS_d03="--corrupt-upload"
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

prefix=${LAB_PREFIX:-kvrlab}
devices=${LAB_DEVICES:-8}
bits=${LAB_BITS:-24}
switch=${LAB_SWITCH:-flat}
max_devices=64

die() {
  echo "lab.sh: $*" >&2
  exit 1
}

[[ $prefix =~ ^kvrlab[a-z0-9]{0,4}$ ]] ||
  die "LAB_PREFIX must be \"kvrlab\" followed by at most 4 lower-case letters or digits"
if ! [[ $devices =~ ^[0-9]+$ ]] || ((devices < 1 || devices > max_devices)); then
  die "LAB_DEVICES must be a number from 1 to $max_devices"
fi
if ! [[ $bits =~ ^[0-9]+$ ]] || ((bits < 16 || bits > 24)); then
  die "LAB_BITS must be a number from 16 to 24"
fi
[[ $switch == flat || $switch == switched ]] || die "LAB_SWITCH must be flat or switched"
hosts=$(((1 << (32 - bits)) - 2))

state=${LAB_STATE:-/tmp/$prefix}
[[ $state == /* ]] || die "LAB_STATE must be an absolute path"
marker="$state/.kvrlab-state"

sw="$prefix-sw"
bridge="$prefix-br0"
models=(0xB0 0xB1 0xB2 0xB3 0xB4 0xB6 0xB7 0xB8 0xD0 0xF0)

# Node facts: name suffix, host number, MAC, model code.
device_node() { printf 'd%02d\n' "$1"; }
node_host() {
  if ((bits == 24)); then
    case $1 in
      pc) echo 1 ;;
      vnd) echo 201 ;;
      oor) echo 202 ;;
      d*) echo $((10 + 10#${1#d})) ;;
    esac
    return
  fi
  case $1 in
    pc) echo 1 ;;
    vnd) echo $((hosts - 1)) ;;
    oor) echo "$hosts" ;;
    d*) echo $((10#${1#d} * hosts / (devices + 1))) ;;
  esac
}
# The node's address, 10.77.x.y.
node_address() {
  local host
  host=$(node_host "$1")
  echo "10.77.$((host >> 8)).$((host & 255))"
}
node_mac() {
  case $1 in
    pc) echo 02:77:00:00:00:01 ;;
    vnd) echo 00:11:22:33:44:55 ;;
    oor) echo 02:5E:91:C3:B0:01 ;;
    d*)
      local n=$((10#${1#d})) fifth=6A
      ((n == 1)) && fifth=60
      ((n == 2)) && fifth=AF
      printf '02:5E:91:C3:%s:%02X' "$fifth" "$n"
      ;;
  esac
}
node_model() {
  case $1 in
    vnd | oor) echo 0xB0 ;;
    d*) echo "${models[$(((10#${1#d} - 1) % ${#models[@]}))]}" ;;
  esac
}
# Firmware and signal options of a device, so that what the app shows can be told from the
# simulator's defaults.
node_identity() {
  case $1 in
    d*) echo "--firmware 2.$((10#${1#d})) --rssi -$((40 + 10#${1#d}))" ;;
  esac
}
node_location() {
  case $1 in
    vnd) echo "Other vendor" ;;
    oor) echo "Out of range" ;;
    d*) echo "Lab bench ${1#d}" ;;
  esac
}
sim_nodes() {
  local i
  for ((i = 1; i <= devices; i++)); do device_node "$i"; done
  echo vnd
  echo oor
}

# The switched topology: which edge switch a node's port is on (nodes in sim_nodes order, about
# sqrt(nodes) to an edge), and the CPU each receiving interface is given.
node_count() { echo $((devices + 2)); }
edge_count() {
  local n k=1
  n=$(node_count)
  while ((k * k < n)); do k=$((k + 1)); done
  echo "$k"
}
node_index() {
  case $1 in
    vnd) echo "$devices" ;;
    oor) echo $((devices + 1)) ;;
    d*) echo $((10#${1#d} - 1)) ;;
  esac
}
node_bridge() {
  if [[ $switch == flat || $1 == pc ]]; then
    echo "$bridge"
    return
  fi
  local k n
  k=$(edge_count)
  n=$(node_count)
  echo "$prefix-e$(($(node_index "$1") * k / n + 1))"
}
cpu_count() { nproc 2>/dev/null || echo 1; }
# Whether the machine has CPUs enough to give the switch, the nodes and the PC CPUs of their own:
# CPU 0 takes the PC's sends for the core switch, CPUs 1..edges the edges' uplinks, the last two
# are the PC's, the rest the nodes' (round robin). With fewer CPUs they share them all.
cpus_apart() { (($(cpu_count) >= $(edge_count) + 4)); }
edge_cpu() { echo $((${1} % $(cpu_count))); }
node_cpu() {
  local cpus first last
  cpus=$(cpu_count)
  if cpus_apart; then
    first=$(($(edge_count) + 1)) last=$((cpus - 3))
  else
    first=0 last=$((cpus - 1))
  fi
  echo $((first + $(node_index "$1") % (last - first + 1)))
}
# The CPUs the PC's programs run on (taskset's list), or nothing where they are not kept apart.
pc_cpus() {
  # A lab that is up tells its own topology: the edge switches are there or not.
  ip -n "$sw" link show "$prefix-e1" >/dev/null 2>&1 && cpus_apart || return 0
  local cpus
  cpus=$(cpu_count)
  echo "$((cpus - 2))-$((cpus - 1))"
}
# The rps_cpus mask naming one CPU: hexadecimal words of 32 bits, comma separated.
cpu_mask() {
  local cpu=$1 words=$(($1 / 32)) mask i
  mask=$(printf '%x' $((1 << (cpu % 32))))
  for ((i = 0; i < words; i++)); do mask+=",00000000"; done
  echo "$mask"
}
# Receive a namespace's interface on one CPU (RPS). Skipped where the kernel has no RPS.
receive_on() {
  local ns=$1 ifname=$2 cpu=$3 file
  file="/sys/class/net/$ifname/queues/rx-0/rps_cpus"
  ip netns exec "$ns" sh -c "[ ! -w '$file' ] || echo $(cpu_mask "$cpu") > '$file'"
}

need_root() {
  [ "$(id -u)" -eq 0 ] || die "needs root to create network namespaces: run it with sudo"
}

ns_exists() { [ -e "/run/netns/$1" ]; }

# The namespaces a lab of this prefix can have created, whatever LAB_DEVICES was at the time.
lab_namespaces() {
  ip netns list 2>/dev/null | awk '{print $1}' |
    grep -E "^$prefix-(sw|pc|vnd|oor|d[0-9]{2})\$" || true
}

find_binary() {
  local given=$1 name=$2 candidate
  if [ -n "$given" ]; then
    [ -x "$given" ] || die "$given is not an executable"
    echo "$given"
    return
  fi
  for candidate in "$top/build/release/apps/$name/$name" "$top/build/dev/apps/$name/$name"; do
    if [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
  die "no $name binary: build it (make build-release) or set the path in the environment"
}

sim_pid() {
  local pidfile="$state/$1/sim.pid" pid
  [ -f "$pidfile" ] || return 1
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  # A recorded pid counts only while it is still a kvr-sim of this lab.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "kvr-sim.*--flash-dir $state/$1/flash" ||
    return 1
  echo "$pid"
}

make_switch() {
  ns_exists "$sw" || ip netns add "$sw"
  ip -n "$sw" link set lo up
  if ! ip -n "$sw" link show "$bridge" >/dev/null 2>&1; then
    ip -n "$sw" link add "$bridge" type bridge stp_state 0 forward_delay 0
  fi
  ip -n "$sw" link set "$bridge" up
  [[ $switch == switched ]] || return 0
  # A switch forwards frames without filtering them.
  local key
  for key in arptables iptables ip6tables; do
    ip netns exec "$sw" sysctl -q -w "net.bridge.bridge-nf-call-$key=0" >/dev/null 2>&1 || true
  done
  local e edge uplink downlink
  for ((e = 1; e <= $(edge_count); e++)); do
    edge="$prefix-e$e" uplink="$prefix-u$e" downlink="$prefix-v$e"
    if ! ip -n "$sw" link show "$edge" >/dev/null 2>&1; then
      ip -n "$sw" link add "$edge" type bridge stp_state 0 forward_delay 0
    fi
    ip -n "$sw" link set "$edge" up
    if ! ip -n "$sw" link show "$uplink" >/dev/null 2>&1; then
      ip -n "$sw" link del "$downlink" 2>/dev/null || true
      ip -n "$sw" link add "$uplink" type veth peer name "$downlink"
    fi
    ip -n "$sw" link set "$uplink" master "$bridge"
    ip -n "$sw" link set "$downlink" master "$edge"
    ip -n "$sw" link set "$uplink" up
    ip -n "$sw" link set "$downlink" up
    receive_on "$sw" "$downlink" "$(edge_cpu "$e")"
  done
}

make_node() {
  local node=$1 ns="$prefix-$1" ifname="$prefix-$1" port="$prefix-$1p"
  ns_exists "$ns" || ip netns add "$ns"
  ip -n "$ns" link set lo up
  # The lab speaks IPv4 only; IPv6 would only add neighbour-discovery chatter.
  ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1 >/dev/null
  if ! ip -n "$ns" link show "$ifname" >/dev/null 2>&1; then
    ip -n "$sw" link del "$port" 2>/dev/null || true
    ip -n "$ns" link add "$ifname" type veth peer name "$port" netns "$sw"
  fi
  ip -n "$ns" link set "$ifname" address "$(node_mac "$node")"
  ip -n "$ns" addr replace "$(node_address "$node")/$bits" dev "$ifname"
  ip -n "$ns" link set "$ifname" up
  ip -n "$sw" link set "$port" master "$(node_bridge "$node")"
  ip -n "$sw" link set "$port" up
  [[ $switch == switched ]] || return 0
  if [ "$node" = pc ]; then
    # What the PC sends is taken from its port on a CPU of the switch's, as a NIC hands it on.
    receive_on "$sw" "$port" 0
  else
    receive_on "$ns" "$ifname" "$(node_cpu "$node")"
  fi
}

start_sim() {
  local node=$1 ns="$prefix-$1" dir="$state/$1" extra_name="LAB_SIM_ARGS_$1"
  sim_pid "$node" >/dev/null && return 0
  mkdir -p "$dir/flash"
  local -a extra=()
  # Word splitting is wanted here: these hold options.
  # shellcheck disable=SC2206,SC2207
  extra=($(node_identity "$node") ${LAB_SIM_ARGS:-} ${!extra_name:-})
  # ip netns exec replaces itself with the simulator, so $! is the simulator's pid.
  ip netns exec "$ns" "$sim" --address "$(node_address "$node")" \
    --flash-dir "$dir/flash" --mac "$(node_mac "$node")" --model "$(node_model "$node")" \
    --location "$(node_location "$node")" "${extra[@]}" \
    </dev/null >"$dir/sim.log" 2>&1 &
  echo $! >"$dir/sim.pid"
}

wait_sims() {
  local node deadline=$((SECONDS + 10)) address
  for node in $(sim_nodes); do
    address=$(node_address "$node")
    until ip netns exec "$prefix-$node" ss -Hltn "src $address:13577" 2>/dev/null | grep -q .; do
      if ! sim_pid "$node" >/dev/null; then
        echo "lab.sh: the simulator of $node stopped; its log:" >&2
        tail -n 20 "$state/$node/sim.log" >&2 || true
        exit 1
      fi
      ((SECONDS < deadline)) || die "the simulator of $node does not listen on $address:13577"
      sleep 0.05
    done
  done
}

remove_device_namespace() {
  local ns=$1 node=${1#"$prefix-"}
  stop_node_processes "$node"
  ip netns del "$ns" 2>/dev/null || true
}

stop_node_processes() {
  local node=$1 ns="$prefix-$1" pid deadline
  local -a pids
  if pid=$(sim_pid "$node"); then kill "$pid" 2>/dev/null || true; fi
  rm -f "$state/$node/sim.pid"
  # Anything else still running inside our own namespace (a demo app, a command started with
  # exec) would keep the namespace alive.
  if ns_exists "$ns"; then
    mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
    if [ ${#pids[@]} -gt 0 ]; then
      kill "${pids[@]}" 2>/dev/null || true
      deadline=$((SECONDS + 3))
      while [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && ((SECONDS < deadline)); do
        sleep 0.05
      done
      mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
      [ ${#pids[@]} -eq 0 ] || kill -9 "${pids[@]}" 2>/dev/null || true
    fi
  fi
  return 0
}

cmd_up() {
  need_root
  sim=$(find_binary "${KVR_SIM:-}" kvr-sim)
  # "down" removes the state directory, so it must be one the lab made (or an empty one).
  if [ -d "$state" ] && [ ! -f "$marker" ] && [ -n "$(ls -A "$state")" ]; then
    die "LAB_STATE $state holds other files; choose an empty or new directory"
  fi
  mkdir -p "$state"
  touch "$marker"
  make_switch
  make_node pc
  # The PC may ping without privileges, like on a desktop. Its neighbour entries are confirmed
  # again after 1-3 s instead of 15-45 s and given up after about a second, so that a device that
  # leaves the lab is noticed within seconds.
  local neigh="net.ipv4.neigh.$prefix-pc"
  ip netns exec "$prefix-pc" sysctl -q -w net.ipv4.ping_group_range="0 2147483647" \
    "$neigh.base_reachable_time_ms=2000" "$neigh.delay_first_probe_time=1" \
    "$neigh.retrans_time_ms=300" "$neigh.ucast_solicit=2" "$neigh.mcast_solicit=3" >/dev/null
  local node ns
  for node in $(sim_nodes); do make_node "$node"; done
  # Devices beyond LAB_DEVICES left from a bigger lab.
  for ns in $(lab_namespaces); do
    if [[ $ns =~ ^$prefix-d([0-9]{2})$ ]] && ((10#${BASH_REMATCH[1]} > devices)); then
      remove_device_namespace "$ns"
    fi
  done
  for node in $(sim_nodes); do start_sim "$node"; done
  wait_sims
  echo "lab.sh: lab $prefix is up ($switch topology): 10.77.0.0/$bits, PC $(node_address pc) in namespace" \
    "$prefix-pc, $devices devices ($(node_address d01)-$(node_address "$(device_node "$devices")"))," \
    "other vendor $(node_address vnd), out of range $(node_address oor); state in $state"
}

cmd_down() {
  need_root
  local ns node
  for ns in $(lab_namespaces); do
    node=${ns#"$prefix-"}
    stop_node_processes "$node"
  done
  for ns in $(lab_namespaces); do ip netns del "$ns" 2>/dev/null || true; done
  # Only a directory this script made is removed.
  if [ -f "$marker" ]; then rm -rf -- "$state"; fi
  local left
  left=$(lab_namespaces)
  [ -z "$left" ] || die "could not remove: $left"
  echo "lab.sh: lab $prefix is down"
}

cmd_status() {
  need_root
  local ns node pid sim_text
  local -a all
  mapfile -t all < <(lab_namespaces | sort)
  if [ ${#all[@]} -eq 0 ]; then
    echo "lab $prefix: down"
    return 0
  fi
  echo "lab $prefix: ${#all[@]} namespaces, state in $state"
  for ns in "${all[@]}"; do
    node=${ns#"$prefix-"}
    [ "$node" = sw ] && continue
    sim_text=""
    if [ "$node" != pc ]; then
      if pid=$(sim_pid "$node"); then sim_text="kvr-sim pid $pid"; else sim_text="no kvr-sim"; fi
    fi
    printf '  %-14s %-26s %s\n' "$ns" \
      "$(ip -n "$ns" -br addr show dev "$ns" 2>/dev/null | awk '{print $2, $3}')" \
      "$(ip -n "$ns" -br link show dev "$ns" 2>/dev/null | awk '{print $3}') $sim_text"
  done
}

# Runs a command in the PC namespace, as the user who called sudo when there is one.
run_in_pc() {
  ns_exists "$prefix-pc" || die "the lab $prefix is not up (scripts/lab.sh up)"
  local cpus
  cpus=$(pc_cpus)
  [ -z "$cpus" ] || set -- taskset -c "$cpus" "$@"
  if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
    exec ip netns exec "$prefix-pc" setpriv --reuid="$SUDO_UID" --regid="${SUDO_GID:-$SUDO_UID}" \
      --init-groups env HOME="$(getent passwd "$SUDO_UID" | cut -d: -f6)" \
      USER="${SUDO_USER:-}" LOGNAME="${SUDO_USER:-}" "$@"
  fi
  exec ip netns exec "$prefix-pc" "$@"
}

cmd_exec() {
  need_root
  [ $# -gt 0 ] || die "usage: scripts/lab.sh exec CMD [ARGS...]"
  run_in_pc "$@"
}

cmd_link() {
  need_root
  if [ $# -ne 2 ] || ! [[ $2 == up || $2 == down ]]; then
    die "usage: scripts/lab.sh link NODE up|down"
  fi
  [[ $1 =~ ^(pc|vnd|oor|d[0-9]{2})$ ]] || die "unknown node \"$1\" (pc, vnd, oor, d01...)"
  ns_exists "$prefix-$1" || die "no node $1 in lab $prefix"
  ip -n "$prefix-$1" link set "$prefix-$1" "$2"
}

cmd_display() {
  if [ -z "${QT_QPA_PLATFORM:-}" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    die "no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the desktop app cannot be" \
      "shown. Without a display: make lab-up, then scripts/lab.sh exec CMD... runs commands" \
      "against the lab (for example kvrctl)."
  fi
}

cmd_demo() {
  cmd_display
  need_root
  local app
  app=$(find_binary "${KVR_APP:-}" kvr-ip-scanner)
  cmd_up
  echo "lab.sh: starting $app in $prefix-pc; scan 1 to 254. Afterwards: make lab-down"
  run_in_pc env ${DISPLAY:+DISPLAY="$DISPLAY"} ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} \
    ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY="$WAYLAND_DISPLAY"} \
    ${XDG_RUNTIME_DIR:+XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR"} \
    ${QT_QPA_PLATFORM:+QT_QPA_PLATFORM="$QT_QPA_PLATFORM"} "$app"
}

case ${1:-} in
  up) cmd_up ;;
  down) cmd_down ;;
  status) cmd_status ;;
  exec)
    shift
    cmd_exec "$@"
    ;;
  link)
    shift
    cmd_link "$@"
    ;;
  demo) cmd_demo ;;
  display) cmd_display ;;
  pc-cpus) pc_cpus ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
    [ -n "${1:-}" ] && exit 2
    exit 0
    ;;
esac
