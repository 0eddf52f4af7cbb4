#!/usr/bin/env bash
# Signs a firmware release for velmar-upgrade --signature: ECDSA P-256 over SHA-256 of the
# file's bytes, the signature in DER, as a site checks it with --public-key or a configured key.
#
#   scripts/sign-release.sh PRIVATE-KEY.pem RELEASE.hex [SIGNATURE]   (default RELEASE.hex.sig)
#
# A key pair, once, kept off the upgrade PCs (the public half goes to the sites):
#   openssl ecparam -name prime256v1 -genkey -noout -out release-key.pem
#   openssl ec -in release-key.pem -pubout -out firmware-key.pem
# The script checks the new signature with the public key derived from the private one and
# prints that key's fingerprint (SHA-256 of its DER SubjectPublicKeyInfo), the one
# velmar-upgrade --info and --json name.
set -euo pipefail

say() { printf 'sign-release.sh: %s\n' "$*"; }
[ $# -ge 2 ] && [ $# -le 3 ] || { say "usage: sign-release.sh PRIVATE-KEY.pem RELEASE.hex [SIGNATURE]" >&2; exit 64; }
key=$1 release=$2 signature=${3:-$2.sig}
[ -f "$release" ] || { say "no such file: $release" >&2; exit 66; }

curve=$(openssl pkey -in "$key" -noout -text 2>/dev/null | sed -n 's/^ASN1 OID: //p')
[ "$curve" = prime256v1 ] || { say "$key: not an ECDSA P-256 private key (${curve:-unreadable})" >&2; exit 65; }

public=$(mktemp)
trap 'rm -f "$public"' EXIT
openssl pkey -in "$key" -pubout -out "$public"
openssl dgst -sha256 -sign "$key" -out "$signature" "$release"
openssl dgst -sha256 -verify "$public" -signature "$signature" "$release" >/dev/null ||
  { say "the new signature does not verify: $signature" >&2; exit 70; }
fingerprint=$(openssl pkey -pubin -in "$public" -outform DER | sha256sum | cut -d' ' -f1)
say "signed $release"
echo "signature: $signature"
echo "key sha256: $fingerprint"
