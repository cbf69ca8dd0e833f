// Real replies of a running service, checked against docs/openapi.yaml: status,
// body schema and documented headers of the operation each request reaches.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import Ajv2020 from "ajv/dist/2020.js";
import YAML from "yaml";

import { REPO_ROOT, SERVICE_PORT, closedPort, rawExchange, request, startService } from "./support.mjs";

const DOC_ID = "urn:tavlora:openapi";
const doc = YAML.parse(readFileSync(path.join(REPO_ROOT, "docs", "openapi.yaml"), "utf8"));

// The whole description is one schema resource, so that "#/components/..." references
// resolve as written. Its OpenAPI-only members are declared as inert keywords.
const ajv = new Ajv2020({ strict: true, allErrors: true });
ajv.addVocabulary(["openapi", "info", "servers", "paths", "components", "tags", "webhooks"]);
ajv.addSchema({ ...doc, $id: DOC_ID });

const escape = (part) => part.replace(/~/g, "~0").replace(/\//g, "~1");

/** The object at a JSON pointer of the description, following $ref; with its final pointer. */
function resolve(pointer) {
  let node = doc;
  for (const part of pointer.split("/").slice(1)) {
    node = node?.[part.replace(/~1/g, "/").replace(/~0/g, "~")];
  }
  assert.ok(node !== undefined, `${pointer} is missing from the description`);
  return node.$ref ? resolve(node.$ref.slice(1)) : { node, pointer };
}

function validator(pointer) {
  const validate = ajv.getSchema(`${DOC_ID}#${pointer}`);
  assert.ok(validate, `no schema at ${pointer}`);
  return validate;
}

function assertValid(pointer, value, what) {
  const validate = validator(pointer);
  assert.ok(
    validate(value),
    `${what} does not match ${pointer}: ${ajv.errorsText(validate.errors)}\n${JSON.stringify(value)}`,
  );
}

// Every operation and status that a real reply was checked against, as "<operation> <status>".
const checked = new Set();

/** Checks one real exchange against the operation for its path and method. */
function checkAgainstDescription(urlPath, method, reply) {
  const op = `/paths/${escape(urlPath)}/${method.toLowerCase()}`;
  resolve(op);
  const { node: response, pointer: at } = resolve(`${op}/responses/${reply.status}`);
  checked.add(`${op} ${reply.status}`);

  const media = response.content?.["application/json"];
  const text = response.content?.["text/plain"];
  if (media) {
    assert.equal(reply.headers["content-type"], "application/json");
    assertValid(`${at}/content/application~1json/schema`, JSON.parse(reply.body), "body");
  } else if (text) {
    assert.equal(reply.headers["content-type"], "text/plain; charset=utf-8");
    assertValid(`${at}/content/text~1plain/schema`, reply.body, "body");
  } else {
    assert.equal(reply.body, "", "a reply without documented content has an empty body");
  }

  for (const name of Object.keys(response.headers ?? {})) {
    const { node: header, pointer: headerAt } = resolve(`${at}/headers/${escape(name)}`);
    const value = reply.headers[name.toLowerCase()];
    if (value === undefined) {
      assert.ok(!header.required, `${method} ${urlPath}: required header ${name} missing`);
      continue;
    }
    assertValid(`${headerAt}/schema`, value, `header ${name}`);
  }
  return media ? JSON.parse(reply.body) : undefined;
}

const ORIGIN = "http://game.example";

function post(urlPath, body) {
  return request("POST", urlPath, {
    headers: { Origin: ORIGIN, "Content-Type": "application/json" },
    body,
  });
}

function preflight(urlPath, requestHeaders) {
  return request("OPTIONS", urlPath, {
    headers: {
      Origin: ORIGIN,
      "Access-Control-Request-Method": "POST",
      "Access-Control-Request-Headers": requestHeaders,
    },
  });
}

describe("replies of the running service match docs/openapi.yaml", () => {
  let service;
  before(async () => {
    service = await startService();
  });
  after(async () => {
    await service?.stop();
  });

  test("create and join: records and error replies", async () => {
    const createBody = { username: "Jörg <3", gamename: "Tom & \"Jerry\"\n" };
    assertValid("/components/schemas/CreateRequest", createBody, "create request");
    const createUrl = "/tavlora/creategame";
    const joinUrl = "/tavlora/joingame";

    const created = checkAgainstDescription(createUrl, "POST", await post(createUrl, JSON.stringify(createBody)));
    assertValid("/components/schemas/Game", created, "create reply");
    assert.equal(created.username, createBody.username);
    assert.equal(created.gamename, createBody.gamename);

    const joinBody = { token: created.token };
    assertValid("/components/schemas/JoinRequest", joinBody, "join request");
    const joined = checkAgainstDescription(joinUrl, "POST", await post(joinUrl, JSON.stringify(joinBody)));
    assert.deepEqual(joined, created);

    const errors = [
      { url: createUrl, body: "{not json", state: "json_error", schema: "JsonError" },
      { url: createUrl, body: '{"gamename":7}', state: "json_error", schema: "JsonError" },
      { url: joinUrl, body: "", state: "json_error", schema: "JsonError" },
      {
        url: joinUrl,
        body: JSON.stringify({ token: created.token.toLowerCase() }),
        state: "game_notfound_error",
        schema: "GameNotFoundError",
      },
    ];
    for (const e of errors) {
      const reply = await post(e.url, e.body);
      assert.equal(reply.headers["access-control-allow-origin"], "*", `${e.url} ${e.body}`);
      const parsed = checkAgainstDescription(e.url, "POST", reply);
      assert.deepEqual(parsed, { state: e.state });
      assertValid(`/components/schemas/${e.schema}`, parsed, `${e.url} ${e.body}`);
    }
  });

  test("preflights: accepted and refused answers", async () => {
    for (const urlPath of ["/tavlora/creategame", "/tavlora/joingame"]) {
      const accepted = await preflight(urlPath, "content-type");
      checkAgainstDescription(urlPath, "OPTIONS", accepted);
      assert.equal(accepted.headers["access-control-allow-origin"], "*");
      assert.equal(accepted.headers["access-control-allow-methods"], "POST");
      assert.equal(accepted.headers["access-control-allow-headers"], "Content-Type");

      const refused = await preflight(urlPath, "content-type, x-token");
      checkAgainstDescription(urlPath, "OPTIONS", refused);
      for (const name of ["origin", "methods", "headers"]) {
        assert.equal(refused.headers[`access-control-allow-${name}`], undefined, `${urlPath} ${name}`);
      }
    }
  });

  test("a store that cannot answer: the unavailable reply at both endpoints", async () => {
    // A second service whose Redis is at a port where nothing listens: it
    // starts anyway and answers every create and join with 503.
    const port = SERVICE_PORT + 4;
    const store = `redis://127.0.0.1:${await closedPort()}`;
    const unreachable = await startService(["--listen", `127.0.0.1:${port}`, "--registry", store], port);
    try {
      for (const urlPath of ["/tavlora/creategame", "/tavlora/joingame"]) {
        const reply = await request("POST", urlPath, {
          port,
          headers: { Origin: ORIGIN, "Content-Type": "application/json" },
          body: JSON.stringify({ username: "u", token: "AnyTokenWillDoHereBecauseNobodyA" }),
        });
        assert.equal(reply.status, 503, urlPath);
        assert.equal(reply.headers["retry-after"], "1", urlPath);
        assert.equal(reply.headers["access-control-allow-origin"], "*", urlPath);
        assert.equal(reply.headers.vary, "Origin", urlPath);
        assert.deepEqual(checkAgainstDescription(urlPath, "POST", reply), { state: "unavailable_error" });
      }
    } finally {
      await unreachable.stop();
    }
  });

  test("a create past the client's limit: the rate-limited reply", async () => {
    const port = SERVICE_PORT + 5;
    const limited = await startService(["--listen", `127.0.0.1:${port}`, "--create-limit", "1/m,1"], port);
    try {
      const createUrl = "/tavlora/creategame";
      const send = () =>
        request("POST", createUrl, {
          port,
          headers: { Origin: ORIGIN, "Content-Type": "application/json" },
          body: JSON.stringify({ username: "u" }),
        });
      assert.equal((await send()).status, 200);
      const reply = await send();
      assert.equal(reply.status, 429);
      assert.match(reply.headers["retry-after"], /^[1-9][0-9]*$/);
      assert.equal(reply.headers["access-control-allow-origin"], "*");
      assert.deepEqual(checkAgainstDescription(createUrl, "POST", reply), { state: "ratelimit_error" });
    } finally {
      await limited.stop();
    }
  });

  test("refusals of the HTTP server and of the body limit", async () => {
    // Requests that no HTTP client library sends, as raw bytes. The cross-origin
    // headers come with the body limit's refusal only: the others are for
    // requests the server cannot read, before the cross-origin layer.
    const refusals = [
      { status: 400, line: "HTTP/1.1", host: false, cors: false },
      { status: 413, fields: "Content-Length: 1153434\r\n", cors: true },
      { status: 417, fields: "Expect: something\r\nContent-Length: 2\r\n", body: "{}", cors: false },
      { status: 431, fields: `X-Pad: ${"p".repeat(1052672)}\r\n`, cors: false },
      { status: 505, line: "HTTP/2.0", cors: false },
    ];
    for (const urlPath of ["/tavlora/creategame", "/tavlora/joingame"]) {
      for (const method of ["POST", "OPTIONS"]) {
        for (const r of refusals) {
          const what = `${method} ${urlPath} ${r.status}`;
          const bytes =
            `${method} ${urlPath} ${r.line ?? "HTTP/1.1"}\r\n` +
            (r.host === false ? "" : "Host: 127.0.0.1\r\n") +
            `Origin: ${ORIGIN}\r\n` +
            (method === "OPTIONS" ? "Access-Control-Request-Method: POST\r\n" : "Content-Type: application/json\r\n") +
            (r.fields ?? "") +
            "\r\n" +
            (r.body ?? "");
          const reply = await rawExchange(bytes);
          assert.equal(reply.status, r.status, what);
          checkAgainstDescription(urlPath, method, reply);
          const crossOrigin = r.cors && method === "POST";
          assert.equal(reply.headers["access-control-allow-origin"], crossOrigin ? "*" : undefined, what);
          assert.equal(reply.headers.vary, crossOrigin ? "Origin" : undefined, what);
        }
      }
    }
  });

  test("every status the description lists was provoked and checked", () => {
    const listed = [];
    for (const [urlPath, operations] of Object.entries(doc.paths)) {
      for (const [method, operation] of Object.entries(operations)) {
        for (const status of Object.keys(operation.responses)) {
          listed.push(`/paths/${escape(urlPath)}/${method} ${status}`);
        }
      }
    }
    assert.deepEqual(listed.filter((s) => !checked.has(s)), [], "listed but never provoked");
    assert.deepEqual([...checked].filter((s) => !listed.includes(s)), [], "provoked but not listed");
  });

  test("the schemas reject replies the service must not send", () => {
    const game = "/components/schemas/Game";
    const wrong = [
      [game, { token: "a".repeat(31), username: "", gamename: "" }],
      [game, { token: "a".repeat(31) + "1", username: "", gamename: "" }],
      [game, { token: "a".repeat(32), username: "" }],
      [game, { token: "a".repeat(32), username: "", gamename: "", state: "json_error" }],
      ["/components/schemas/JsonError", { state: "game_notfound_error" }],
      ["/components/schemas/GameNotFoundError", { state: "game_notfound_error", token: "" }],
      ["/components/headers/AccessControlAllowOrigin/schema", ORIGIN],
    ];
    for (const [pointer, value] of wrong) {
      assert.equal(validator(pointer)(value), false, `${pointer} accepts ${JSON.stringify(value)}`);
    }
  });
});
