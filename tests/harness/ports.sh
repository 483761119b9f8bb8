# Sourced by the test scripts: pick_test_port sets TEST_PORT to a port free
# on 127.0.0.1 a moment ago, by the rule of ports.cpp: with
# VEK_TEST_PORTS=LOW-HIGH one inside that range, locked against the other test
# programs of this machine (the same lock files) for as long as the sourcing
# shell runs; without it, any port the kernel finds free.
pick_test_port() {
  local range=${VEK_TEST_PORTS:-} low high span at port fd tries dir
  if [ -z "$range" ]; then
    TEST_PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    return
  fi
  if [[ ! $range =~ ^([0-9]+)-([0-9]+)$ ]] || [ "${BASH_REMATCH[1]}" -lt 1024 ] ||
     [ "${BASH_REMATCH[2]}" -gt 65535 ] || [ "${BASH_REMATCH[1]}" -gt "${BASH_REMATCH[2]}" ]; then
    echo "VEK_TEST_PORTS=$range is no range LOW-HIGH of ports from 1024 to 65535" >&2
    exit 2
  fi
  low=${BASH_REMATCH[1]} high=${BASH_REMATCH[2]}
  span=$((high - low + 1)) at=$(( (RANDOM * 32768 + RANDOM) % span ))
  dir=${TMPDIR:-/tmp}/vek-test-ports
  mkdir -p "$dir" && chmod 1777 "$dir" 2>/dev/null
  for ((tries = 0; tries < span; tries++, at = (at + 1) % span)); do
    port=$((low + at))
    { exec {fd}>>"$dir/$port"; } 2>/dev/null || continue
    if flock -n "$fd" && /usr/bin/python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' \
         "$port" 2>/dev/null; then
      TEST_PORT=$port # $fd stays open: the lock lasts as long as this shell
      return
    fi
    exec {fd}>&-
  done
  echo "VEK_TEST_PORTS=$range: no port of the range is free" >&2
  exit 2
}
