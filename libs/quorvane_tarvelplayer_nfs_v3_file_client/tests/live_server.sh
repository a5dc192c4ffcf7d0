#!/usr/bin/env bash
# Starts rpcbind and nfs-ganesha (FSAL VFS, NFS v3) in private namespaces (network:
# loopback only; mount: its own /run, so rpcbind's socket and lock meet no other
# rpcbind; pid: every server dies with this script), then runs the given command inside
# and returns its exit code.
#   live_server.sh [--no-rpcbind] [--privileged] [--as-user] [--as-owner] [--plugin] [--bench] -- command args...
# --no-rpcbind stops rpcbind once ganesha has registered; --privileged exports with
# PrivilegedPort; --as-user runs the command as nobody without capabilities; --as-owner
# runs it as uid 4241 (group 4242), the owner of /squash/own, without capabilities; --plugin
# adds the exports /big (20,000 files, a 64 MiB file, a sparse 5 GiB file), /gbk, /big5
# and /squash (root_squash, a 0600 file, and own/: a 0700 folder of uid 4241 with a 0600
# file); --bench adds /bench (a 256 MiB file and a
# 10,000-entry folder). The command sees the export folders under $TPNFS_LIVE_DIR and
# ganesha's pid file as $TPNFS_LIVE_PIDFILE; both live on the private /run, so nothing
# is left on the machine's disks whatever way the run ends.
set -eu
for tool in ip rpcbind ganesha.nfsd rpcinfo setpriv unshare mount; do
  command -v $tool >/dev/null || { echo "missing $tool (tools/install-deps)" >&2; exit 3; }
done
if [ "${TPNFS_LIVE_INSIDE:-}" != 1 ]; then
  # The script's copy inside is the namespaces' first process: when it ends, or when
  # unshare is killed (--kill-child), the kernel kills every process left in them.
  exec unshare --kill-child=SIGKILL --pid --fork --mount-proc --net --propagation private -- \
    env TPNFS_LIVE_INSIDE=1 bash "$0" "$@"
fi
unset TPNFS_LIVE_INSIDE
stop_rpcbind=0 privileged=false as_user=0 as_owner=0 plugin=0 bench=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-rpcbind) stop_rpcbind=1 ;;
    --privileged) privileged=true ;;
    --as-user) as_user=1 ;;
    --as-owner) as_owner=1 ;;
    --plugin) plugin=1 ;;
    --bench) bench=1 ;;
    --) shift; break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
mount -t tmpfs -o mode=755 tpnfs-run /run
D=/run/tpnfs; mkdir -m 755 "$D"
PIDS=
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
ip link set lo up
mkdir -p "$D/export/sub" "$D/recov"
printf 'hello nfs\n' > "$D/export/hello.txt"
echo nested > "$D/export/sub/n.txt"
printf 'gbk\n' > "$D/export/$(printf '\xb0\xa1').txt"          # U+554A in GBK
printf 'gbk\n' > "$D/export/$(printf 'x\x80y')"                 # U+20AC in GBK
ln -s hello.txt "$D/export/link"
cat > "$D/ganesha.conf" <<CONF
NFS_CORE_PARAM {
  Protocols = 3, 4;
  NFS_Port = 20490;
  MNT_Port = 20048;
  Enable_NLM = false;
  Enable_RQUOTA = false;
  Mount_Path_Pseudo = true;
}
NFSV4 { Graceless = true; RecoveryBackend = fs; RecoveryRoot = $D/recov; }
EXPORT {
  Export_Id = 1; Path = $D/export; Pseudo = /export;
  Protocols = 3, 4; Transports = TCP, UDP; Access_Type = RO;
  Squash = No_Root_Squash; SecType = sys;
  PrivilegedPort = $privileged;
  FSAL { Name = VFS; }
}
LOG { Default_Log_Level = EVENT; }
CONF
add_export() {  # id path squash
  mkdir -p "$D/$2"
  cat >> "$D/ganesha.conf" <<CONF
EXPORT {
  Export_Id = $1; Path = $D/$2; Pseudo = /$2;
  Protocols = 3, 4; Transports = TCP; Access_Type = RO;
  Squash = $3; SecType = sys;
  FSAL { Name = VFS; }
}
CONF
}
if [ $plugin = 1 ]; then
  add_export 2 big No_Root_Squash
  add_export 3 gbk No_Root_Squash
  add_export 4 big5 No_Root_Squash
  add_export 5 squash Root_Squash
  mkdir "$D/big/many"
  python3 -c 'import sys
for i in range(20000): open("%s/f%05d.bin" % (sys.argv[1], i), "w").close()' "$D/big/many"
  head -c 67108864 /dev/urandom > "$D/big/64m.bin"
  truncate -s 5G "$D/big/sparse.bin"
  printf 'BEYOND4G' | dd of="$D/big/sparse.bin" bs=1 seek=4418424205 conv=notrunc status=none
  printf 'gbk\n' > "$D/gbk/$(printf '\xd6\xd0\xce\xc4').mkv"
  printf 'big5\n' > "$D/big5/$(printf '\xa4\xa4\xa4\xe5').mkv"
  printf 'secret\n' > "$D/squash/private.bin"; chmod 600 "$D/squash/private.bin"
  printf 'open\n' > "$D/squash/public.bin"
  mkdir -m 700 "$D/squash/own"; printf 'mine\n' > "$D/squash/own/mine.bin"; chmod 600 "$D/squash/own/mine.bin"
  chown -R 4241:4242 "$D/squash/own"
fi
if [ $bench = 1 ]; then
  add_export 6 bench No_Root_Squash
  mkdir "$D/bench/folder"
  python3 -c 'import sys
for i in range(10000): open("%s/item%05d.mkv" % (sys.argv[1], i), "w").close()' "$D/bench/folder"
  head -c 268435456 /dev/urandom > "$D/bench/256m.bin"
fi
export TPNFS_LIVE_DIR=$D TPNFS_LIVE_PIDFILE=$D/ganesha.pid
rpcbind -f & RPCB=$!; PIDS=$RPCB
ready=0
for i in $(seq 250); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && { ready=1; break; }; sleep 0.02; done
[ $ready = 1 ] || { echo "rpcbind did not start" >&2; exit 4; }
ganesha.nfsd -F -f "$D/ganesha.conf" -L "$D/ganesha.log" -p "$D/ganesha.pid" -N NIV_EVENT & PIDS="$! $PIDS"
for i in $(seq 500); do grep -qE 'NFS SERVER INITIALIZED|FATAL' "$D/ganesha.log" 2>/dev/null && break; sleep 0.02; done
if ! grep -q 'NFS SERVER INITIALIZED' "$D/ganesha.log"; then
  echo "ganesha did not start:" >&2; tail -20 "$D/ganesha.log" >&2; exit 4
fi
if [ $stop_rpcbind = 1 ]; then
  kill $RPCB; wait $RPCB 2>/dev/null || true
  PIDS=${PIDS% $RPCB}
fi
rc=0
if [ $as_owner = 1 ]; then
  setpriv --reuid=4241 --regid=4242 --clear-groups --inh-caps=-all --bounding-set=-all -- "$@" || rc=$?
elif [ $as_user = 1 ]; then
  setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all -- "$@" || rc=$?
else
  "$@" || rc=$?
fi
if [ $rc != 0 ]; then echo "--- ganesha log" >&2; grep -vE 'DBUS|krb5|credentials|RADOS' "$D/ganesha.log" | tail -15 >&2; fi
exit $rc
