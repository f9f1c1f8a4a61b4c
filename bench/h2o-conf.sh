# Sourced by bench/load.sh and bench/profile.sh: h2o configured the one way both measure it.
# h2o has no sendfile switch; it keeps connections alive by default and logs nothing without an
# access-log entry. The request timeout is also its keep-alive timeout.
#
# write_h2o_conf FILE THREADS PORT SITE ERROR_LOG
write_h2o_conf() {
    cat >"$1" <<CONF
num-threads: $2
max-connections: 65536
error-log: $5
http1-request-timeout: 600
hosts:
  default:
    listen:
      host: 127.0.0.1
      port: $3
    paths:
      /static:
        file.dir: $4/static
        file.dirlisting: ON
CONF
}
