// The lobby page as a player uses it, shared by the tests that drive it: a browser
// context on the page, the wait for a result or an error, and a game created in one
// context and joined from another.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";

export const TOKEN_SHAPE = /^[A-Za-z]{32}$/;

/**
 * A fresh browser context (its own storage, like another player's browser) on the page at
 * `url`; with `serviceUrl`, the page's service address is set to it.
 */
export async function openLobby(browser, url, { serviceUrl, ...options } = {}) {
  const context = await browser.newContext({
    viewport: { width: 1000, height: 640 },
    deviceScaleFactor: 1,
    ...options,
  });
  const page = await context.newPage();
  await page.goto(url);
  if (serviceUrl !== undefined) await page.fill("#service-url", serviceUrl);
  return { context, page };
}

/** Waits until one of the panels is shown and fails with the page's own error text otherwise. */
export async function expectShown(page, okSelector, errorSelector) {
  await page.waitForSelector(`${okSelector}:not([hidden]), ${errorSelector}:not([hidden])`);
  const errorShown = await page.isVisible(errorSelector);
  assert.ok(!errorShown, `page shows an error: ${errorShown && (await page.textContent(errorSelector))}`);
}

/**
 * One player creates a game on the page at `url` and copies its token, another joins it in
 * a context of its own and sees the creator's names; with `screenshot`, the joined page is
 * saved there.
 */
export async function createAndJoin(browser, url, { serviceUrl, screenshot } = {}) {
  const creatorName = "Jörg & Ana";
  const gameName = '<Friday> "night" 50%';

  const creator = await openLobby(browser, url, {
    serviceUrl,
    permissions: ["clipboard-read", "clipboard-write"],
  });
  const joiner = await openLobby(browser, url, { serviceUrl });
  try {
    const { page } = creator;
    await page.fill("#create-username", creatorName);
    await page.fill("#create-gamename", gameName);
    await page.click("#create-submit");
    await expectShown(page, "#create-result", "#create-error");
    const token = await page.textContent("#create-token");
    assert.match(token, TOKEN_SHAPE);

    await page.click("#copy-token");
    await page.waitForFunction(() => document.getElementById("copy-status").textContent !== "");
    assert.equal(await page.textContent("#copy-status"), "Token copied to the clipboard.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);

    const other = joiner.page;
    await other.fill("#join-token", token);
    await other.click("#join-submit");
    await expectShown(other, "#join-result", "#join-error");
    assert.equal(await other.textContent("#join-username"), creatorName);
    assert.equal(await other.textContent("#join-gamename"), gameName);
    assert.equal(await other.textContent("#join-token-shown"), token);

    if (screenshot) {
      mkdirSync(path.dirname(screenshot), { recursive: true });
      await other.screenshot({ path: screenshot, fullPage: true });
    }
  } finally {
    await creator.context.close();
    await joiner.context.close();
  }
}
