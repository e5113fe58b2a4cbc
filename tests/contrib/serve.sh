# Sourced by the contrib tests. serve USERS MAX [LENGTH] starts $responder
# (status-responder) on a free loopback port, answering one query with those
# counts (the reply cut to LENGTH bytes), and sets $port; stop_serving ends it.

serve() {
    coproc server { exec "$responder" 0 "$1" "$2" 1 "${3:-12}"; }
    server_pid=$server_PID
    read -r port <&"${server[0]}"
}

stop_serving() {
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
}
