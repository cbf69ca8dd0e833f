#!/usr/bin/env bash
# Runs nginx in the foreground as the TLS front of the README's recipe,
# examples/nginx/tavlora-https.conf, inside folder DIR: the recipe with the
# test's address, name, certificate and service port in place of the
# deployment's, included by tests/support/nginx_tls_front.conf.in. Its pid is
# nginx's own (exec), so the caller stops it by that pid.
#   nginx_tls_front.sh DIR PORT NAME CERT KEY SERVICE_PORT
# Exits 1 before starting nginx when the recipe no longer holds a line the
# test replaces, or when `nginx -t` refuses the result.
set -euo pipefail
dir="$1" port="$2" name="$3" cert="$4" key="$5" service_port="$6"
here="$(cd "$(dirname "$0")" && pwd)"
recipe_file="$here/../../examples/nginx/tavlora-https.conf"
nginx=/usr/sbin/nginx

recipe="$(<"$recipe_file")"
# Replaces the one line of the recipe that is $1 after its indentation by $2,
# indented the same.
replace_line() {
  local out="" line indent found=0
  while IFS= read -r line; do
    indent="${line%%[![:space:]]*}"
    if [ "${line#"$indent"}" = "$1" ]; then
      found=$((found + 1))
      line="$indent$2"
    fi
    out+="$line"$'\n'
  done <<<"$recipe"
  if [ "$found" != 1 ]; then
    echo "the recipe $recipe_file must hold the line '$1' once; it holds it $found times" >&2
    exit 1
  fi
  recipe="$out"
}
replace_line "listen 443 ssl;" "listen 127.0.0.1:$port ssl;"
# IPv4 loopback only: a test machine may have no IPv6.
replace_line "listen [::]:443 ssl;" "# (no IPv6 listener in the test)"
replace_line "server_name lobby.example;" "server_name $name;"
replace_line "ssl_certificate     /etc/letsencrypt/live/lobby.example/fullchain.pem;" \
  "ssl_certificate     $cert;"
replace_line "ssl_certificate_key /etc/letsencrypt/live/lobby.example/privkey.pem;" \
  "ssl_certificate_key $key;"
replace_line "server 127.0.0.1:25566;" "server 127.0.0.1:$service_port;"

mkdir -p "$dir/tmp"
printf '%s' "$recipe" >"$dir/tavlora-https.conf"
# As root, nginx would run its worker as "nobody", who cannot use the folder.
user=""
[ "$(id -u)" -eq 0 ] && user="user root;"
sed -e "s|@DIR@|$dir|g" -e "s|@USER@|$user|" "$here/nginx_tls_front.conf.in" >"$dir/nginx.conf"

"$nginx" -t -q -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
exec "$nginx" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
