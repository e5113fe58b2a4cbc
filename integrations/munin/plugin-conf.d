# munin-node's settings for the status_query_ plugins, from the status-query package;
# read at munin-node's start (systemctl restart munin-node). See docs/munin.md.
[status_query_*]
# The servers to graph, address:port each (an address alone is port 5121), for
# munin-node-configure: "munin-node-configure --shell | sh" then links one plugin a server.
#env.servers 192.0.2.10:5121 192.0.2.10:5122 server1.example.org
# Thresholds of the user count, which munin-limits alerts on: a count (above it), N: (below
# N) or N:M, each end a count or a share of the server's max user count.
#env.warning 80%
#env.critical 95%
# A query to a server that does not answer waits 10 s (20 s when a host name must be
# looked up first). munin-update gives a node 180 s to answer for all its plugins
# (timeout_fetch_one_node in munin.conf), which 18 silent servers at 10 s fill: with
# many servers on one node, end each query sooner, in seconds. The graph stores U then.
#env.timeout 3
# munin-node ends a plugin that runs longer than this (its default: 60 s).
#timeout 30
