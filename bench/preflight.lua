-- The preflight a browser sends before its create request.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

bench.static("OPTIONS", "/tavlora/creategame", {
  ["Origin"] = bench.origin,
  ["Access-Control-Request-Method"] = "POST",
  ["Access-Control-Request-Headers"] = "content-type",
})
