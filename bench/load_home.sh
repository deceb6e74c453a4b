# What the load scripts share (sourced): a free port on the loopback address, and the head of the
# server's settings file (its registry key in `key`, the preferred address, the trace file in the home).
key='HKEY_LOCAL_MACHINE\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\'

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The settings file's head for the home $1; the sections of a script follow it.
settings_head() {
  cat <<EOF
Windows Registry Editor Version 5.00

[${key}General]
"LocalIpAddress"="127.0.0.1"

[${key}Tracing]
"LogFile"="$1/trace.txt"
"SingleTraceFile"=dword:00000001
EOF
}
