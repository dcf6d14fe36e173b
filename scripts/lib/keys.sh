# Sourced by the scripts that serve a bootstrapped data directory.

# The X25519 public key AES-only clients pin: derived by the broker itself from the static private
# key of the configuration, which never reaches a command line.
#   aes_only_public_key BROKER_BIN ZOLT_TOML
aes_only_public_key() {
  sed -n '/^static_private_key = "[A-Za-z0-9_-]\{1,\}"$/{s/^[^"]*"\([^"]*\)"$/\1/p;q;}' "$2" |
    "$1" aes-only-public-key --private-key-stdin
}
