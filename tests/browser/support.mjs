// Shared pieces of the browser tests: the service process, a static server for the
// lobby page on another origin, the browser, and a raw HTTP client.
import { spawn } from "node:child_process";
import { accessSync, constants, existsSync, readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SERVICE_PORT = 25566;
export const SERVICE_URL = `http://localhost:${SERVICE_PORT}`;
export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const LOBBY_DIR = path.join(REPO_ROOT, "examples", "lobby");

/** The service binary, from the TAVLORA_SERVER variable. */
export function serverBinary() {
  const binary = process.env.TAVLORA_SERVER;
  if (!binary) {
    throw new Error("set TAVLORA_SERVER to the path of the tavlora-server binary");
  }
  try {
    accessSync(binary, constants.X_OK);
  } catch {
    throw new Error(`tavlora-server binary not found or not executable: ${binary}`);
  }
  return path.resolve(binary);
}

/** Resolves true when something accepts a TCP connection on host:port. */
function accepts(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A loopback port on which nothing listens: one the kernel just gave out and took back. */
export async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/**
 * Starts the service and waits until it accepts connections: on its fixed port
 * without arguments, or with `args` that name another `port` ("--listen").
 * Fails at once when another process already holds the port, since the service
 * would not start then.
 */
export async function startService(args = [], port = SERVICE_PORT) {
  const SERVICE_PORT = port;
  const binary = serverBinary();
  for (const host of ["127.0.0.1", "::1"]) {
    if (await accepts(host, SERVICE_PORT)) {
      throw new Error(
        `port ${SERVICE_PORT} is already taken (something accepts connections on ${host}); ` +
          "stop that process before running the browser tests",
      );
    }
  }

  const child = spawn(binary, args, { stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  let gone = null;
  exited.then((how) => (gone = how));

  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (gone) break;
    if (stdout.includes("Starting Tavlora Server") && (await accepts("127.0.0.1", SERVICE_PORT))) {
      if (gone) break;
      return {
        child,
        output: () => ({ stdout, stderr }),
        async stop() {
          if (!gone) child.kill("SIGTERM");
          await exited;
        },
      };
    }
    await sleep(50);
  }
  if (!gone) {
    child.kill("SIGKILL");
    await exited;
    throw new Error(`tavlora-server did not accept connections on port ${SERVICE_PORT}`);
  }
  throw new Error(
    `tavlora-server exited (code ${gone.code}, signal ${gone.signal}) before serving; ` +
      `is port ${SERVICE_PORT} taken? stdout: ${JSON.stringify(stdout)} stderr: ${JSON.stringify(stderr)}`,
  );
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
};

/**
 * Serves the files of `dir` on an ephemeral loopback port: a separate origin from the service.
 * With `tls` ({ cert, key, name }: PEM texts and the name the certificate is for) it serves
 * https, and its URL names the host `name`, which the browser must map to 127.0.0.1.
 */
export async function startStaticServer(dir = LOBBY_DIR, { tls } = {}) {
  const root = path.resolve(dir);
  const serve = (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = path.resolve(root, "." + (urlPath.endsWith("/") ? urlPath + "index.html" : urlPath));
    if (!file.startsWith(root + path.sep) || !existsSync(file)) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found\n");
      return;
    }
    res.writeHead(200, {
      "Content-Type": CONTENT_TYPES[path.extname(file)] || "application/octet-stream",
      "Cache-Control": "no-store",
    });
    res.end(readFileSync(file));
  };
  const server = tls
    ? https.createServer({ cert: tls.cert, key: tls.key }, serve)
    : http.createServer(serve);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: tls ? `https://${tls.name}:${port}/` : `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** The Chromium to drive: the CHROMIUM variable, else chromium or chromium-browser on PATH. */
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("no chromium on PATH; install it or set CHROMIUM to its path");
}

/** Flags that keep headless Chromium from reaching out to the network on its own. */
export const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * One HTTP exchange with the service over a fresh connection, headers exactly as given.
 * Resolves to { status, headers, rawHeaders, body }.
 */
export function request(method, urlPath, { headers = {}, body, port = SERVICE_PORT } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, method, path: urlPath, headers, agent: false },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () =>
          resolve({
            status: res.statusCode,
            headers: res.headers,
            rawHeaders: res.rawHeaders,
            body: Buffer.concat(chunks).toString("utf8"),
          }),
        );
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

/** The reply in `bytes`, parsed as { status, headers, body }; repeated header lines are joined by ", ". */
function parseReply(bytes) {
  const text = bytes.toString("latin1");
  const end = text.indexOf("\r\n\r\n");
  if (end < 0) throw new Error(`no whole reply head in ${JSON.stringify(text.slice(0, 200))}`);
  const [statusLine, ...lines] = text.slice(0, end).split("\r\n");
  const status = Number(statusLine.split(" ")[1]);
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(":");
    const name = line.slice(0, colon).toLowerCase();
    const value = line.slice(colon + 1).trim();
    headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
  }
  const length = Number(headers["content-length"] ?? 0);
  const body = bytes.subarray(end + 4, end + 4 + length).toString("utf8");
  return { status, headers, body };
}

/**
 * Sends `bytes` as they are on a fresh connection and reads until the service closes it:
 * for requests that no HTTP client library sends. Resolves to { status, headers, body }
 * of the first reply. The service may answer before it has read all of `bytes`.
 */
export function rawExchange(bytes, { port = SERVICE_PORT } = {}) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect({ host: "127.0.0.1", port });
    const settle = () => {
      const received = Buffer.concat(chunks);
      if (received.length === 0) {
        reject(new Error("the service closed the connection without a reply"));
        return;
      }
      try {
        resolve(parseReply(received));
      } catch (e) {
        reject(e);
      }
    };
    socket.on("data", (d) => chunks.push(d));
    // A reply that comes before the request is whole may end in a reset while sending.
    socket.on("error", () => {});
    socket.on("close", settle);
    socket.setTimeout(10000, () => socket.destroy());
    socket.write(bytes);
  });
}
