#!/bin/sh
# Makes the tests' certificates with the openssl command, in DIR:
#   ca.pem ca.key              the authority of the clients and of the unit
#   other-ca.pem other-ca.key  another authority, trusted by nobody
#   unit.pem unit.key          the unit's certificate (CN=unit); unit-chain.pem: it and ca.pem
#   unit-expired-chain.pem     the unit's key in a certificate whose dates are past
#   client.key                 the key of every client certificate
#   operator.pem viewer.pem norole.pem   clients with role Operator, Viewer, none
#   expired.pem notyet.pem     role Operator, dates past / to come
#   other.pem                  role Operator, signed by the other authority
#   broken-role.pem            a role extension that is no UTF8String
#   *.der                      each client certificate in DER
# KIND is ec (ECDSA P-256) or rsa (RSA-2048).
#
#   TestCerts.sh DIR [ec|rsa]
set -eu
dir=$1
kind=${2:-ec}
cd "$dir"
case "$kind" in
  ec) newkey="-newkey ec -pkeyopt ec_paramgen_curve:P-256" ;;
  rsa) newkey="-newkey rsa:2048" ;;
  *) echo "kind must be ec or rsa" >&2; exit 2 ;;
esac

cat >ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
database = db/index.txt
new_certs_dir = db
serial = db/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
organizationName = optional
commonName = supplied
[unit]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[norole]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
[operator]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
1.3.6.1.4.1.50316.802.1 = ASN1:UTF8String:Operator
[viewer]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
1.3.6.1.4.1.50316.802.1 = ASN1:UTF8String:Viewer
[broken]
basicConstraints = critical,CA:FALSE
extendedKeyUsage = clientAuth
1.3.6.1.4.1.50316.802.1 = ASN1:INTEGER:7
CNF

# authority NAME SUBJECT
authority() {
  openssl req -x509 $newkey -nodes -keyout "$1.key" -out "$1.pem" -subj "$2" -days 3650 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  mkdir -p "db-$1"
  : >"db-$1/index.txt"
  echo 1000 >"db-$1/serial"
}

# sign AUTHORITY OUT SUBJECT SECTION KEY [openssl ca date options]
sign() {
  ca=$1 out=$2 subject=$3 section=$4 key=$5
  shift 5
  openssl req -new -key "$key" -subj "$subject" -out "$out.csr" 2>/dev/null
  rm -rf db && cp -r "db-$ca" db
  openssl ca -batch -notext -config ca.cnf -cert "$ca.pem" -keyfile "$ca.key" -in "$out.csr" -out "$out.pem" \
    -extensions "$section" "$@" 2>/dev/null
  rm -rf "db-$ca" && mv db "db-$ca"
  rm -f "$out.csr"
}

authority ca "/O=Telvor Test/CN=Telvor Test CA"
authority other-ca "/O=Elsewhere/CN=Other CA"
openssl req $newkey -nodes -keyout unit.key -out unit.csr -subj /CN=unit 2>/dev/null && rm -f unit.csr
openssl req $newkey -nodes -keyout client.key -out client.csr -subj /CN=client 2>/dev/null && rm -f client.csr

sign ca unit "/O=Plant/CN=unit" unit unit.key -days 3650
sign ca unit-expired "/O=Plant/CN=unit" unit unit.key -startdate 20200101000000Z -enddate 20210101000000Z
sign ca operator "/O=Plant/CN=master-1" operator client.key -days 3650
sign ca viewer "/O=Plant/CN=panel-1" viewer client.key -days 3650
sign ca norole "/O=Plant/CN=laptop-1" norole client.key -days 3650
sign ca expired "/O=Plant/CN=old-master" operator client.key -startdate 20200101000000Z -enddate 20210101000000Z
sign ca notyet "/O=Plant/CN=new-master" operator client.key -startdate 20990101000000Z -enddate 21000101000000Z
sign ca broken-role "/O=Plant/CN=odd-1" broken client.key -days 3650
sign other-ca other "/O=Elsewhere/CN=intruder" operator client.key -days 3650
cat unit.pem ca.pem >unit-chain.pem
cat unit-expired.pem ca.pem >unit-expired-chain.pem
for c in operator viewer norole expired other broken-role; do
  openssl x509 -in "$c.pem" -outform DER -out "$c.der"
done
