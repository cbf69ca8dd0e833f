// A test authority and a leaf certificate it signed, made with the openssl CLI in a
// temporary folder, and what Chromium needs to trust the leaf.
import { execFileSync } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

function openssl(...args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}

/**
 * Makes an EC authority and an EC leaf for the DNS `names` (and 127.0.0.1), valid for two
 * days. Resolves to { dir, ca, chain, key, cert, keyPem, spki, remove }: the files' paths,
 * the chain (leaf, then authority) and key as text, the base64 SHA-256 of the leaf's
 * SubjectPublicKeyInfo, and a function that removes the folder.
 */
export function makeCertificates(names) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tavlora-browser-tls-"));
  const file = (name) => path.join(dir, name);
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  openssl("req", "-x509", ...ec, "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2",
    "-subj", "/CN=Tavlora browser test CA");
  const altNames = [...names.map((n) => `DNS:${n}`), "IP:127.0.0.1"].join(",");
  openssl("req", ...ec, "-keyout", file("leaf.key"), "-out", file("leaf.csr"),
    "-subj", `/CN=${names[0]}`, "-addext", `subjectAltName=${altNames}`);
  openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
    "-CAcreateserial", "-out", file("leaf.pem"), "-days", "2", "-copy_extensions", "copy");

  const leafPem = readFileSync(file("leaf.pem"), "utf8");
  const cert = leafPem + readFileSync(file("ca.pem"), "utf8");
  writeFileSync(file("chain.pem"), cert);
  const spkiDer = new X509Certificate(leafPem).publicKey.export({ type: "spki", format: "der" });
  return {
    dir,
    ca: file("ca.pem"),
    chain: file("chain.pem"),
    key: file("leaf.key"),
    cert,
    keyPem: readFileSync(file("leaf.key"), "utf8"),
    spki: createHash("sha256").update(spkiDer).digest("base64"),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
