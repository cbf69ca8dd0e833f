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
  };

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

  /** Posts `body` as JSON to `path`; resolves to a game record or throws a LobbyError. */
  async function call(path, body) {
    const base = serviceBase();
    let reply;
    try {
      const response = await fetch(base + path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      reply = await response.json();
    } catch {
      throw new LobbyError(
        "network",
        `Could not reach the service at ${base}. Check the address, that the service is running, ` +
          "and that it accepts requests from this page.",
      );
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
    busy($("create-submit"), async () => {
      clearError(error);
      result.hidden = true;
      $("copy-status").textContent = "";
      try {
        const game = await call("/tavlora/creategame", {
          username: $("create-username").value,
          gamename: $("create-gamename").value,
        });
        $("create-token").textContent = game.token;
        result.hidden = false;
      } catch (err) {
        showError(error, err);
      }
    });
  });

  $("join-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const error = $("join-error");
    const result = $("join-result");
    busy($("join-submit"), async () => {
      clearError(error);
      result.hidden = true;
      try {
        const game = await call("/tavlora/joingame", { token: $("join-token").value.trim() });
        $("join-gamename").textContent = game.gamename;
        $("join-username").textContent = game.username;
        $("join-token-shown").textContent = game.token;
        result.hidden = false;
      } catch (err) {
        showError(error, err);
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
