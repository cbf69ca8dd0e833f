// The lobby page served over https in headless Chromium, on its own name and port
// (game.test), calling the service by another name (lobby.test): both names are mapped
// to 127.0.0.1 inside the browser, and the browser trusts the test's certificate by its
// public key. Unlike http://127.0.0.1, which browsers treat as secure, a page on
// https://game.test meets the browser's mixed-content rules as a deployed page does.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";

import { makeCertificates } from "./certificates.mjs";
import { TOKEN_SHAPE, createAndJoin, openLobby } from "./lobby_page.mjs";
import {
  CHROMIUM_ARGS,
  REPO_ROOT,
  SERVICE_PORT,
  chromiumPath,
  closedPort,
  request,
  startService,
  startStaticServer,
} from "./support.mjs";

const SERVICE_NAME = "lobby.test";
const PAGE_NAME = "game.test";
const NGINX = "/usr/sbin/nginx";
const NGINX_FRONT = path.join(REPO_ROOT, "tests", "support", "nginx_tls_front.sh");

function nginxInstalled() {
  try {
    accessSync(NGINX, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/** The value of the counter of requests answered with `outcome` on the admin listener's page. */
async function answered(adminPort, outcome) {
  const { status, body } = await request("GET", "/metrics", { port: adminPort });
  assert.equal(status, 200);
  let sum = 0;
  for (const line of body.split("\n")) {
    if (line.startsWith("tavlora_http_requests_total{") && line.includes(`outcome="${outcome}"`)) {
      sum += Number(line.slice(line.lastIndexOf(" ") + 1));
    }
  }
  return sum;
}

/**
 * nginx as the TLS front of the README's recipe (tests/support/nginx_tls_front.sh) on a free
 * port, in front of the plain service on `servicePort`; resolves once it accepts connections.
 */
async function startNginxFront(certificates, servicePort) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tavlora-browser-nginx-"));
  const port = await closedPort();
  const child = spawn(
    NGINX_FRONT,
    [dir, String(port), SERVICE_NAME, certificates.chain, certificates.key, String(servicePort)],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  let gone = false;
  exited.then(() => (gone = true));
  const stop = async () => {
    if (!gone) child.kill("SIGTERM");
    await exited;
    rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline && !gone) {
    // A plain request on its TLS port is answered 400 once nginx serves.
    const probe = await request("GET", "/", { port }).catch(() => null);
    if (probe?.status === 400) return { url: `https://${SERVICE_NAME}:${port}`, stop };
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await stop();
  throw new Error(`nginx did not start as the TLS front: ${output}`);
}

describe("lobby page over https in Chromium", () => {
  let certificates;
  let tlsService;
  let plainService;
  let plainAdminPort;
  let plainPort;
  let httpsSite;
  let httpSite;
  let browser;

  before(async () => {
    certificates = makeCertificates([SERVICE_NAME, PAGE_NAME]);
    tlsService = await startService(
      ["--tls-cert", certificates.chain, "--tls-key", certificates.key],
      SERVICE_PORT,
    );
    plainPort = await closedPort();
    plainAdminPort = await closedPort();
    plainService = await startService(
      ["--listen", `127.0.0.1:${plainPort}`, "--admin-listen", `127.0.0.1:${plainAdminPort}`],
      plainPort,
    );
    httpsSite = await startStaticServer(undefined, {
      tls: { cert: certificates.cert, key: certificates.keyPem, name: PAGE_NAME },
    });
    httpSite = await startStaticServer();
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: [
        ...CHROMIUM_ARGS,
        `--host-resolver-rules=MAP ${SERVICE_NAME} 127.0.0.1, MAP ${PAGE_NAME} 127.0.0.1`,
        // Trusts the test's leaf by its public key, as if the test's authority were installed.
        `--ignore-certificate-errors-spki-list=${certificates.spki}`,
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await httpsSite?.close();
    await httpSite?.close();
    await plainService?.stop();
    await tlsService?.stop();
    certificates?.remove();
  });

  test("the page over https creates and joins through the service's own TLS", async () => {
    const serviceUrl = `https://${SERVICE_NAME}:${SERVICE_PORT}`;
    await createAndJoin(browser, httpsSite.url, { serviceUrl });
  });

  test("the page over https may not call the service over plain http: mixed content", async () => {
    const plainUrl = `http://${SERVICE_NAME}:${plainPort}`;
    const createdBefore = await answered(plainAdminPort, "created");
    const { context, page } = await openLobby(browser, httpsSite.url, { serviceUrl: plainUrl });
    try {
      assert.equal(await page.evaluate(() => window.isSecureContext), true);
      const blocked = page.waitForEvent("console", {
        predicate: (m) => m.type() === "error" && /Mixed Content/.test(m.text()),
      });
      await page.fill("#create-username", "ann");
      await page.fill("#create-gamename", "friday");
      await page.click("#create-submit");
      await page.waitForSelector("#create-error:not([hidden])");
      assert.equal(await page.getAttribute("#create-error", "data-state"), "network");
      const message = (await blocked).text();
      assert.match(
        message,
        new RegExp(
          `^Mixed Content: The page at '${httpsSite.url}' was loaded over HTTPS, but requested an ` +
            `insecure resource '${plainUrl}/tavlora/creategame'\\. This request has been blocked`,
        ),
      );
      // The browser stopped it before it left: the plain service was never asked.
      assert.equal(await answered(plainAdminPort, "created"), createdBefore);
    } finally {
      await context.close();
    }

    // The same call from a page on http goes through, so the block is the page's https alone.
    const control = await openLobby(browser, httpSite.url, { serviceUrl: plainUrl });
    try {
      await control.page.fill("#create-username", "ann");
      await control.page.fill("#create-gamename", "friday");
      await control.page.click("#create-submit");
      await control.page.waitForSelector("#create-result:not([hidden])");
      assert.match(await control.page.textContent("#create-token"), TOKEN_SHAPE);
      assert.equal(await answered(plainAdminPort, "created"), createdBefore + 1);
    } finally {
      await control.context.close();
    }
  });

  const nginxSkip = !nginxInstalled() && "nginx is not installed (Debian package nginx)";
  test("the page over https creates and joins through nginx terminating TLS", { skip: nginxSkip }, async () => {
    const front = await startNginxFront(certificates, plainPort);
    try {
      const before = await answered(plainAdminPort, "joined");
      await createAndJoin(browser, httpsSite.url, { serviceUrl: front.url });
      assert.equal(await answered(plainAdminPort, "joined"), before + 1, "joined through the front");
    } finally {
      await front.stop();
    }
  });
});
