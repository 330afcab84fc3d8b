# The test builds' update key: an Ed25519 key pair made once per build folder (the private
# half under build/, mode 0600, never committed) whose public half the build carries, so the
# tests see a server that accepts updates. Release builds pass their own -DKEL_UPDATE_KEY.
# Source after common.sh; update_key_args prints the configure argument when it is needed.

update_key_args() {
  local key="$BUILD_DIR/update-test-key.pem" hex cached=""
  mkdir -p "$BUILD_DIR"
  if [ ! -f "$key" ]; then
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null) \
      || die "the test update key could not be made"
  fi
  chmod 600 "$key"
  # The raw 32-byte public key is the last 32 bytes of its DER form.
  hex=$(openssl pkey -in "$key" -pubout -outform DER 2>/dev/null | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
  [ ${#hex} -eq 64 ] || die "the test update key could not be read"
  if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cached=$(sed -n 's/^KEL_UPDATE_KEY:STRING=//p' "$BUILD_DIR/CMakeCache.txt")
  fi
  [ "$cached" = "$hex" ] || echo "-DKEL_UPDATE_KEY=$hex"
}
