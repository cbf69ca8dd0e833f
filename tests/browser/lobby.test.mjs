// The lobby page in headless Chromium, served from another origin than the service:
// the browser itself sends the preflights and enforces the cross-origin answers.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";

import { TOKEN_SHAPE, createAndJoin, expectShown, openLobby as openPage } from "./lobby_page.mjs";
import {
  CHROMIUM_ARGS,
  REPO_ROOT,
  SERVICE_PORT,
  SERVICE_URL,
  chromiumPath,
  closedPort,
  startService,
  startStaticServer,
} from "./support.mjs";

// Where the screenshot of the joined game goes: docs/lobby.png (the README's
// picture) when TAVLORA_SCREENSHOT asks for it, else beside the test's other output.
const SCREENSHOT =
  process.env.TAVLORA_SCREENSHOT || path.join(REPO_ROOT, "build", "lobby.png");

describe("lobby page in Chromium", () => {
  let service;
  let site;
  let browser;

  before(async () => {
    service = await startService();
    site = await startStaticServer();
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: CHROMIUM_ARGS,
    });
  });

  after(async () => {
    await browser?.close();
    await site?.close();
    await service?.stop();
  });

  /** A fresh browser context on the page, whose service address is the service's own. */
  async function openLobby(options = {}) {
    const opened = await openPage(browser, site.url, options);
    assert.equal(await opened.page.inputValue("#service-url"), SERVICE_URL);
    return opened;
  }

  test("a game created in one browser is joined from another", async () => {
    await createAndJoin(browser, site.url, { screenshot: SCREENSHOT });
  });

  test("error states are shown as readable messages", async () => {
    const cases = [
      {
        name: "unknown token",
        token: "ThisTokenBelongsToNoGameAtAllXyz",
        state: "game_notfound_error",
        message: /no game with this token/i,
      },
      {
        name: "service unreachable",
        address: "http://127.0.0.1:9",
        token: "AnyTokenWillDoHereBecauseNobodyA",
        state: "network",
        message: /could not reach the service at http:\/\/127\.0\.0\.1:9/i,
      },
    ];
    const { context, page } = await openLobby();
    try {
      for (const c of cases) {
        await page.fill("#service-url", c.address ?? SERVICE_URL);
        await page.fill("#join-token", c.token);
        await page.click("#join-submit");
        await page.waitForSelector("#join-error:not([hidden])");
        assert.equal(await page.getAttribute("#join-error", "data-state"), c.state, c.name);
        assert.match(await page.textContent("#join-error"), c.message, c.name);
        assert.ok(!(await page.isVisible("#join-result")), c.name);
      }
    } finally {
      await context.close();
    }
  });

  test("a body over the service's limit is a readable 413, not a network error", async () => {
    const { context, page } = await openLobby();
    try {
      const outcome = await page.evaluate(async (base) => {
        try {
          const response = await fetch(base + "/tavlora/creategame", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ username: "x".repeat(1100000), gamename: "g" }),
          });
          return { status: response.status, type: response.type, text: await response.text() };
        } catch (e) {
          return { error: e.name };
        }
      }, SERVICE_URL);
      assert.deepEqual(outcome, { status: 413, type: "cors", text: "413 Request Entity Too Large" });

      // The page says what is wrong with the request instead of blaming the network.
      await page.fill("#create-username", "x".repeat(1100000));
      await page.click("#create-submit");
      await page.waitForSelector("#create-error:not([hidden])");
      assert.equal(await page.getAttribute("#create-error", "data-state"), "too_large");
      assert.match(await page.textContent("#create-error"), /what you entered is too long.*shorten/i);
    } finally {
      await context.close();
    }
  });

  test("an unavailable or rate-limited service is tried once more, then explained", async () => {
    // One service whose store cannot be reached, one that allows a single create a minute.
    const unavailablePort = SERVICE_PORT + 4;
    const limitedPort = SERVICE_PORT + 5;
    const unavailable = await startService(
      ["--listen", `127.0.0.1:${unavailablePort}`, "--registry", `redis://127.0.0.1:${await closedPort()}`],
      unavailablePort,
    );
    const limited = await startService(
      ["--listen", `127.0.0.1:${limitedPort}`, "--create-limit", "1/m,1"],
      limitedPort,
    );
    const { context, page } = await openLobby();
    try {
      const cases = [
        { name: "create, store unreachable", port: unavailablePort, form: "create", state: "unavailable_error" },
        { name: "join, store unreachable", port: unavailablePort, form: "join", state: "unavailable_error" },
        { name: "first create within the limit", port: limitedPort, form: "create", statuses: [200] },
        { name: "second create past the limit", port: limitedPort, form: "create", state: "ratelimit_error" },
      ];
      const messages = {
        unavailable_error: /lobby is unavailable at the moment.*try again/i,
        ratelimit_error: /created many games in a short time.*wait/i,
      };
      const expectedStatuses = { unavailable_error: [503, 503], ratelimit_error: [429, 429] };
      for (const c of cases) {
        const endpoint = c.form === "create" ? "/tavlora/creategame" : "/tavlora/joingame";
        const statuses = [];
        const seen = (response) => {
          if (response.request().method() === "POST" && new URL(response.url()).pathname === endpoint) {
            statuses.push(response.status());
          }
        };
        page.on("response", seen);
        await page.fill("#service-url", `http://127.0.0.1:${c.port}`);
        if (c.form === "create") {
          await page.fill("#create-username", "ann");
          await page.fill("#create-gamename", "friday");
        } else {
          await page.fill("#join-token", "AnyTokenWillDoHereBecauseNobodyA");
        }
        await page.click(`#${c.form}-submit`);
        if (c.state) {
          // While it waits for the second try the page says so.
          await page.waitForSelector(`#${c.form}-notice:not([hidden])`);
          assert.match(await page.textContent(`#${c.form}-notice`), /busy.*trying again/i, c.name);
          await page.waitForSelector(`#${c.form}-error:not([hidden])`);
          assert.equal(await page.getAttribute(`#${c.form}-error`, "data-state"), c.state, c.name);
          assert.match(await page.textContent(`#${c.form}-error`), messages[c.state], c.name);
          assert.ok(!(await page.isVisible(`#${c.form}-notice`)), c.name);
          assert.ok(!(await page.isVisible(`#${c.form}-result`)), c.name);
        } else {
          await expectShown(page, `#${c.form}-result`, `#${c.form}-error`);
        }
        page.off("response", seen);
        assert.deepEqual(statuses, c.statuses ?? expectedStatuses[c.state], c.name);
      }
    } finally {
      await context.close();
      await unavailable.stop();
      await limited.stop();
    }
  });

  test("a request header outside the policy is blocked by the browser", async () => {
    const { context, page } = await openLobby();
    try {
      const corsRefusal = page.waitForEvent("console", {
        predicate: (m) => m.type() === "error" && /CORS policy/.test(m.text()),
      });
      const outcome = await page.evaluate(async (base) => {
        const post = (headers) =>
          fetch(base + "/tavlora/creategame", {
            method: "POST",
            headers,
            body: JSON.stringify({ username: "u", gamename: "g" }),
          })
            .then((r) => r.json())
            .then(
              (reply) => ({ fulfilled: true, reply }),
              (e) => ({ fulfilled: false, error: e.name }),
            );
        return {
          allowed: await post({ "Content-Type": "application/json" }),
          blocked: await post({ "Content-Type": "application/json", "X-Token": "abc" }),
        };
      }, SERVICE_URL);

      assert.equal(outcome.allowed.fulfilled, true, "the same request without X-Token goes through");
      assert.match(outcome.allowed.reply.token, TOKEN_SHAPE);
      assert.deepEqual(outcome.blocked, { fulfilled: false, error: "TypeError" });
      // The policy refuses the whole preflight, so the browser never sends the request itself.
      assert.match((await corsRefusal).text(), /preflight/i);
    } finally {
      await context.close();
    }
  });
});
