// Lobby page for the Tavlora service: create a game, share its token, join by token.
// Plain browser JavaScript, no build step. Every text from the service is put into the
// page with textContent, never as HTML.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);

  // Readable texts for the error states that the service answers with.
  const STATE_MESSAGES = {
    json_error: "The service could not read the request. Check the fields and try again.",
    game_notfound_error:
      "There is no game with this token. Check that the whole token was copied, letter case included.",
    unavailable_error:
      "The lobby is unavailable at the moment, so nothing was saved. Please try again in a little while.",
    ratelimit_error:
      "You have created many games in a short time. Please wait a while before creating another one.",
  };

  // States that may pass by themselves: the request is sent once more after
  // the wait the service asks for (Retry-After), when that wait is short.
  const RETRIED_STATES = new Set(["unavailable_error", "ratelimit_error"]);
  // A page on another origin cannot read Retry-After (the service exposes no
  // headers); one second is what the service asks for when it is unavailable.
  const DEFAULT_RETRY_SECONDS = 1;
  const LONGEST_RETRY_SECONDS = 5;

  class LobbyError extends Error {
    constructor(code, message) {
      super(message);
      this.code = code;
    }
  }

  /** The service address from the field, without a trailing slash. */
  function serviceBase() {
    const raw = $("service-url").value.trim();
    let url;
    try {
      url = new URL(raw);
    } catch {
      url = null;
    }
    if (!url || (url.protocol !== "http:" && url.protocol !== "https:")) {
      throw new LobbyError(
        "address",
        "The service address is not a valid http:// or https:// address.",
      );
    }
    return url.href.replace(/\/+$/, "");
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  /** The seconds a reply asks to wait before the next try. */
  function retryAfterSeconds(response) {
    const value = response.headers.get("Retry-After");
    return value !== null && /^[0-9]+$/.test(value.trim())
      ? Number(value.trim())
      : DEFAULT_RETRY_SECONDS;
  }

  /** One POST of `body` as JSON; resolves to { reply, retryAfter } or throws a LobbyError. */
  async function post(base, path, body) {
    let response;
    try {
      response = await fetch(base + path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
    } catch {
      throw new LobbyError(
        "network",
        `Could not reach the service at ${base}. Check the address, that the service is running, ` +
          "and that it accepts requests from this page.",
      );
    }
    // The service's own refusals of a request, before any endpoint reads it,
    // are plain text.
    if (!(response.headers.get("Content-Type") || "").startsWith("application/json")) {
      if (response.status === 413) {
        throw new LobbyError(
          "too_large",
          "What you entered is too long for the service. Please shorten it and try again.",
        );
      }
      throw new LobbyError(
        "reply",
        `The service refused the request (status ${response.status}). Please try again.`,
      );
    }
    let reply;
    try {
      reply = await response.json();
    } catch {
      throw new LobbyError("reply", "The service sent a reply that this page does not understand.");
    }
    return { reply, retryAfter: retryAfterSeconds(response) };
  }

  /**
   * Posts `body` as JSON to `path`; resolves to a game record or throws a LobbyError.
   * `waiting` is called with the seconds to wait before a second try.
   */
  async function call(path, body, waiting) {
    const base = serviceBase();
    let { reply, retryAfter } = await post(base, path, body);
    const state = reply && typeof reply.state === "string" ? reply.state : null;
    if (RETRIED_STATES.has(state) && retryAfter <= LONGEST_RETRY_SECONDS) {
      waiting(retryAfter);
      await sleep(retryAfter * 1000);
      ({ reply } = await post(base, path, body));
    }
    if (reply && typeof reply.state === "string") {
      const known = STATE_MESSAGES[reply.state];
      throw new LobbyError(reply.state, known || `The service reported an error: ${reply.state}.`);
    }
    if (!reply || typeof reply.token !== "string") {
      throw new LobbyError("reply", "The service sent a reply that this page does not understand.");
    }
    return reply;
  }

  /** Shows, in `el`, that the page waits before trying again; cleared by clearNotice(). */
  function showWaiting(el) {
    return (seconds) => {
      el.textContent =
        seconds === 1
          ? "The lobby is busy. Trying again in a second…"
          : `The lobby is busy. Trying again in ${seconds} seconds…`;
      el.hidden = false;
    };
  }

  function clearNotice(el) {
    el.hidden = true;
    el.textContent = "";
  }

  function showError(el, err) {
    el.textContent = err.message;
    el.dataset.state = err.code || "unknown";
    el.hidden = false;
  }

  function clearError(el) {
    el.hidden = true;
    el.textContent = "";
    delete el.dataset.state;
  }

  /** Runs `work` with the form's button disabled. */
  async function busy(button, work) {
    button.disabled = true;
    try {
      await work();
    } finally {
      button.disabled = false;
    }
  }

  $("create-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const error = $("create-error");
    const result = $("create-result");
    const notice = $("create-notice");
    busy($("create-submit"), async () => {
      clearError(error);
      result.hidden = true;
      $("copy-status").textContent = "";
      try {
        const game = await call(
          "/tavlora/creategame",
          { username: $("create-username").value, gamename: $("create-gamename").value },
          showWaiting(notice),
        );
        $("create-token").textContent = game.token;
        result.hidden = false;
      } catch (err) {
        showError(error, err);
      } finally {
        clearNotice(notice);
      }
    });
  });

  $("join-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const error = $("join-error");
    const result = $("join-result");
    const notice = $("join-notice");
    busy($("join-submit"), async () => {
      clearError(error);
      result.hidden = true;
      try {
        const game = await call(
          "/tavlora/joingame",
          { token: $("join-token").value.trim() },
          showWaiting(notice),
        );
        $("join-gamename").textContent = game.gamename;
        $("join-username").textContent = game.username;
        $("join-token-shown").textContent = game.token;
        result.hidden = false;
      } catch (err) {
        showError(error, err);
      } finally {
        clearNotice(notice);
      }
    });
  });

  /** Copies with the Clipboard API, or by selecting the text where that API is missing. */
  async function copyText(text, node) {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return;
    }
    const range = document.createRange();
    range.selectNodeContents(node);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    const copied = document.execCommand("copy");
    selection.removeAllRanges();
    if (!copied) throw new Error("copy refused");
  }

  $("copy-token").addEventListener("click", async () => {
    const token = $("create-token");
    const status = $("copy-status");
    try {
      await copyText(token.textContent, token);
      status.textContent = "Token copied to the clipboard.";
    } catch {
      status.textContent = "Could not copy: select the token and copy it by hand.";
    }
  });
})();
