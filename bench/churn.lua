-- Join an existing game on a new connection each time: the request asks for
-- the connection to be closed, the server closes it after the reply, and wrk
-- connects again for the next request. Requests per second is then the rate of
-- new connections.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local token = os.getenv("BENCH_TOKEN") or error("BENCH_TOKEN is not set")
local headers = bench.postHeaders()
headers["Connection"] = "close"
bench.static("POST", "/tavlora/joingame", headers, bench.joinBody(token))
