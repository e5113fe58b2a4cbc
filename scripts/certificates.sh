# Sourced by the scripts that serve HTTPS on loopback: a throwaway CA and a
# server certificate it signed, for 127.0.0.1.
#
#   make_certificates FOLDER
#       writes ca.key, ca.crt, server.key and server.crt (ECDSA P-256, valid
#       two days, subjectAltName IP:127.0.0.1) into FOLDER; fails, saying
#       so, when openssl cannot.
# shellcheck shell=bash

make_certificates() {
    (
        cd "$1" &&
            openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
                -subj /CN=status-query-test-ca -keyout ca.key -out ca.crt &&
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
                -addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.csr &&
            openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
                -copy_extensions copy -out server.crt
    ) >/dev/null 2>&1 || {
        echo "openssl could not make the certificates in $1" >&2
        return 1
    }
}
