-- Join with a well-formed token that matches no game.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local token = os.getenv("BENCH_MISS_TOKEN") or "NoSuchGameNoSuchGameNoSuchGameXy"
bench.static("POST", "/tavlora/joingame", bench.postHeaders(), bench.joinBody(token))
